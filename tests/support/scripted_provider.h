#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/identity_provider.h"
#include "base/errors.h"

namespace velkin::testing {

// An in-process identity provider for service tests: a code maps to a
// subject or to an error; any other code is a test failure (thrown as
// std::logic_error). Counts the exchanges. Thread-safe.
class ScriptedProvider : public app::IdentityProvider {
 public:
  void subject(const std::string& code, const std::string& subject) {
    std::lock_guard lock(mu_);
    subjects_[code] = subject;
  }
  void fail(const std::string& code, const base::BusinessError& error) {
    std::lock_guard lock(mu_);
    errors_.insert_or_assign(code, &error);
  }
  int calls() const { return calls_; }

  std::string Exchange(const base::Context& ctx, std::string_view code) const override {
    ctx.check();
    ++calls_;
    std::lock_guard lock(mu_);
    if (auto it = subjects_.find(std::string(code)); it != subjects_.end()) return it->second;
    if (auto it = errors_.find(std::string(code)); it != errors_.end()) throw *it->second;
    throw std::logic_error("unexpected code " + std::string(code));
  }

 private:
  mutable std::mutex mu_;
  mutable std::atomic<int> calls_{0};
  std::map<std::string, std::string> subjects_;
  std::map<std::string, const base::BusinessError*> errors_;
};

}  // namespace velkin::testing
