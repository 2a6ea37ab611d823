#include "base/stale_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <vector>

namespace velkin::base {

namespace {

// Whether `path` still names the file open as `fd`.
bool names(const std::string& path, int fd) {
  struct stat at {
  }, open{};
  return ::lstat(path.c_str(), &at) == 0 && ::fstat(fd, &open) == 0 && at.st_dev == open.st_dev &&
         at.st_ino == open.st_ino;
}

bool missing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void remove_unless_held(const std::string& path, std::span<const std::string_view> companions) {
  // Unreadable, a link, or gone meanwhile: not a file we may judge.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // The lock is kept until the names are gone, so that a writer that
  // created the file just now sees it taken and makes another.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      names(path, fd)) {
    for (const auto suffix : companions) ::unlink((path + std::string(suffix)).c_str());
    ::unlink(path.c_str());
  }
  ::close(fd);
}

}  // namespace

bool hold_temporary(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Held elsewhere: a sweep that is about to remove it. Any other failure
    // is a file system without these locks, where no sweep can take it.
    return errno != EWOULDBLOCK;
  }
  return names(path, fd);
}

void sweep_stale_temporaries(const std::string& dir,
                             const std::function<bool(std::string_view name)>& ours,
                             std::span<const std::string_view> companions) {
  std::vector<std::string> entries;
  {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;  // nothing here that we could remove
    while (const dirent* e = ::readdir(listing)) entries.emplace_back(e->d_name);
    ::closedir(listing);
  }
  for (const auto& name : entries) {
    const std::string path = dir + "/" + name;
    if (ours(name)) {
      remove_unless_held(path, companions);
      continue;
    }
    for (const auto suffix : companions) {
      if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
      const std::string_view owner(name.data(), name.size() - suffix.size());
      // A writer's companion never outlives its file while the writer runs.
      if (ours(owner) && missing(dir + "/" + std::string(owner))) ::unlink(path.c_str());
    }
  }
}

}  // namespace velkin::base
