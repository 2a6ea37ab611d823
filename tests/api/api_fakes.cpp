// The outside services of one App for the API tests written outside C++: the
// promotion platform and the WeChat and TapTap code-to-session endpoints
// (HTTPS under the test CA), on loopback.
//
//   api_fakes <platform secret> <platform machine ID>
//
// Prints one JSON line {"platform","wechat","taptap","caFile"}, then reads
// commands from standard input, one a line, answering "ok" to each:
//   accept <code> <openid>   a login code the mini-program endpoints take
//   down <code>              a login code answered 500 (provider unavailable)
// and stops at the end of its input. The platform answers every signed
// request to a path without a rule 404 (ad reports excepted): an event sent
// to it fails for good.

#include <iostream>
#include <sstream>
#include <string>

#include "support/fake_miniapp.h"
#include "support/fake_platform.h"

int main(int argc, char** argv) {
  using namespace velkin::testing;
  if (argc != 3) {
    std::cerr << "usage: api_fakes <platform secret> <platform machine ID>\n";
    return 2;
  }
  const TestCertificates& certificates = trusted_test_certificates();
  FakeMiniapp miniapp;
  FakePlatform platform(argv[1], argv[2], /*tls=*/true);
  std::cout << R"({"platform":")" << platform.url() << R"(","wechat":")"
            << miniapp.url("/sns/jscode2session") << R"(","taptap":")"
            << miniapp.url("/auth/v1/jscode2session") << R"(","caFile":")" << certificates.ca_file
            << "\"}" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "accept") {
      std::string code, openid;
      in >> code >> openid;
      miniapp.accept(code, openid);
    } else if (command == "down") {
      std::string code;
      in >> code;
      miniapp.on(code, FakeReply(500, R"({"errcode":-1,"errmsg":"busy"})"));
    } else if (!command.empty()) {
      std::cout << "unknown command" << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
  return 0;
}
