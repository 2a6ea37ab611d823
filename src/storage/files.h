#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/files.h"

namespace velkin::storage {

using base::make_dirs;

// Opens `path` for reading and writing, creating it with `mode` (less the
// umask) when missing, and closes it at once. Fails with base::Error
// "open <path>: <reason>".
void create_file(const std::string& path, mode_t mode);

// A new, empty, owner-only (0600) file under a unique hidden name in `dir`
// (".<stem>.XXXXXX"), for a SQLite database that must appear at its final
// name complete or not at all. Its own name and SQLite's files beside it
// ("-journal", "-wal", "-shm") are removed when the object goes away;
// nothing else is. Making one first removes the staged files of the same
// stem that a run which did not finish (killed, or the machine stopped)
// left in `dir`; the files of a run still working are held and stay.
// Throws base::Error "open <path>: <reason>" when it cannot be made.
class StagedFile {
 public:
  StagedFile(const std::string& dir, const std::string& stem);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  const std::string& path() const { return path_; }

  // Whether `name` is the name of a staged file of `stem`.
  static bool is_staged(std::string_view name, std::string_view stem);

  // Flushes the content to disk, sets `mode` and gives the file the name
  // `destination` unless that name exists; false when it does, and the
  // existing file is left alone. Other failures throw base::Error
  // "<op> <destination>: <reason>".
  bool publish(const std::string& destination, mode_t mode);

 private:
  std::string path_;
  int fd_ = -1;
  bool moved_ = false;
};

}  // namespace velkin::storage
