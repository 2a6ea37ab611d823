#include "storage/postgres_retire.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace velkin::storage {

namespace {

using Clock = std::chrono::steady_clock;

struct Watched {
  int fd;  // -1: a timer, never polled
  Clock::time_point until;
  std::function<void()> gone;
};

// One thread for the whole process: closed connections are few at a time,
// and each needs only a poll slot until its server lets go.
class Watcher {
 public:
  Watcher() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Watcher() EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      stopping_ = true;
    }
    signal();
    if (thread_.joinable()) thread_.join();
    for (auto& w : list_) {
      if (w.fd >= 0) ::close(w.fd);
    }
    if (wake_ >= 0) ::close(wake_);
  }

  // Adds `w`, or runs it at once when the watcher cannot; a timer then
  // does not run.
  void add(Watched w) EXCLUDES(mu_) {
    bool added = false;
    {
      base::MutexLock lock(mu_);
      if (wake_ >= 0 && !stopping_) {
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
        list_.push_back(std::move(w));
        added = true;
      }
    }
    if (added) {
      signal();
    } else if (w.fd >= 0) {
      ::close(w.fd);
      w.gone();
    }
  }

 private:
  void signal() {
    std::uint64_t one = 1;
    if (wake_ >= 0) {
      [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }
  }

  // Reads and drops what the server still sends; true once it has hung up.
  static bool hung_up(int fd) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n == 0) return true;
      if (errno == EINTR) continue;
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

  void loop() EXCLUDES(mu_) {
    std::vector<pollfd> fds;
    std::vector<Watched> ended;
    for (;;) {
      Clock::time_point next = Clock::time_point::max();
      {
        base::MutexLock lock(mu_);
        if (stopping_) return;
        fds.assign(1, pollfd{wake_, POLLIN, 0});
        for (const auto& w : list_) {
          fds.push_back(pollfd{w.fd, POLLIN, 0});
          next = std::min(next, w.until);
        }
      }
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) timeout = 100;
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
      }
      const auto now = Clock::now();
      {
        base::MutexLock lock(mu_);
        // New entries were appended after the polled ones; only those polled
        // have revents here.
        for (std::size_t i = 0; i < list_.size();) {
          const bool polled = i + 1 < fds.size() && fds[i + 1].fd == list_[i].fd;
          const bool ready = polled && fds[i + 1].revents != 0;
          if ((ready && hung_up(list_[i].fd)) || now >= list_[i].until) {
            if (list_[i].fd >= 0) ::close(list_[i].fd);
            ended.push_back(std::move(list_[i]));
            list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i));
            // One added since the poll (a timer may be due at once) has no slot.
            if (polled) fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i + 1));
          } else {
            ++i;
          }
        }
      }
      for (auto& w : ended) w.gone();
      ended.clear();
    }
  }

  const int wake_;
  base::Mutex mu_;
  std::vector<Watched> list_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);  // started by the first add
};

Watcher& watcher() {
  static Watcher w;
  return w;
}

}  // namespace

void watch_until_gone(int fd, Clock::time_point until, std::function<void()> gone) {
  if (fd < 0) {
    gone();
    return;
  }
  watcher().add(Watched{fd, until, std::move(gone)});
}

void run_at(Clock::time_point when, std::function<void()> fn) {
  watcher().add(Watched{-1, when, std::move(fn)});
}

}  // namespace velkin::storage
