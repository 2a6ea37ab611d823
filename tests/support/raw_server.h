#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace velkin::testing {

// A plain-HTTP server on 127.0.0.1 for answers no well-behaved server gives:
// it reads each request (its head and the body its Content-Length
// announces), writes `answer` exactly as given, and closes the connection.
// A body shorter than its header announces, or a header section cut off,
// is written that way. One connection at a time; every wait is bounded.
class RawServer {
 public:
  explicit RawServer(std::string answer);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // "http://127.0.0.1:<port>", without a trailing "/".
  std::string url() const;
  // Requests read so far.
  int requests() const { return requests_; }

 private:
  void serve();

  const std::string answer_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace velkin::testing
