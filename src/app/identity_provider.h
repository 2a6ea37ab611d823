#pragma once

#include <string>
#include <string_view>

#include "base/context.h"

namespace velkin::app {

// Exchanges a mini-program's one-time login code for the player's stable
// identifier (the subject) at the outside platform. Implementations must be
// safe to call from any number of threads at once.
class IdentityProvider {
 public:
  virtual ~IdentityProvider() = default;
  // Throws ErrInvalidCredentials when the platform rejects the code and the
  // provider's unavailable error for every other failure; a ContextError when
  // `ctx` ended the exchange.
  virtual std::string Exchange(const base::Context& ctx, std::string_view code) const = 0;
};

}  // namespace velkin::app
