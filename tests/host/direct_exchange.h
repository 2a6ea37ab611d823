#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "net/http.h"

namespace velkin::host {

// An exchange handed straight to the host, whose Context the test ends at
// will: for gate behaviour that depends on what the server recorded (a body
// that broke off) or on the moment a client gives up. Targets carry no
// escapes and no query, so the path is the target.
class DirectExchange : public net::Exchange {
 public:
  static std::shared_ptr<DirectExchange> make(std::string method, std::string target) {
    auto ex = std::make_shared<DirectExchange>();
    ex->request.method = std::move(method);
    ex->request.target = target;
    ex->request.path = std::move(target);
    auto [ctx, cancel] = base::Context::background().with_cancel();
    ex->request.ctx = ctx;
    ex->give_up_ = cancel;
    return ex;
  }

  // The client goes away.
  void give_up() { give_up_(); }

  // The test sets the body and its read outcome beforehand, as the server
  // would have recorded them.
  void read_body(std::function<void()> done, std::size_t = kWholeBody) override { done(); }
  bool body_read() const override { return true; }

  void finish() override {
    std::lock_guard lock(mu_);
    finished_ = true;
    finished_at_ = std::chrono::steady_clock::now();
    cv_.notify_all();
  }

  // When finish() was called; meaningful once it was.
  std::chrono::steady_clock::time_point finished_at() {
    std::lock_guard lock(mu_);
    return finished_at_;
  }

  bool finished_within(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return finished_; });
  }

 private:
  base::Context::Canceller give_up_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::chrono::steady_clock::time_point finished_at_{};
};

}  // namespace velkin::host
