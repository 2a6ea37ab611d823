#pragma once

#include <exception>
#include <string>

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

}  // namespace velkin::testing
