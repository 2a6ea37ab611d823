#include "enrollment/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/errors.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/stale_files.h"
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

// Attempts at a name before giving up; a sweep takes a new name only in the
// moment between its creation and its hold.
constexpr int kAttempts = 16;

}  // namespace

TempFile::TempFile(const std::string& target, std::string_view content)
    : target_(target), dir_(base::dir_path(target)) {
  base::make_dirs(dir_, 0700);
  Fd fd(create());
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
    ::close(std::exchange(hold_, -1));
    throw;
  }
}

TempFile::~TempFile() {
  // Removed while still held, so that no sweep judges it meanwhile.
  if (!renamed_) ::unlink(name_.c_str());
  if (hold_ >= 0) ::close(hold_);
}

bool TempFile::is_temporary(std::string_view name, std::string_view target_name) {
  // target + "." + a UUID in its lower-case 36-character form + ".tmp"
  constexpr std::size_t kUuid = 36;
  if (name.size() != target_name.size() + 1 + kUuid + 4 || !name.starts_with(target_name) ||
      name[target_name.size()] != '.' || !name.ends_with(".tmp")) {
    return false;
  }
  const std::string_view id = name.substr(target_name.size() + 1, kUuid);
  for (std::size_t i = 0; i < kUuid; ++i) {
    const char c = id[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void TempFile::sweep(const std::string& dir, std::initializer_list<std::string_view> target_names) {
  base::sweep_stale_temporaries(dir, [&](std::string_view name) {
    return std::any_of(target_names.begin(), target_names.end(),
                       [&](std::string_view target) { return is_temporary(name, target); });
  });
}

int TempFile::create() {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    name_ = target_ + "." + base::new_uuid_v4() + ".tmp";
    const int fd = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("open", name_, errno);
    if (!base::hold_temporary(fd, name_)) {
      ::close(fd);  // swept meanwhile: the name is no longer ours to remove
      continue;
    }
    // The hold rides on a second descriptor of the same opening, so that the
    // writing one can still be closed (and its late errors seen) at once.
    hold_ = ::dup(fd);
    if (hold_ >= 0) return fd;
    const int error_number = errno;
    ::close(fd);
    ::unlink(name_.c_str());
    fail("open", name_, error_number);
  }
  fail("open", name_, EAGAIN);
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
