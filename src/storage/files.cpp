#include "storage/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/errors.h"
#include "base/stale_files.h"

namespace velkin::storage {

void create_file(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) throw base::Error(base::path_error("open", path, errno));
  ::close(fd);
}

namespace {

// The files SQLite keeps beside a database while it works on it.
constexpr std::string_view kCompanions[] = {"-journal", "-wal", "-shm"};
// mkostemp's unique part: six letters or digits.
constexpr std::size_t kUniqueChars = 6;
// Attempts at a name before giving up; a sweep takes a new name only in
// the moment between its creation and its hold.
constexpr int kAttempts = 16;

}  // namespace

bool StagedFile::is_staged(std::string_view name, std::string_view stem) {
  if (name.size() != stem.size() + 2 + kUniqueChars || name[0] != '.' ||
      name.substr(1, stem.size()) != stem || name[stem.size() + 1] != '.') {
    return false;
  }
  const auto unique = name.substr(stem.size() + 2);
  return std::all_of(unique.begin(), unique.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

StagedFile::StagedFile(const std::string& dir, const std::string& stem) {
  base::sweep_stale_temporaries(
      dir, [&](std::string_view name) { return is_staged(name, stem); }, kCompanions);
  const std::string name = dir + "/." + stem + ".XXXXXX";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    // mkostemp creates the name exclusively, owner read-write only.
    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) throw base::Error(base::path_error("open", name, errno));
    // Held for this object's life, so that no other run's sweep removes it.
    if (base::hold_temporary(fd, buffer.data())) {
      fd_ = fd;
      path_ = buffer.data();
      return;
    }
    ::close(fd);  // swept meanwhile: the sweep removes the name
  }
  throw base::Error(base::path_error("open", name, EAGAIN));
}

StagedFile::~StagedFile() {
  // Removed while still held; SQLite's files first, since they never outlive
  // the database of a running writer.
  if (!moved_) {
    for (const auto suffix : kCompanions) ::unlink((path_ + std::string(suffix)).c_str());
    ::unlink(path_.c_str());
  }
  ::close(fd_);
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
