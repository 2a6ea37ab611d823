/*
 * Runs the velkin-app-agent binary in local mode as a child process, with a config written to a
 * temporary directory and its token passed through VELKIN_TEST_TOKEN. The tests check readiness
 * through /healthz and a clean exit with status 0 and no output after SIGTERM or SIGINT. They
 * check that graceful shutdown waits for a request still in flight, and that a port written with
 * leading zeros still works. They also cover the exact error and exit status when the address is
 * taken, and serving over TLS with a generated certificate.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/http_client.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace velkin::testing {
namespace {

const std::string kToken(40, 't');
const std::map<std::string, std::string> kEnv = {{"VELKIN_TEST_TOKEN", kToken}};

std::string agent() {
  return bin_dir() + "/velkin-app-agent";
}

// tls is spliced in before "apps", so it must be complete members ending with a comma.
std::string config_listening(const std::string& listen, const std::string& tls = "") {
  return R"({"mode":"local","listen":")" + listen + R"(","databasePath":"data/app.db",)" + tls +
         R"("apps":[{"id":"demo","prefix":"dm","tokenEnv":"VELKIN_TEST_TOKEN"}]})";
}

std::string config(int port, const std::string& tls = "") {
  return config_listening("127.0.0.1:" + std::to_string(port), tls);
}

// Waits until the agent answers /healthz (or gives up after a few seconds).
bool wait_ready(int port, const std::string& ca = "") {
  // Polls 250 times at 20 ms, about five seconds in all. Connection errors while the agent starts
  // are caught and retried. ca is passed on to http_request for the TLS case.
  for (int i = 0; i < 250; ++i) {
    try {
      if (http_request("127.0.0.1", port, "GET", "/healthz", {}, "", ca).status == 200) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class Serving : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(Serving, AgentServesUntilTerminatedAndExitsCleanly) {
  int port = free_port();
  dir.write("config.json", config(port));
  ChildProcess agent_process(agent(), {"-config", dir.file("config.json")}, kEnv);
  ASSERT_TRUE(wait_ready(port)) << agent_process.err();
  auto caps = http_request("127.0.0.1", port, "GET", "/v1/apps/demo/capabilities",
                           {{"Authorization", "Bearer " + kToken}});
  EXPECT_EQ(caps.status, 200);
  agent_process.signal(SIGTERM);
  ASSERT_TRUE(agent_process.exited_within(std::chrono::seconds(20)));
  EXPECT_EQ(agent_process.wait(), 0);
  EXPECT_EQ(agent_process.err(), "");
  EXPECT_EQ(agent_process.out(), "");
}

TEST_F(Serving, InFlightRequestFinishesDuringGracefulShutdownDespiteASecondSignal) {
  int port = free_port();
  dir.write("config.json", config(port));
  ChildProcess agent_process(agent(), {"-config", dir.file("config.json")}, kEnv);
  ASSERT_TRUE(wait_ready(port)) << agent_process.err();

  // A request whose body is still arriving is in flight.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Content-Length says 4 but only "ab" is sent, so the agent is still reading the body.
  std::string head =
      "GET /v1/apps/demo/capabilities HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
      "\r\nContent-Length: 4\r\n\r\nab";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // The pause lets the agent start reading the request before the signal arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  agent_process.signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A second signal during shutdown must not force an early exit while the request is unfinished.
  agent_process.signal(SIGINT);
  EXPECT_FALSE(agent_process.exited_within(std::chrono::milliseconds(300)))
      << "shutdown waits for the request in flight";

  // Sending the last two body bytes completes the request. The reads then run until the agent
  // closes the connection.
  ASSERT_EQ(::write(fd, "cd", 2), 2);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  ASSERT_TRUE(agent_process.exited_within(std::chrono::seconds(20)));
  EXPECT_EQ(agent_process.wait(), 0) << agent_process.err();
}

TEST_F(Serving, ListenPortWrittenWithLeadingZerosIsServed) {
  int port = free_port();
  // The port is written as "00" plus the port number, and wait_ready on the plain number shows the
  // agent listens on that same port.
  dir.write("config.json", config_listening("127.0.0.1:00" + std::to_string(port)));
  ChildProcess agent_process(agent(), {"-config", dir.file("config.json")}, kEnv);
  ASSERT_TRUE(wait_ready(port)) << agent_process.err();
  agent_process.signal(SIGTERM);
  EXPECT_EQ(agent_process.wait(), 0);
}

TEST_F(Serving, ListenAddressInUseEndsAtOnce) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel choose a port, and getsockname reads it back. The socket
  // stays listening while the agent runs, so the agent's bind fails.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  dir.write("config.json", config(port));
  auto r = run_process(agent(), {"-config", dir.file("config.json")}, kEnv);
  ::close(fd);
  // The agent must exit 1 with exactly this one line on stderr.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use\n");
}

TEST_F(Serving, TlsWithTheConfiguredCertificate) {
  // make_test_certificates writes a CA, a certificate and a key into the temporary directory. The
  // CA file lets the client verify the agent.
  auto certs = make_test_certificates(dir.path());
  int port = free_port();
  dir.write("config.json", config(port, R"("tlsCertFile":")" + certs.cert_file +
                                            R"(","tlsKeyFile":")" + certs.key_file + R"(",)"));
  ChildProcess agent_process(agent(), {"-config", dir.file("config.json")}, kEnv);
  ASSERT_TRUE(wait_ready(port, certs.ca_file)) << agent_process.err();
  auto caps = http_request("127.0.0.1", port, "GET", "/v1/apps/demo/capabilities",
                           {{"Authorization", "Bearer " + kToken}}, "", certs.ca_file);
  EXPECT_EQ(caps.status, 200);
  // SIGINT ends the agent with status 0, the same as SIGTERM.
  agent_process.signal(SIGINT);
  EXPECT_EQ(agent_process.wait(), 0);
}

}  // namespace
}  // namespace velkin::testing
