# Writes a central configuration with n Apps (ids app00000..., prefixes aa, ab, ... then
# aaa, ...) to standard output and one token variable per App (40 hex digits) to envfile.
# With pport set, every App also gets a platform at https://127.0.0.1:pport, a platform
# secret variable and a splash ad placement.
# Usage: awk -v n=N -v port=P [-v pport=Q] -v envfile=F -f bench/central_apps.awk
function hex40(   s, k) {
  s = "";
  for (k = 0; k < 40; k++) s = s sprintf("%x", int(rand() * 16));
  return s;
}
BEGIN {
  srand();
  split("abcdefghijklmnopqrstuvwxyz", l, "");
  count = 0;
  printf "{\"mode\":\"central\",\"listen\":\"127.0.0.1:%d\",\"databaseUrlEnv\":\"BENCH_DB\",\"apps\":[", port;
  for (len = 2; len <= 3 && count < n; len++) {
    total = (len == 2) ? 676 : 17576;
    for (i = 0; i < total && count < n; i++) {
      x = i; p = "";
      for (k = 0; k < len; k++) { p = l[x % 26 + 1] p; x = int(x / 26); }
      printf "%s{\"id\":\"app%05d\",\"prefix\":\"%s\",\"tokenEnv\":\"T%05d\",\"requestsPerMinute\":1000000", (count ? "," : ""), count, p, count;
      printf "T%05d=%s\n", count, hex40() > envfile;
      if (pport) {
        printf ",\"platformUrl\":\"https://127.0.0.1:%d\",\"platformMachineId\":\"m%05d\",\"platformApplicationId\":%d,\"platformSecretEnv\":\"S%05d\",", pport, count, count + 1, count;
        printf "\"adPlacements\":{\"opening\":{\"provider\":\"csj\",\"type\":\"splash\"}}";
        printf "S%05d=%s\n", count, hex40() > envfile;
      }
      printf "}";
      count++;
    }
  }
  printf "]}\n";
}
