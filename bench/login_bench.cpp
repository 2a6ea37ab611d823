// Password logins against a running agent, beside the cost of one Argon2id
// computation measured here in the same run:
//   1. 16 clients log in for 2 s: every answer must be 200, 503 AUTH_BUSY or
//      429 AUTH_RATE_LIMIT, and busy answers must come back at once;
//   2. after the App's one-minute login window has passed, one client logs in
//      100 times in a row: its median must stay within one Argon2id
//      computation plus 3 ms;
//   3. in the next window, logins go on until 200 have succeeded in all.
// Usage: login_bench PORT TOKEN LOGIN_NAME PASSWORD [STORE_DIR...] (the
// account must exist). For each STORE_DIR, logins are also measured without
// HTTP on a store of their own in that directory.
// Prints a Markdown table; exits 1 when a target is missed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/password.h"
#include "app/service.h"
#include "app/session.h"
#include "storage/sqlite_open.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

struct Answer {
  long status = 0;
  std::string code;  // the error code, empty for 200
  double ms = 0;
};

// One keep-alive client on a plain socket: the load generator shares the
// machine with the agent, so it must cost as little as possible.
class Client {
 public:
  Client(int port, const std::string& token, const std::string& body) {
    request_ =
        "POST /v1/apps/bench/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
        token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { close(fd_); }

  Answer login() {
    const auto start = Clock::now();
    Answer a;
    if (send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      return a;
    }
    // Reads one response: headers, then Content-Length bytes of body.
    std::string in;
    std::size_t header_end = std::string::npos;
    std::size_t length = 0;
    char buf[4096];
    while (header_end == std::string::npos || in.size() < header_end + 4 + length) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return a;
      in.append(buf, static_cast<std::size_t>(n));
      if (header_end == std::string::npos &&
          (header_end = in.find("\r\n\r\n")) != std::string::npos) {
        const auto at = in.find("Content-Length: ");
        if (at != std::string::npos && at < header_end) length = std::stoul(in.substr(at + 16));
      }
    }
    a.ms = Ms(Clock::now() - start).count();
    a.status = std::stol(in.substr(9, 3));
    if (a.status != 200) {
      const auto at = in.find("\"code\":\"");
      if (at != std::string::npos) a.code = in.substr(at + 8, in.find('"', at + 8) - at - 8);
    }
    return a;
  }

 private:
  std::string request_;
  int fd_ = -1;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One Argon2id computation as the system runs it (same threads, same
// priority).
double argon2_ms() {
  const auto start = Clock::now();
  velkin::app::argon2idKey("password1", std::string(16, 's'));
  return Ms(Clock::now() - start).count();
}

// Login without HTTP, on a store of its own in `dir`: the medians of 40
// logins and of 40 computations taken in turn, so that both meet the same
// load. What the agent adds beyond this is the HTTP exchange and its
// thread hand-offs.
std::pair<double, double> in_process(const std::string& dir) {
  const auto ctx = velkin::base::Context::background();
  std::shared_ptr<velkin::storage::Db> db =
      velkin::storage::Open(ctx, dir + "/direct.db", "direct");
  velkin::config::App app;
  app.id = "direct";
  app.prefix = "dr";
  app.session_hours = 24;
  velkin::app::Service service(db, app);
  service.accounts.Register(ctx, "direct_player", "password1");
  argon2_ms();
  std::vector<double> login_ms, reference_ms;
  for (int i = 0; i < 40; ++i) {
    const auto start = Clock::now();
    service.accounts.Login(ctx, "direct_player", "password1");
    login_ms.push_back(Ms(Clock::now() - start).count());
    reference_ms.push_back(argon2_ms());
  }
  db->close();
  return {percentile(login_ms, 0.5), percentile(reference_ms, 0.5)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: login_bench PORT TOKEN LOGIN_NAME PASSWORD [STORE_DIR...]\n");
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const std::string token = argv[2];
  const std::string body =
      std::string(R"({"loginName":")") + argv[3] + R"(","password":")" + argv[4] + R"("})";
  bool ok = true;

  // 1. Concurrent clients.
  std::vector<Answer> answers;
  std::mutex mu;
  const auto until = Clock::now() + std::chrono::seconds(2);
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&] {
      Client client(port, token, body);
      std::vector<Answer> mine;
      while (Clock::now() < until) mine.push_back(client.login());
      std::lock_guard lock(mu);
      answers.insert(answers.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : clients) t.join();
  std::map<std::string, int> by_kind;
  std::vector<double> busy_ms;
  for (const Answer& a : answers) {
    const std::string kind = std::to_string(a.status) + (a.code.empty() ? "" : " " + a.code);
    ++by_kind[kind];
    if (a.code == "AUTH_BUSY") busy_ms.push_back(a.ms);
    if (kind != "200" && kind != "503 AUTH_BUSY" && kind != "429 AUTH_RATE_LIMIT") ok = false;
  }
  const double busy_p99 = percentile(busy_ms, 0.99);
  if (busy_p99 >= 5.0) ok = false;

  // 2. One client, once the App-wide window of the first phase has run out.
  // Reference computations are interleaved with the logins, so that both
  // meet the same load from the rest of the machine.
  std::this_thread::sleep_until(until + std::chrono::seconds(60));
  argon2_ms();  // warms the allocator up
  const auto phase2 = Clock::now();
  std::vector<double> login_ms;
  std::vector<double> reference_ms;
  {
    Client client(port, token, body);
    for (int i = 0; i < 100; ++i) {
      const Answer a = client.login();
      if (a.status != 200) {
        std::fprintf(stderr, "sequential login answered %ld %s\n", a.status, a.code.c_str());
        ok = false;
      }
      login_ms.push_back(a.ms);
      if (i % 4 == 0) reference_ms.push_back(argon2_ms());
    }
  }
  const double argon2 = percentile(reference_ms, 0.5);
  const double login_median = percentile(login_ms, 0.5);
  if (login_median > argon2 + 3.0) ok = false;

  // 3. More logins in the next window, until 200 have succeeded in all, for
  // the caller to read the agent's memory afterwards.
  int succeeded = by_kind["200"] + 100;
  std::this_thread::sleep_until(phase2 + std::chrono::seconds(61));
  {
    Client client(port, token, body);
    while (succeeded < 200) {
      const Answer a = client.login();
      if (a.status != 200) {
        std::fprintf(stderr, "login answered %ld %s\n", a.status, a.code.c_str());
        ok = false;
        break;
      }
      ++succeeded;
    }
  }

  std::printf("| measure | value | target |\n|---|---|---|\n");
  std::printf(
      "| one Argon2id computation (median of 25 between the logins) | %.1f ms | reference |\n",
      argon2);
  std::printf("| one client's login latency, 100 logins (median) | %.1f ms | at most %.1f ms |\n",
              login_median, argon2 + 3.0);
  std::printf("| one client's login latency (p99) | %.1f ms | reported |\n",
              percentile(login_ms, 0.99));
  std::string kinds;
  for (const auto& [kind, n] : by_kind)
    kinds += (kinds.empty() ? "" : ", ") + kind + ": " + std::to_string(n);
  std::printf(
      "| 16 clients for 2 s: answers | %s | only 200, 503 AUTH_BUSY, 429 AUTH_RATE_LIMIT |\n",
      kinds.c_str());
  std::printf("| 16 clients: AUTH_BUSY latency median (of %zu) | %.2f ms | reported |\n",
              busy_ms.size(), percentile(busy_ms, 0.5));
  std::printf("| 16 clients: AUTH_BUSY latency p99 | %.2f ms | under 5 ms |\n", busy_p99);
  std::printf("| 16 clients: all answers p99 | %.1f ms | reported |\n",
              percentile(
                  [&] {
                    std::vector<double> all;
                    for (const Answer& a : answers) all.push_back(a.ms);
                    return all;
                  }(),
                  0.99));
  std::printf("| logins answered 200 in all | %d | at least 200 |\n", succeeded);
  for (int i = 5; i < argc; ++i) {
    const auto [login, argon2_direct] = in_process(argv[i]);
    std::printf(
        "| without HTTP, store in %s: login / Argon2id (medians of 40) | %.1f ms / %.1f ms "
        "| reported |\n",
        argv[i], login, argon2_direct);
  }
  return ok ? 0 : 1;
}
