#include "base/errors.h"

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

bool is(const std::exception_ptr& error, const BusinessError& target) {
  std::exception_ptr current = error;
  while (current) {
    try {
      std::rethrow_exception(current);
    } catch (const BusinessError& e) {
      return e == target;
    } catch (const WrappedError& e) {
      current = e.inner();
    } catch (...) {
      return false;
    }
  }
  return false;
}

std::string describe(const std::exception_ptr& error) { return text_of(error); }

}  // namespace velkin::base
