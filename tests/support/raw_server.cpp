/*
 * A test HTTP server on a background thread that serves one connection at a time and sends a fixed
 * byte string after each complete request. The constructor binds an ephemeral loopback port and
 * starts the thread last, once port_ is known. The destructor wakes the thread through a pipe and
 * joins it before closing the descriptors.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace velkin::testing {

namespace {

// Reads one request: its head, then as many body bytes as it announces.
bool read_request(int fd) {
  std::string data;
  char buf[4096];
  std::size_t want = std::string::npos;
  // Runs until the head is found and then until `want` bytes have arrived; a socket that closes or
  // times out before then returns false.
  while (want == std::string::npos || data.size() < want) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    if (want != std::string::npos) continue;
    const std::size_t head_end = data.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    want = head_end + 4;
    std::string head = data.substr(0, head_end);
    // The lower-cased copy finds the header in any case. 17 skips "\r\ncontent-length:" and stoul
    // skips the spaces after it, so a head ending at 40 with Content-Length: 5 gives a `want` of
    // 49.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      want += std::stoul(head.substr(at + 17));
    }
  }
  return true;
}

}  // namespace

RawServer::RawServer(std::string answer) : answer_(std::move(answer)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("raw server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string RawServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void RawServer::serve() {
  for (;;) {
    pollfd fds[] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A wake byte, a poll error, or 30 s with no connection ends the thread; after that no
    // connection is accepted.
    if (::poll(fds, 2, 30'000) <= 0 || (fds[1].revents & POLLIN) != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Five-second send and receive timeouts bound each read and write on the connection.
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (read_request(fd)) {
      // Counted only once the full request has arrived, before the answer is sent.
      ++requests_;
      std::string_view rest = answer_;
      while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
  }
}

}  // namespace velkin::testing
