#pragma once

#include <sys/types.h>

#include <string>

namespace velkin::storage {

// Creates `dir` and every missing parent with `mode` (less the umask). An
// existing directory is fine. Fails with base::Error "mkdir <path>: <reason>",
// the reason in lower case as in "permission denied" or "not a directory".
void make_dirs(const std::string& dir, mode_t mode);

// Opens `path` for reading and writing, creating it with `mode` (less the
// umask) when missing, and closes it at once. Fails with base::Error
// "open <path>: <reason>".
void create_file(const std::string& path, mode_t mode);

}  // namespace velkin::storage
