#pragma once

#include <string>
#include <string_view>

namespace velkin::base {

// Whether a character prints as itself in quoted texts: graphic characters
// and the ASCII space. Controls, format characters, separators other than
// the ASCII space, private-use code points and non-characters do not.
bool is_print(char32_t r);

// `s` double-quoted with backslash escapes, as command-line complaints and
// log values show texts: printable UTF-8 as it is, "\n" and the like for
// the usual controls, \xNN for other controls and invalid bytes, \uNNNN or
// \UNNNNNNNN for other unprintable characters.
std::string quote(std::string_view s);

}  // namespace velkin::base
