#pragma once

#include <exception>
#include <functional>
#include <string>

#include "base/errors.h"

namespace velkin::app {

// What `fn` threw: the business code, "text: ..." for any other exception, or
// "ok". Business errors are caught by their own type, so a wrapped one shows
// up as text and fails the comparison.
inline std::string outcome(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::BusinessError& e) {
    return std::string(e.code());
  } catch (const std::exception& e) {
    return std::string("text: ") + e.what();
  }
  return "ok";
}

inline std::string code(const base::BusinessError& e) {
  return std::string(e.code());
}

}  // namespace velkin::app
