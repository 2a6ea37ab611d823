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
