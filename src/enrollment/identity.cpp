/*
 * Creates or loads an App's enrollment identity file. identity loops: if the file exists, it is
 * decoded and checked against the expected category and URL. Otherwise a fresh UUID and random hex
 * token are written through TempFile and linked into place. A lost race sends the loop back to
 * read the other process's file. An existing file is only read, never rewritten.
 */
#include "enrollment/identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/errors.h"
#include "base/json_decode.h"
#include "base/json_writer.h"
#include "base/uuid.h"
#include "enrollment/temp_file.h"

namespace velkin::enrollment {

namespace {

using base::json::Field;
using base::json::Value;

// Token length in bytes; written as hex it is 64 digits.
constexpr std::size_t kTokenBytes = 32;

// The whole file, or nullopt when it does not exist.
std::optional<std::string> read_existing(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file means there is no identity yet, and any other open error, such as
    // permission denied, throws.
    if (errno == ENOENT) return std::nullopt;
    throw base::Error(base::path_error("open", path, errno));
  }
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      const int error_number = errno;
      ::close(fd);
      throw base::Error(base::path_error("read", path, error_number));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

Identity decode(const std::string& text) {
  static const Field<Identity> fields[] = {
      {"category", [](const Value& v, Identity& o) { base::json::decode(v, o.category); }},
      {"externalApplicationId", [](const Value& v, Identity& o) { base::json::decode(v, o.id); }},
      {"token", [](const Value& v, Identity& o) { base::json::decode(v, o.token); }},
      {"platformUrl", [](const Value& v, Identity& o) { base::json::decode(v, o.url); }},
  };
  Identity out;
  const auto value = base::json::parse_whole(text);
  try {
    // A syntax error is raised as a DecodeError, so both kinds of bad file give one message.
    if (!value) throw base::json::DecodeError("json: syntax");
    base::json::decode_record<Identity>(*value, out, fields, true);
  } catch (const base::json::DecodeError&) {
    throw base::Error("invalid App enrollment identity file");
  }
  return out;
}

void check(const Identity& id, std::string_view category, std::string_view url) {
  // Any difference in URL or category refuses the identity, so a token is never sent to an
  // endpoint other than the one it was made for.
  if (id.url != url || id.category != category) {
    throw base::Error(
        "App enrollment endpoint changed; existing identity cannot be sent elsewhere");
  }
  const auto token = base::hex_decode(id.token);
  // The token must decode from hex to exactly 32 bytes.
  if (!token || token->size() != kTokenBytes) {
    throw base::Error("invalid App enrollment token state");
  }
  if (!base::parse_uuid(id.id)) throw base::Error("invalid App enrollment ID state");
}

}  // namespace

std::string to_json(const Identity& identity) {
  base::json::Writer w;
  w.begin_object();
  // Category is omitted when empty, while the other three members are always written.
  if (!identity.category.empty()) w.member("category", identity.category);
  w.member("externalApplicationId", identity.id)
      .member("token", identity.token)
      .member("platformUrl", identity.url)
      .end_object();
  return w.take();
}

Identity identity(const base::Context& ctx, std::string_view category, std::string_view url,
                  const std::string& state_path) {
  for (;;) {
    // Cancellation is checked on each round, so a loop that keeps losing races can still be
    // stopped.
    ctx.check();
    if (auto existing = read_existing(state_path)) {
      Identity found = decode(*existing);
      check(found, category, url);
      return found;
    }
    Identity created{std::string(category), base::new_uuid_v4(), base::random_hex(kTokenBytes),
                     std::string(url)};
    // The link makes the file appear whole or not at all; when another
    // process made it meanwhile, its identity is the one to use.
    if (TempFile(state_path, to_json(created)).link()) {
      // The fresh identity passes the same checks as a stored one before it is used.
      check(created, category, url);
      return created;
    }
  }
}

}  // namespace velkin::enrollment
