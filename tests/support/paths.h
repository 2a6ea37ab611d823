#pragma once

#include <string>

namespace velkin::testing {

// Folder of the built programs.
std::string bin_dir();

}  // namespace velkin::testing
