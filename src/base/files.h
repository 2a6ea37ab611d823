#pragma once

#include <sys/types.h>

#include <string>

namespace velkin::base {

// Creates `dir` and every missing parent with `mode` (less the umask). An
// existing directory is fine. Fails with Error "mkdir <path>: <reason>",
// the reason in lower case as in "permission denied" or "not a directory".
void make_dirs(const std::string& dir, mode_t mode);

}  // namespace velkin::base
