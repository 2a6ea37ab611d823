#include "base/files.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/errors.h"

namespace velkin::base {

namespace {

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void make_dirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw Error(path_error("mkdir", dir, ENOTDIR));
  }
  // Make the parent first: strip trailing slashes, then the last element.
  std::size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && dir[start - 1] != '/') --start;
  if (start > 1) {
    std::string parent = dir.substr(0, start - 1);
    make_dirs(parent.empty() ? "/" : parent, mode);
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int error_number = errno;
    // "a/." and races with another creator end up here with the directory there.
    if (is_dir(dir)) return;
    throw Error(path_error("mkdir", dir, error_number));
  }
}

}  // namespace velkin::base
