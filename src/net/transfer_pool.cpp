/*
 * Keeps libcurl handles alive between exchanges so their cached connections can be reused. take
 * first drops handles idle for kIdleLimit or longer, then hands out the most recently returned
 * handle for the origin, or builds a new one. give_back stamps the handle's idle time and appends
 * it, dropping the oldest when over the limit. Because idle_ is appended in time order, the oldest
 * handles are always at its front.
 */
#include "net/transfer_pool.h"

#include <algorithm>
#include <cctype>

#include "base/errors.h"

namespace velkin::net {
namespace {

// libcurl's own limit on the age of a connection it reuses (CURLOPT_MAXAGE_CONN).
constexpr auto kIdleLimit = std::chrono::seconds(118);

}  // namespace

TransferHandle::TransferHandle(std::string origin)
    : origin_(std::move(origin)), easy_(curl_easy_init()), multi_(curl_multi_init()) {
  // One cached connection per handle: a handle moved to another origin
  // closes its old connection rather than keep it open unused.
  if (easy_ == nullptr || multi_ == nullptr ||
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L) != CURLM_OK) {
    // Whichever handle was allocated is freed before throwing, since the destructor does not run
    // for a failed constructor.
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    throw base::Error("http client setup failed");
  }
}

TransferHandle::~TransferHandle() {
  curl_multi_cleanup(multi_);  // closes the cached connection
  curl_easy_cleanup(easy_);
}

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto end = url.find_first_of("/?#", scheme_end + 3);
  std::string origin(url.substr(0, end));
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

std::unique_ptr<TransferHandle> TransferPool::take(std::string_view origin) {
  std::vector<std::unique_ptr<TransferHandle>> stale;
  std::unique_ptr<TransferHandle> found;
  {
    base::MutexLock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // Since idle_ is oldest first, every handle before the first fresh one has expired; those are
    // moved into stale to be freed after unlocking.
    const auto old = std::find_if(idle_.begin(), idle_.end(),
                                  [&](const auto& h) { return now - h->idle_since_ < kIdleLimit; });
    std::move(idle_.begin(), old, std::back_inserter(stale));
    idle_.erase(idle_.begin(), old);
    const auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                                 [&](const auto& h) { return h->origin_ == origin; });
    if (it != idle_.rend()) {
      found = std::move(*it);
      // std::next(it).base() is the forward iterator to the element *it refers to.
      idle_.erase(std::next(it).base());
    }
  }
  // `stale` closes its connections here, outside the lock.
  return found ? std::move(found) : std::make_unique<TransferHandle>(std::string(origin));
}

void TransferPool::give_back(std::unique_ptr<TransferHandle> handle) {
  // Declared outside the lock's scope, so a dropped handle is destroyed after the mutex is
  // released.
  std::unique_ptr<TransferHandle> dropped;
  {
    base::MutexLock lock(mu_);
    handle->idle_since_ = std::chrono::steady_clock::now();
    idle_.push_back(std::move(handle));
    if (idle_.size() > max_idle_) {
      dropped = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }
}

}  // namespace velkin::net
