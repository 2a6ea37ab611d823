/*
 * Builds the enrollment request body from the operator's profile file. The file is read under a
 * size cap and validated as one JSON object by the JSON parser. It is then scanned a second time
 * by lightweight skip helpers that assume valid JSON, to recover each member's original text.
 * Those texts are compacted, keyed in a sorted map, overlaid with the App's id and category, and
 * written back out as raw values.
 */
#include "enrollment/profile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include "base/errors.h"
#include "base/json_value.h"
#include "base/json_writer.h"

namespace velkin::enrollment {

namespace {

constexpr std::size_t kMaxBytes = 65536;

// Reads at most `limit` + 1 bytes, enough to tell an oversized file.
std::string read_limited(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The fixed message leaves out both the path and the system error.
  if (fd < 0) throw base::Error("App backend profile is unavailable");
  // One spare byte tells an oversized file: reading 65537 bytes means the file exceeds the 65536
  // limit, while exactly 65536 passes.
  std::string content(limit + 1, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file, and only a negative result marks a failure.
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed || got > limit) throw base::Error("App profile exceeds 64KiB or cannot be read");
  content.resize(got);
  return content;
}

void skip_space(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// `s[i]` opens a string; moves past its closing quote.
void skip_string(std::string_view s, std::size_t& i) {
  // A backslash skips the next character, so an escaped quote does not end the string.
  for (++i; s[i] != '"'; ++i) {
    if (s[i] == '\\') ++i;
  }
  ++i;
}

bool ends_scalar(char c) {
  return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void skip_value(std::string_view s, std::size_t& i) {
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && !ends_scalar(s[i])) ++i;
    return;
  }
  // Depth counts brackets of either kind, and strings are skipped whole so brackets inside them do
  // not count. The loop ends just past the matching close.
  int depth = 0;
  do {
    const char c = s[i];
    if (c == '"') {
      skip_string(s, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    ++i;
  } while (depth > 0);
}

// The written text of each member value of the object `s`, in document
// order. `s` is known to be one valid JSON object.
std::vector<std::string_view> member_texts(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  skip_space(s, i);
  ++i;  // '{'
  for (;;) {
    skip_space(s, i);
    if (s[i] == '}') break;
    skip_string(s, i);
    skip_space(s, i);
    ++i;  // ':'
    skip_space(s, i);
    const std::size_t start = i;
    skip_value(s, i);
    out.push_back(s.substr(start, i - start));
    skip_space(s, i);
    if (s[i] == ',') ++i;
  }
  return out;
}

// A valid JSON text without white space between tokens, with "<", ">", "&",
// U+2028 and U+2029 in strings escaped as everything else the system writes.
std::string compact(std::string_view json) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!in_string) {
      // White space outside strings is dropped, and inside strings it is kept.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      in_string = c == '"';
      out.push_back(c);
      continue;
    }
    // An escape is copied as a pair, so an escaped quote never ends the string.
    if (c == '\\') {
      out.append(json.substr(i, 2));
      ++i;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (json.substr(i, 3) == "\xE2\x80\xA8" || json.substr(i, 3) == "\xE2\x80\xA9") {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      // Only an unescaped quote closes the string.
      in_string = c != '"';
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string profile(std::string_view category, const std::string& path, std::string_view id) {
  const std::string text = read_limited(path, kMaxBytes);
  const auto parsed = base::json::parse_whole(text);
  if (!parsed || parsed->kind != base::json::Value::Kind::Object) {
    throw base::Error("App backend profile must be a JSON object");
  }
  // Sorted by key; of a repeated member the last one counts.
  std::map<std::string, std::string> members;
  const auto texts = member_texts(text);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // texts[i] and parsed->members[i] describe the same member because both follow document order,
    // and insert_or_assign lets a repeated key keep its last value.
    members.insert_or_assign(parsed->members[i].key, compact(texts[i]));
  }
  for (const char* required : {"subject", "applicationChannelCode", "submission"}) {
    if (!members.contains(required)) {
      throw base::Error(std::string("App backend profile is missing ") + required);
    }
  }
  base::json::Writer w;
  // These two are set after the file's members, so any values the file gives for them are
  // replaced. Writer().string produces the quoted JSON form that is stored as raw text.
  members.insert_or_assign("externalApplicationId", base::json::Writer().string(id).take());
  members.insert_or_assign("applicationCategoryCode", base::json::Writer().string(category).take());
  w.begin_object();
  // The map yields keys in ascending order, and values are emitted as stored, without re-encoding.
  for (const auto& [key, value] : members) w.key(key).raw(value);
  w.end_object();
  return w.take();
}

}  // namespace velkin::enrollment
