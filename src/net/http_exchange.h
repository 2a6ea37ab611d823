#pragma once

// The exchange the HTTP server hands its handler for one request. Internal
// to the server. Thread-safe: the handler may read the body and finish from
// any thread; the work goes to the connection's strand.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/mutex.h"
#include "net/http.h"
#include "net/http_connection.h"

namespace velkin::net::serving {

// One request as the handler sees it; its answer goes back through the
// connection while the server is alive.
class ExchangeImpl final : public Exchange, public std::enable_shared_from_this<ExchangeImpl> {
 public:
  ExchangeImpl(std::shared_ptr<Core> core, std::weak_ptr<ConnectionBase> connection,
               std::uint64_t id, base::Context::Canceller cancel, bool has_body)
      : core_(std::move(core)),
        connection_(std::move(connection)),
        id_(id),
        cancel_(cancel),
        body_read_(!has_body) {}
  ~ExchangeImpl() override {
    if (!done_.exchange(true)) send(std::nullopt);
  }

  void read_body(std::function<void()> done, std::size_t limit) override {
    if (body_read_ || body_asked_.exchange(true)) return done();
    BodyDone complete = [self = shared_from_this(), done = std::move(done)](BodyRead r) {
      self->request.body = std::move(r.body);
      self->request.body_over_limit = r.over_limit;
      self->request.body_read_failed = r.failed;
      self->body_read_ = true;
      try {
        done();
      } catch (...) {
        // As with a handler that throws: no answer.
        if (!self->done_.exchange(true)) self->send(std::nullopt);
      }
    };
    {
      base::MutexLock lock(core_->mu);
      auto c = core_->alive ? connection_.lock() : nullptr;
      if (c) return c->read_body(id_, limit, std::move(complete));
    }
    complete(broken_body());
  }

  bool body_read() const override { return body_read_; }

  void finish() override {
    if (done_.exchange(true)) return;
    send(std::move(response));
    cancel_();
  }
  // The handler failed; finish() becomes a no-op.
  void abandon() { done_ = true; }

 private:
  void send(std::optional<Response> r) EXCLUDES(core_->mu) {
    base::MutexLock lock(core_->mu);
    if (!core_->alive) return;
    if (auto c = connection_.lock()) c->deliver(id_, std::move(r));
  }
  std::shared_ptr<Core> core_;
  std::weak_ptr<ConnectionBase> connection_;
  std::uint64_t id_;
  base::Context::Canceller cancel_;
  std::atomic<bool> done_{false};
  std::atomic<bool> body_asked_{false};
  std::atomic<bool> body_read_;
};

}  // namespace velkin::net::serving
