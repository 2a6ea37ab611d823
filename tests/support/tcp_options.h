#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace velkin::testing {

// How a TCP connection notices a peer that is gone: keepalive probing and
// the limit on unacknowledged data.
struct TcpLiveness {
  bool keepalive = false;
  int idle_seconds = 0;          // quiet time before the first probe
  int interval_seconds = 0;      // between probes
  int probes = 0;                // unanswered probes before giving up
  unsigned user_timeout_ms = 0;  // 0: the system's (long) retransmission limit
};

// The liveness settings of every TCP connection of this process to `port`
// on any address.
std::vector<TcpLiveness> connections_to(int port);

// Success when there are connections and each would notice within `limit`
// that its peer is gone, whether it was idle (keepalive) or waiting for
// its data to be acknowledged (user timeout).
::testing::AssertionResult notice_a_dead_peer_within(const std::vector<TcpLiveness>& connections,
                                                     std::chrono::seconds limit);

}  // namespace velkin::testing
