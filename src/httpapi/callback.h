#pragma once

#include "app/service.h"
#include "net/http.h"

namespace velkin::httpapi {

// The platform's signed code push, handed over by the gate once it has
// verified the signature: checks the body limit and the signature again,
// then the message, and registers or disables the code. Writes exactly one
// answer.
void Callback(const net::Request& request, net::Response& response, const app::Service& service);

}  // namespace velkin::httpapi
