#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"

namespace velkin::base::json {

// Thrown by the strict decoders: a wrong type, an unknown member, an integer
// that does not fit. Callers turn it into their own fixed message.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Strict decoding into C++ values. The rules are those that configuration
// files and request bodies were written against:
//  - members match declared fields exactly first, then ignoring letter case;
//  - an undeclared member is an error;
//  - of a repeated member the last wins (records merge, maps add keys);
//  - null leaves scalars and records as they are and clears lists and maps;
//  - integers must be integer literals that fit the field.
void decode(const Value& v, std::string& out);
void decode(const Value& v, std::int64_t& out);
void decode(const Value& v, int& out);
void decode(const Value& v, bool& out);
void decode(const Value& v, std::optional<bool>& out);

template <class T>
void decode(const Value& v, std::vector<T>& out);
template <class T>
void decode(const Value& v, std::map<std::string, T>& out);

// One declared field of a record type T.
template <class T>
struct Field {
  std::string_view name;
  void (*decode)(const Value&, T&);
};

// Whether a member name selects the declared field `name`, ignoring case the
// way the reference decoder folds names (including U+017F and U+212A).
bool name_folds_to(std::string_view member, std::string_view name);

// With `ignore_unknown`, undeclared members are skipped instead of refused,
// for answers of outside services that may grow new members.
template <class T>
void decode_record(const Value& v, T& out, std::span<const Field<T>> fields,
                   bool ignore_unknown = false) {
  if (v.kind == Value::Kind::Null) return;
  if (v.kind != Value::Kind::Object) throw DecodeError("json: object expected");
  for (const Member& m : v.members) {
    const Field<T>* match = nullptr;
    for (const auto& f : fields) {
      if (f.name == m.key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (name_folds_to(m.key, f.name)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) {
      if (ignore_unknown) continue;
      throw DecodeError("json: unknown field");
    }
    match->decode(m.value, out);
  }
}

template <class T>
void decode(const Value& v, std::vector<T>& out) {
  if (v.kind == Value::Kind::Null) {
    out.clear();
    return;
  }
  if (v.kind != Value::Kind::Array) throw DecodeError("json: array expected");
  // Elements decode over what stood at the same index, then the list is cut.
  out.resize(v.items.size());
  for (std::size_t i = 0; i < v.items.size(); ++i) decode(v.items[i], out[i]);
}

template <class T>
void decode(const Value& v, std::map<std::string, T>& out) {
  if (v.kind == Value::Kind::Null) {
    out.clear();
    return;
  }
  if (v.kind != Value::Kind::Object) throw DecodeError("json: object expected");
  for (const Member& m : v.members) {
    T element{};
    decode(m.value, element);
    out.insert_or_assign(m.key, std::move(element));
  }
}

}  // namespace velkin::base::json
