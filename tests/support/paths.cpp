/*
 * Returns the folder of built programs, fixed at build time through VELKIN_BIN_DIR.
 */
#include "support/paths.h"

namespace velkin::testing {

std::string bin_dir() { return VELKIN_BIN_DIR; }

}  // namespace velkin::testing
