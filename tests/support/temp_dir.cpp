/*
 * Creates a uniquely named scratch directory with mkdtemp, deletes it with its contents on
 * destruction, and offers small file helpers for tests. The destructor first adds owner
 * permissions throughout the tree so remove_all can enter and delete read-only folders.
 * replace_file writes a ".new" sibling and then renames it over the target.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velkin::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used only when set and non-empty; mkdtemp rewrites the six X's in place, which is
  // why the string's own buffer is passed.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/velkin-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  // Both steps use error_code overloads, so a failure leaves files behind instead of throwing from
  // a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string p = file(name);
  // A name such as "a/b.txt" gets its folder path_/a created first.
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p);
  return p;
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  // The error_code overload makes a missing directory an empty range, so an empty set is returned.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.insert(entry.path().filename());
  }
  return names;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void replace_file(const std::string& path, const std::string& content) {
  const std::string staged = path + ".new";
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + staged);
  }
  // The inner block closes the stream first, so the content is flushed before the rename swaps it
  // in.
  std::filesystem::rename(staged, path);
}

}  // namespace velkin::testing
