#pragma once

#include <string>

namespace velkin::app {

// What a proof of identity established: the identity's subject (the
// normalised login name, or the platform's openid) and, for a password, the
// encoded hash it was checked against (or, when binding, the new one).
struct IdentityProof {
  std::string subject;
  std::string password_hash;
};

}  // namespace velkin::app
