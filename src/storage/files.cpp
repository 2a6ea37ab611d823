#include "storage/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/errors.h"

namespace velkin::storage {

namespace {

bool is_dir(const std::string& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void make_dirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw base::Error(base::path_error("mkdir", dir, ENOTDIR));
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
    if (is_dir(dir, false)) return;
    throw base::Error(base::path_error("mkdir", dir, error_number));
  }
}

void create_file(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) throw base::Error(base::path_error("open", path, errno));
  ::close(fd);
}

StagedFile::StagedFile(const std::string& dir, const std::string& stem) {
  std::string name = dir + "/." + stem + ".XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  // mkostemp creates the name exclusively, owner read-write only.
  fd_ = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd_ < 0) throw base::Error(base::path_error("open", name, errno));
  path_ = buffer.data();
}

StagedFile::~StagedFile() {
  ::close(fd_);
  if (!moved_) ::unlink(path_.c_str());
}

bool StagedFile::publish(const std::string& destination, mode_t mode) {
  // Through the descriptor: it names this file whatever happens to the names.
  if (::fchmod(fd_, mode) != 0) throw base::Error(base::path_error("chmod", destination, errno));
  if (::fsync(fd_) != 0) throw base::Error(base::path_error("fsync", destination, errno));
  // Both fail when the name exists; neither ever replaces a file. Links
  // come first as the most widely supported; a file system without them
  // may still offer the exclusive rename.
  if (::link(path_.c_str(), destination.c_str()) == 0) return true;
  int error_number = errno;
  if (error_number == EPERM || error_number == EOPNOTSUPP || error_number == ENOSYS) {
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) ==
        0) {
      moved_ = true;
      return true;
    }
    error_number = errno;
  }
  if (error_number == EEXIST) return false;
  throw base::Error(base::path_error("link", destination, error_number));
}

}  // namespace velkin::storage
