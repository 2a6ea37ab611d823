/*
 * Normalizes slash-separated paths from the text alone, without the file system. clean_path drops
 * empty and "." segments and resolves ".." against the segment before it. join_path and dir_path
 * build their text and pass it through clean_path, so every result comes out in the same cleaned
 * form.
 */
#include "base/paths.h"

#include <vector>

namespace velkin::base {

std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels a preceding real segment. At the root it is dropped ("/../a" gives "/a"). In
      // a relative path it is kept when nothing or only ".." precedes it, so "../../a" stays as it
      // is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // "a/.." leaves no parts and gives "."; a rooted path never reaches here empty, since "/" stays
  // "/".
  if (out.empty()) return ".";
  return out;
}

std::string join_path(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    // Skipping empty parts avoids doubled slashes; all-empty input returns "" rather than
    // clean_path's ".".
    if (p.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(p);
    any = true;
  }
  if (!any) return "";
  return clean_path(joined);
}

std::string dir_path(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // The text is kept through the last slash: "a/b" gives "a/", then "a"; "/a" gives "/"; a bare
  // "a" gives "", then ".".
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return clean_path(dir);
}

bool is_abs_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace velkin::base
