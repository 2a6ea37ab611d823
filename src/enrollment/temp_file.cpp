#include "enrollment/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/errors.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/uuid.h"

namespace velkin::enrollment {

namespace {

[[noreturn]] void fail(std::string_view op, const std::string& path, int error_number) {
  throw base::Error(base::path_error(op, path, error_number));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close (a late write error) is seen.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

}  // namespace

TempFile::TempFile(const std::string& target, std::string_view content)
    : target_(target),
      dir_(base::dir_path(target)),
      name_(target + "." + base::new_uuid_v4() + ".tmp") {
  base::make_dirs(dir_, 0700);
  Fd fd(::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) fail("open", name_, errno);
  // From here the name exists: the destructor removes it on every way out.
  try {
    while (!content.empty()) {
      const ssize_t n = ::write(fd.get(), content.data(), content.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("write", name_, errno);
      content.remove_prefix(static_cast<std::size_t>(n));
    }
    // Flushed before it gets the target's name, or a power loss could leave
    // the target empty.
    if (::fsync(fd.get()) != 0) fail("sync", name_, errno);
    if (fd.close() != 0) fail("close", name_, errno);
  } catch (...) {
    ::unlink(name_.c_str());
    throw;
  }
}

TempFile::~TempFile() {
  if (!renamed_) ::unlink(name_.c_str());
}

void TempFile::replace() {
  if (::rename(name_.c_str(), target_.c_str()) != 0) fail("rename", name_ + " " + target_, errno);
  renamed_ = true;
  sync_directory();
}

bool TempFile::link() {
  if (::link(name_.c_str(), target_.c_str()) != 0) {
    if (errno == EEXIST) return false;
    fail("link", name_ + " " + target_, errno);
  }
  sync_directory();
  return true;
}

void TempFile::sync_directory() const {
  Fd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) fail("open", dir_, errno);
  if (::fsync(dir.get()) != 0) fail("sync", dir_, errno);
}

void writeJSON(const std::string& path, std::string_view json) {
  TempFile(path, json).replace();
}

}  // namespace velkin::enrollment
