#pragma once

#include <set>
#include <string>

namespace velkin::testing {

// A fresh directory under the system's temporary folder, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to `name` (relative to the directory); returns the path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);

// The names in `dir`, or none when it does not exist.
std::set<std::string> names_in(const std::string& dir);

// Replaces the file at `path` with `content` as an installer does: a new file
// written beside it and renamed over it. Throws std::runtime_error on failure.
void replace_file(const std::string& path, const std::string& content);

}  // namespace velkin::testing
