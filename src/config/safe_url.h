#pragma once

#include <string_view>

namespace velkin::config {

// Whether `url` may serve as the base of the signed platform exchange:
// https, a non-empty host, and no userinfo, query or fragment (not even a
// bare '?' or '#'), so that nothing can smuggle credentials or change where
// the signed requests go.
bool SafeURL(std::string_view url);

}  // namespace velkin::config
