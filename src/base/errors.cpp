/*
 * Builds error texts and walks wrapped exceptions. text_of rethrows an exception_ptr to read
 * what(); business_error follows WrappedError's inner chain until it meets a BusinessError, and
 * is() compares what it finds by code.
 */
#include "base/errors.h"

#include <cstring>

namespace velkin::base {

namespace {
std::string text_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}
}  // namespace

WrappedError::WrappedError(const std::string& prefix, std::exception_ptr inner)
    : Error(prefix + ": " + text_of(inner)), inner_(std::move(inner)) {}

void rethrow_wrapped(const std::string& prefix) {
  throw WrappedError(prefix, std::current_exception());
}

std::optional<BusinessError> business_error(const std::exception_ptr& error) {
  std::exception_ptr current = error;
  // A null pointer, or a chain whose last inner is null, gives nullopt.
  while (current) {
    try {
      std::rethrow_exception(current);
    } catch (const BusinessError& e) {
      return e;
    } catch (const WrappedError& e) {
      current = e.inner();
    } catch (...) {
      // Any other exception: not a business error, whatever it is.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool is(const std::exception_ptr& error, const BusinessError& target) {
  const auto found = business_error(error);
  return found && *found == target;
}

std::string path_error(std::string_view op, const std::string& path, int error_number) {
  std::string reason = std::strerror(error_number);
  // Only an ASCII capital first letter is lowered, so "No such file" becomes "no such file"; 32 is
  // the ASCII case offset.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] + 32);
  return std::string(op) + " " + path + ": " + reason;
}

std::string describe(const std::exception_ptr& error) {
  return text_of(error);
}

}  // namespace velkin::base
