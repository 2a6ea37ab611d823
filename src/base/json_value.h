#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::base::json {

struct Member;

// A parsed JSON value that keeps what strict decoding needs: object members in
// document order with repeats, and numbers as their literal text (so that
// integer fields can refuse 1.0 or 1e3 as the reference decoder does).
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // string contents (UTF-8, invalid bytes replaced) or number literal
  std::vector<Value> items;
  std::vector<Member> members;

  bool is_null() const { return kind == Kind::Null; }
};

struct Member {
  std::string key;
  Value value;
};

// Outcome of reading the first JSON value of a buffer.
struct ParseResult {
  enum class Status {
    Ok,          // a complete value; `consumed` bytes used, trailing white space included
    Incomplete,  // the input ended inside the value (or was empty)
    Invalid,     // a syntax error, a depth over the limit, or an unusable literal
  };
  Status status = Status::Invalid;
  Value value;
  std::size_t consumed = 0;
};

// Reads the first JSON value of `input`. Invalid UTF-8 inside strings is
// replaced by U+FFFD (one per bad byte); anywhere else it is a syntax error.
ParseResult parse_first(std::string_view input, std::size_t max_depth = 10000);

// True when `rest` holds only JSON white space.
bool only_whitespace(std::string_view rest);

// The one JSON value that `input` holds, white space around it allowed;
// nullopt when the input is not exactly one complete value.
std::optional<Value> parse_whole(std::string_view input);

}  // namespace velkin::base::json
