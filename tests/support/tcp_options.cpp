/*
 * Reads the keepalive and user-timeout settings of this process's sockets that are connected to
 * one peer port, and judges whether each would detect a dead peer in time. connections_to finds
 * the sockets by walking /proc/self/fd, and notice_a_dead_peer_within checks the list it returns.
 */
#include "support/tcp_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velkin::testing {

namespace {

// A failed getsockopt leaves the value at 0.
int int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  ::getsockopt(fd, level, name, &value, &size);
  return value;
}

}  // namespace

std::vector<TcpLiveness> connections_to(int port) {
  std::vector<TcpLiveness> found;
  // Each entry is named by a descriptor number. fstat keeps only sockets, and getpeername drops
  // sockets with no peer, such as listeners.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    int peer_port = -1;
    if (peer.ss_family == AF_INET) {
      peer_port = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    } else if (peer.ss_family == AF_INET6) {
      peer_port = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
    }
    if (peer_port != port) continue;
    TcpLiveness l;
    l.keepalive = int_option(fd, SOL_SOCKET, SO_KEEPALIVE) != 0;
    l.idle_seconds = int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE);
    l.interval_seconds = int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL);
    l.probes = int_option(fd, IPPROTO_TCP, TCP_KEEPCNT);
    l.user_timeout_ms = static_cast<unsigned>(int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT));
    found.push_back(l);
  }
  return found;
}

::testing::AssertionResult notice_a_dead_peer_within(const std::vector<TcpLiveness>& connections,
                                                     std::chrono::seconds limit) {
  if (connections.empty()) return ::testing::AssertionFailure() << "no connection";
  for (const TcpLiveness& c : connections) {
    // Keepalive gives up after idle plus interval times probes: idle 10 s, interval 5 s and 3
    // probes take 25 s, which is within a 30 s limit.
    const auto probing = std::chrono::seconds(c.idle_seconds + c.interval_seconds * c.probes);
    const auto unacknowledged = std::chrono::milliseconds(c.user_timeout_ms);
    // A user timeout of 0 also fails, because the system's retransmission limit then applies; the
    // first failing connection is the one reported.
    if (!c.keepalive || probing > limit || c.user_timeout_ms == 0 || unacknowledged > limit) {
      return ::testing::AssertionFailure()
             << "keepalive " << c.keepalive << ", idle " << c.idle_seconds << " s, interval "
             << c.interval_seconds << " s, probes " << c.probes << ", user timeout "
             << c.user_timeout_ms << " ms";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace velkin::testing
