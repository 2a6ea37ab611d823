#pragma once

#include <string>

#include "base/json_decode.h"
#include "base/json_writer.h"

namespace velkin::app {

// A login or proof request: exactly `code` for an external method, exactly
// `login_name` and `password` for "password".
struct Credential {
  std::string login_method;
  std::string code;
  std::string login_name;
  std::string password;

  friend bool operator==(const Credential&, const Credential&) = default;
};

// Strict decoding of {"loginMethod","code","loginName","password"}: unknown
// members are refused, names match exactly first and then ignoring case.
void decode(const base::json::Value& v, Credential& out);

// loginMethod always; code, loginName and password left out when empty.
void write_json(base::json::Writer& w, const Credential& credential);

}  // namespace velkin::app
