/*
 * Turns a Credential into JSON and back. decode maps each of the four member names onto its field
 * through a static table. write_json always writes loginMethod but writes the other three members
 * only when they are non-empty.
 */
#include "app/credential.h"

namespace velkin::app {

using base::json::Field;
using base::json::Value;

void decode(const Value& v, Credential& out) {
  static const Field<Credential> fields[] = {
      {"loginMethod", [](const Value& v, Credential& o) { decode(v, o.login_method); }},
      {"code", [](const Value& v, Credential& o) { decode(v, o.code); }},
      {"loginName", [](const Value& v, Credential& o) { decode(v, o.login_name); }},
      {"password", [](const Value& v, Credential& o) { decode(v, o.password); }},
  };
  // No ignore_unknown argument is passed here.
  base::json::decode_record<Credential>(v, out, fields);
}

void write_json(base::json::Writer& w, const Credential& credential) {
  w.begin_object().member("loginMethod", credential.login_method);
  if (!credential.code.empty()) w.member("code", credential.code);
  if (!credential.login_name.empty()) w.member("loginName", credential.login_name);
  if (!credential.password.empty()) w.member("password", credential.password);
  w.end_object();
}

}  // namespace velkin::app
