#pragma once

#include <exception>
#include <string>

#include "base/errors.h"

namespace velkin::testing {

// The text of what `fn` throws, or "no error".
template <class F>
std::string error_of(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// What `fn` threw: the business error's code, "text: ..." for any other
// exception, or "ok". Business errors are caught by their own type, so a
// wrapped one shows up as text and fails a comparison with a code.
template <class F>
std::string outcome_of(F&& fn) {
  try {
    fn();
  } catch (const base::BusinessError& e) {
    return std::string(e.code());
  } catch (const std::exception& e) {
    return std::string("text: ") + e.what();
  }
  return "ok";
}

}  // namespace velkin::testing
