#include <iostream>
#include <string>
#include <vector>

#include "base/flags.h"

// The store transfer tool. Its copy routines come with a later release; the
// entry already answers -version like its siblings.
int main(int argc, char** argv) {
  bool print_version = false;
  velkin::base::FlagSet flags(argc > 0 ? argv[0] : "");
  flags.add_bool("version", &print_version, false, "print version");
  switch (flags.parse(std::vector<std::string>(argv + 1, argv + argc), std::cerr)) {
    case velkin::base::FlagSet::Outcome::Ok:
      break;
    case velkin::base::FlagSet::Outcome::Help:
      return 0;
    case velkin::base::FlagSet::Outcome::Error:
      return 2;
  }
  if (print_version) {
    std::cout << "0.6.6\n";
    return 0;
  }
  std::cerr << "store transfer is not available in this build\n";
  return 1;
}
