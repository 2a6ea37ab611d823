/*
 * Reads the first JSON value of a buffer into a Value tree, with Builder as the handler of the
 * library's push parser. parse_first first rewrites escapes of unpaired surrogates. Builder then
 * keeps unfinished containers on its own stack, repairs strings and keys to valid UTF-8 as each
 * one completes, and keeps numbers as their literal text. When the parse fails, is_prefix decides
 * whether the bytes only stop early (Incomplete) or are wrong (Invalid). parse_whole builds on
 * parse_first and refuses anything but white space after the value.
 */
#include <boost/json/basic_parser_impl.hpp>
#include <optional>
#include <string>

#include "base/json_value.h"
#include "base/utf8.h"

namespace velkin::base::json {

namespace {

namespace bj = boost::json;

// Builds Values from the parser's events. Containers under construction live
// on an explicit stack so that deep documents never recurse here.
class Builder {
 public:
  // Size limits that the parser reads from its handler; the largest size_t sets no limit on sizes
  // here.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  Value result;
  bool done = false;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) {
    done = true;
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    open(Value::Kind::Array);
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  bool on_object_begin(bj::error_code&) {
    open(Value::Kind::Object);
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }
  // A string can reach the handler in parts; buffer_ gathers them until on_string brings the last
  // one.
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    buffer_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    buffer_.append(s.data(), s.size());
    Value v;
    v.kind = Value::Kind::String;
    v.text = sanitize_utf8(buffer_);
    buffer_.clear();
    return add(std::move(v));
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    // Keys wait on a stack because the key of an outer object stays pending while its value is
    // built. For {"a":{"b":1}}, "a" and then "b" are pushed; 1 takes "b", and closing the inner
    // object takes "a".
    pending_keys_.push_back(sanitize_utf8(key_));
    key_.clear();
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // The converted number is dropped and only its literal is kept, so decoders can tell 1 from 1.0
  // or 1e3.
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_bool(bool b, bj::error_code&) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return add(std::move(v));
  }
  bool on_null(bj::error_code&) { return add(Value{}); }
  // Returning false stops the parser with an error, so a comment never yields a value.
  bool on_comment_part(bj::string_view, bj::error_code&) { return false; }
  bool on_comment(bj::string_view, bj::error_code&) { return false; }

 private:
  bool number(bj::string_view s) {
    number_.append(s.data(), s.size());
    Value v;
    v.kind = Value::Kind::Number;
    v.text = std::move(number_);
    number_.clear();
    return add(std::move(v));
  }
  void open(Value::Kind kind) {
    Value v;
    v.kind = kind;
    stack_.push_back(std::move(v));
  }
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(v));
  }
  // With no open container, the value is the whole document. Inside an object, the value takes the
  // innermost pending key.
  bool add(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Value& parent = stack_.back();
    if (parent.kind == Value::Kind::Array) {
      parent.items.push_back(std::move(v));
    } else {
      parent.members.push_back(Member{std::move(pending_keys_.back()), std::move(v)});
      pending_keys_.pop_back();
    }
    return true;
  }

  std::vector<Value> stack_;
  std::vector<std::string> pending_keys_;
  std::string buffer_, key_, number_;
};

// The parser refuses \u escapes of unpaired surrogates; the reference decoder
// reads each as U+FFFD. Rewriting such an escape to \ufffd keeps the length, so
// `consumed` still counts bytes of the caller's input. Returns nothing when
// there is nothing to rewrite.
std::optional<std::string> replace_lone_surrogates(std::string_view in) {
  // Gives -1 when fewer than four bytes remain or any byte is not a hex digit; -1 falls below the
  // surrogate range, so the escape is left alone.
  auto hex4 = [&](std::size_t i) -> int {
    if (i + 4 > in.size()) return -1;
    int v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
      char c = in[k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::optional<std::string> out;
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= in.size() || in[i + 1] != 'u') {
      i += 2;  // skips the escaped character, which may be a backslash
      continue;
    }
    int u = hex4(i + 2);
    if (u < 0xD800 || u > 0xDFFF) {
      i += 2;
      continue;
    }
    // A high surrogate (D800 to DBFF) that is directly followed by an escaped low one (DC00 to
    // DFFF) is a valid pair, and both six-byte escapes are skipped.
    if (u < 0xDC00 && i + 7 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u') {
      int low = hex4(i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!out) out.emplace(in);
    out->replace(i + 2, 4, "fffd");
    i += 6;
  }
  return out;
}

// Whether `text` is a proper beginning of some JSON value. The parser, told
// that no more input follows, reports some cut-off literals (such as "1." or
// "1e+") as syntax errors; fed the same bytes as a partial stream it does not.
bool is_prefix(std::string_view text, std::size_t max_depth) {
  bj::parse_options options;
  options.max_depth = max_depth;
  options.allow_invalid_utf8 = true;
  bj::basic_parser<Builder> parser(options);
  bj::error_code ec;
  // Passing true tells the parser that more input may follow, so a cut-off literal such as "1." is
  // taken whole with done still false, instead of failing.
  std::size_t n = parser.write_some(true, text.data(), text.size(), ec);
  return !ec && n == text.size() && !parser.handler().done;
}

}  // namespace

ParseResult parse_first(std::string_view input, std::size_t max_depth) {
  std::optional<std::string> repaired = replace_lone_surrogates(input);
  std::string_view text = repaired ? std::string_view(*repaired) : input;
  bj::parse_options options;
  options.max_depth = max_depth;
  options.allow_invalid_utf8 = true;  // repaired in strings by the builder
  bj::basic_parser<Builder> parser(options);
  bj::error_code ec;
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  ParseResult out;
  if (ec) {
    // Any error that is not reported as incomplete, and whose bytes do not begin some value, is
    // Invalid; a depth over max_depth is one such error.
    out.status = ec == bj::error::incomplete || is_prefix(text, max_depth)
                     ? ParseResult::Status::Incomplete
                     : ParseResult::Status::Invalid;
    return out;
  }
  if (!parser.handler().done) {
    out.status = ParseResult::Status::Incomplete;
    return out;
  }
  out.status = ParseResult::Status::Ok;
  out.consumed = n;
  out.value = std::move(parser.handler().result);
  return out;
}

bool only_whitespace(std::string_view rest) {
  for (char c : rest) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

std::optional<Value> parse_whole(std::string_view input) {
  ParseResult parsed = parse_first(input);
  // "1 2" is refused: consumed covers "1 " and the rest "2" is not white space.
  if (parsed.status != ParseResult::Status::Ok || !only_whitespace(input.substr(parsed.consumed))) {
    return std::nullopt;
  }
  return std::move(parsed.value);
}

}  // namespace velkin::base::json
