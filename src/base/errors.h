#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velkin::base {

// A failure with a fixed, caller-visible text (configuration, storage,
// enrollment, and wrapped lower-level errors). The text is the whole message;
// callers compare or print it as it stands.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// The failures a Context reports once it is done.
class ContextError : public Error {
 public:
  enum class Kind { Canceled, DeadlineExceeded };
  explicit ContextError(Kind kind)
      : Error(kind == Kind::Canceled ? "context canceled" : "context deadline exceeded"),
        kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A failure that wraps another one: its text is "prefix: inner text", and the
// inner exception stays reachable so that identity checks see through it.
class WrappedError : public Error {
 public:
  WrappedError(const std::string& prefix, std::exception_ptr inner);
  const std::exception_ptr& inner() const { return inner_; }

 private:
  std::exception_ptr inner_;
};

// Throws WrappedError("prefix: <current exception's text>"). Must be called
// from inside a catch block.
[[noreturn]] void rethrow_wrapped(const std::string& prefix);

// The business errors of the services: one type, identity is the code, the
// text is fixed. Compare with `==` or `is()`. Every error the services raise
// is a row of base/business_errors.h, which also says how the HTTP interface
// answers it; an error built without an answer is answered as any failure.
class BusinessError : public std::exception {
 public:
  // The HTTP answer: status, the wire code of the error body and, when not
  // empty, the Retry-After value.
  struct Answer {
    int status = 0;
    std::string_view code;
    std::string_view retry_after;
  };

  BusinessError(std::string_view code, std::string_view text) : code_(code), text_(text) {}
  BusinessError(std::string_view code, std::string_view text, Answer answer)
      : code_(code), text_(text), answer_(answer) {}
  const char* what() const noexcept override { return text_.data(); }
  std::string_view code() const { return code_; }
  std::string_view text() const { return text_; }
  // Absent for an error the table does not list.
  const std::optional<Answer>& answer() const { return answer_; }
  friend bool operator==(const BusinessError& a, const BusinessError& b) {
    return a.code_ == b.code_;
  }

 private:
  std::string_view code_;
  std::string_view text_;
  std::optional<Answer> answer_;
};

// The business error that `error` is or wraps; nullopt for any other failure.
std::optional<BusinessError> business_error(const std::exception_ptr& error);

// Whether `error` is, or wraps, the business error `target`.
bool is(const std::exception_ptr& error, const BusinessError& target);

// "<op> <path>: <reason>" with the system's reason for `error_number` in
// lower case ("open /x: no such file or directory"), as file errors read.
std::string path_error(std::string_view op, const std::string& path, int error_number);

// The text of any exception, for the few places that print one.
std::string describe(const std::exception_ptr& error);

}  // namespace velkin::base
