#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace velkin::net {

// A libcurl transfer handle with the multi handle that runs it. The multi
// handle holds the connection cache, so a handle kept between exchanges keeps
// its open connection, with its TLS session, for the next exchange to the
// same origin. Used by one exchange at a time.
class TransferHandle {
 public:
  // Throws base::Error when libcurl cannot allocate the handles.
  explicit TransferHandle(std::string origin);
  ~TransferHandle();
  TransferHandle(const TransferHandle&) = delete;
  TransferHandle& operator=(const TransferHandle&) = delete;

  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }
  // "scheme://authority" of the URL the handle was made for.
  const std::string& origin() const { return origin_; }

 private:
  friend class TransferPool;
  const std::string origin_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  std::chrono::steady_clock::time_point idle_since_{};
};

// "scheme://authority" of an absolute URL, lower-cased; the whole text when it
// has no "://". Only a preference: libcurl alone decides whether an open
// connection fits a request.
std::string origin_of(std::string_view url);

// The idle handles of one client. At most `max_idle` are kept: giving back one
// more drops the one idle longest, and a handle idle longer than libcurl would
// reuse its connection is dropped when next seen. Thread-safe.
class TransferPool {
 public:
  explicit TransferPool(std::size_t max_idle) : max_idle_(max_idle) {}

  // The handle last used for `origin` that has been idle least, or a new one.
  std::unique_ptr<TransferHandle> take(std::string_view origin) EXCLUDES(mu_);
  // Keeps a handle whose last exchange completed.
  void give_back(std::unique_ptr<TransferHandle> handle) EXCLUDES(mu_);

 private:
  const std::size_t max_idle_;
  base::Mutex mu_;
  std::vector<std::unique_ptr<TransferHandle>> idle_ GUARDED_BY(mu_);  // oldest first
};

}  // namespace velkin::net
