#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velkin::base {

// Slash-separated path handling with the reference semantics that stored
// configuration relies on: Clean folds "//", "." and "..", Join cleans its
// result and Dir of a bare name is ".".
std::string clean_path(std::string_view path);
std::string join_path(std::initializer_list<std::string_view> parts);
std::string dir_path(std::string_view path);
bool is_abs_path(std::string_view path);

}  // namespace velkin::base
