/*
 * A loopback TCP relay on its own thread that forwards connections to a target port. It can switch
 * among relaying, accepting without forwarding (Silent), leaving new handshakes unanswered (Drop)
 * and closing everything (Stopped). set_mode records the mode, wakes the thread through an
 * eventfd, and waits on cv_ until the thread has applied it. mu_ guards the mode, the tickets,
 * failed_ and stopping_. Sockets and pairs_ belong to the relay thread.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace velkin::testing {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Adds 1 to the eventfd counter, which makes it readable and wakes poll in run.
void signal(int eventfd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(eventfd, &one, sizeof one);
}

}  // namespace

TcpRelay::TcpRelay(int target_port) : target_port_(target_port) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0 || !listen_on(0)) {
    if (wake_ >= 0) ::close(wake_);
    throw std::runtime_error("relay: cannot listen");
  }
  thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  signal(wake_);
  thread_.join();
  close_all();
  ::close(wake_);
}

void TcpRelay::stop() {
  set_mode(Mode::Stopped);
}

void TcpRelay::start() {
  set_mode(Mode::Relay);
}

void TcpRelay::go_silent() {
  set_mode(Mode::Silent);
}

void TcpRelay::drop_new() {
  set_mode(Mode::Drop);
}

void TcpRelay::set_mode(Mode mode) {
  std::unique_lock lock(mu_);
  mode_ = mode;
  // Each call takes a ticket. run sets applied_ to requested_ after entering the mode, so the wait
  // ends once a pass of the loop has seen this call or a later one; failed_ then tells whether
  // Relay could listen again.
  const int ticket = ++requested_;
  signal(wake_);
  cv_.wait(lock, [&] { return applied_ >= ticket; });
  if (failed_) throw std::runtime_error("relay: cannot listen again");
}

void TcpRelay::run() {
  Mode current = Mode::Relay;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (stopping_) return;
      if (mode_ != current) {
        current = mode_;
        // The lock is released around enter, which takes mu_ itself to record failed_.
        lock.unlock();
        enter(current);
        lock.lock();
      }
      applied_ = requested_;
    }
    cv_.notify_all();

    // Silent still accepts, but its pairs are not polled, so bytes sent to them go nowhere. Drop
    // and Stopped leave the listener unpolled.
    const bool accepting = current == Mode::Relay || current == Mode::Silent;
    std::vector<pollfd> fds{{wake_, POLLIN, 0}, {accepting ? listener_ : -1, POLLIN, 0}};
    if (current == Mode::Relay) {
      for (const Pair& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
      // Other ready descriptors wait for the next pass, where poll reports them again.
      continue;  // the mode may have changed
    }
    // Pairs accepted below are polled from the next round on.
    std::vector<Pair> kept;
    // Entries from index 2 on come in twos: pairs_[k] has its client at 2 + 2k and its server at 3
    // + 2k. Outside Relay there are none, and pairs_ is left as it is.
    for (std::size_t i = 0; i + 2 < fds.size(); i += 2) {
      const Pair& p = pairs_[i / 2];
      bool open = true;
      if (fds[i + 2].revents != 0) open = pass(p.client, p.server);
      if (open && fds[i + 3].revents != 0) open = pass(p.server, p.client);
      if (open) {
        kept.push_back(p);
      } else {
        ::close(p.client);
        ::close(p.server);
      }
    }
    if (current == Mode::Relay) pairs_ = std::move(kept);
    if (fds[1].revents != 0) accept_one(current);
  }
}

// Makes the change to `mode` on the relay's thread.
void TcpRelay::enter(Mode mode) {
  bool ok = true;
  if (mode == Mode::Stopped) close_all();
  // After Stopped the listener is gone, so Relay binds to the same port_ again; SO_REUSEADDR
  // allows that while old connections linger in TIME_WAIT.
  if (mode == Mode::Relay && listener_ < 0) ok = listen_on(port_);
  if (mode == Mode::Drop) fill_queue();
  std::lock_guard lock(mu_);
  failed_ = !ok;
}

// Port 0 lets the kernel pick a port, which is read back into port_; on failure listener_ is left
// at -1.
bool TcpRelay::listen_on(int port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) return false;
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = loopback(port);
  socklen_t size = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    ::close(listener_);
    listener_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  return true;
}

void TcpRelay::accept_one(Mode mode) {
  int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  // Counts every accepted client, even one closed because the target refused it.
  ++accepted_;
  int server = -1;
  // Outside Relay the client is kept with a server of -1, open but never read.
  if (mode == Mode::Relay) {
    server = connect_to(target_port_);
    if (server < 0) {
      ::close(client);
      return;
    }
  }
  pairs_.push_back({client, server});
}

// A listener whose queue of finished handshakes is full drops every new
// handshake: shrinking the queue to its least and filling it makes new
// connection attempts go unanswered.
void TcpRelay::fill_queue() {
  if (listener_ < 0) return;
  ::listen(listener_, 0);
  // The nonblocking connection attempts stay open in fillers_ until close_all.
  for (int i = 0; i < 2; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    sockaddr_in addr = loopback(port_);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
}

void TcpRelay::close_all() {
  for (const Pair& p : pairs_) {
    ::close(p.client);
    if (p.server >= 0) ::close(p.server);
  }
  pairs_.clear();
  for (int fd : fillers_) ::close(fd);
  fillers_.clear();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

// Moves what `from` has to `to`; false once either side is gone.
bool TcpRelay::pass(int from, int to) {
  char buffer[65536];
  ssize_t n = ::read(from, buffer, sizeof buffer);
  // End of file or a read error ends the pair. MSG_NOSIGNAL makes a closed peer fail the send
  // instead of raising SIGPIPE.
  if (n <= 0) return false;
  for (ssize_t sent = 0; sent < n;) {
    ssize_t m = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
    if (m <= 0) return false;
    sent += m;
  }
  return true;
}

}  // namespace velkin::testing
