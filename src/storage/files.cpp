#include "storage/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/errors.h"

namespace velkin::storage {

namespace {

// Splits into elements and resolves "." and ".." without touching the disk.
std::string clean(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool is_dir(const std::string& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string path_error(const char* op, const std::string& path, int error_number) {
  std::string reason = std::strerror(error_number);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return std::string(op) + " " + path + ": " + reason;
}

void make_dirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw base::Error(path_error("mkdir", dir, ENOTDIR));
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
    throw base::Error(path_error("mkdir", dir, error_number));
  }
}

void create_file(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) throw base::Error(path_error("open", path, errno));
  ::close(fd);
}

std::string parent_dir(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return clean(slash == std::string::npos ? std::string() : path.substr(0, slash + 1));
}

}  // namespace velkin::storage
