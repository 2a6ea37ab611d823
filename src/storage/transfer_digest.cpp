#include "storage/transfer_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <type_traits>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/errors.h"
#include "base/json_writer.h"

namespace velkin::storage {

namespace {

std::string_view bytes_of(const RowDigest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

struct FreeMd {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// SHA-256 fetched from the provider once for the process: EVP_sha256()
// looks the algorithm up again at every initialisation.
const EVP_MD* sha256_md() {
  static const std::unique_ptr<EVP_MD, FreeMd> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!md) throw base::Error("SHA-256 failed");
  return md.get();
}

// Bytes the JSON encoder writes as they are: printable ASCII other than the
// ones it escapes. A table, as the test runs once for every byte of text.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = true;
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) plain[b] = false;
  return plain;
}();

bool plain_ascii(char c) {
  return kPlain[static_cast<unsigned char>(c)];
}

// The encoder's string form, with runs of plain bytes appended in one piece.
// Every other run goes through the encoder itself, so the bytes stay exactly
// its own: a character's bytes are never plain, so a run always holds whole
// characters, and a broken sequence is cut at the same byte in or out of its
// context.
void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && plain_ascii(s[j])) ++j;
    out.append(s.data() + i, j - i);
    i = j;
    while (j < s.size() && !plain_ascii(s[j])) ++j;
    if (j == i) break;
    // Without the quotes the encoder puts around it.
    const std::size_t at = out.size();
    base::json::append_string(out, s.substr(i, j - i));
    out.pop_back();
    out.erase(at, 1);
    i = j;
  }
  out.push_back('"');
}

}  // namespace

void RowDigester::FreeCtx::operator()(EVP_MD_CTX* ctx) const {
  EVP_MD_CTX_free(ctx);
}

RowDigester::RowDigester() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw base::Error("SHA-256 failed");
}

void normalize(const std::vector<std::string>& columns, std::vector<Value>& values) {
  const std::size_t n = std::min(columns.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (columns[i] != "enabled") continue;
    if (const auto* v = std::get_if<std::int64_t>(&values[i].raw())) values[i] = Value(*v != 0);
  }
}

RowDigest RowDigester::rowDigest(const std::vector<Value>& values) {
  json_.clear();
  json_.push_back('[');
  bool first = true;
  for (const Value& value : values) {
    if (!first) json_.push_back(',');
    first = false;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            json_ += "null";
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            char digits[24];
            auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
            json_.append(digits, end);
          } else if constexpr (std::is_same_v<T, bool>) {
            json_ += v ? "true" : "false";
          } else {
            append_json_string(json_, v);
          }
        },
        value.raw());
  }
  json_.push_back(']');
  RowDigest digest{};
  if (EVP_DigestInit_ex2(ctx_.get(), sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx_.get(), json_.data(), json_.size()) != 1 ||
      EVP_DigestFinal_ex(ctx_.get(), digest.data(), nullptr) != 1) {
    throw base::Error("SHA-256 failed");
  }
  return digest;
}

TableSnapshot summarize(std::vector<RowDigest>& digests) {
  std::sort(digests.begin(), digests.end());
  base::Sha256 hash;
  // Hexadecimal digits and the separator, written in place: a table may
  // have millions of rows.
  static constexpr char kDigits[] = "0123456789abcdef";
  char line[1 + 2 * sizeof(RowDigest)];
  line[0] = '\n';
  for (std::size_t i = 0; i < digests.size(); ++i) {
    for (std::size_t j = 0; j < digests[i].size(); ++j) {
      line[1 + 2 * j] = kDigits[digests[i][j] >> 4];
      line[2 + 2 * j] = kDigits[digests[i][j] & 0xf];
    }
    hash.update(i == 0 ? std::string_view(line + 1, sizeof line - 1)
                       : std::string_view(line, sizeof line));
  }
  const RowDigest total = hash.finish();
  return {static_cast<std::int64_t>(digests.size()), base::hex_encode(bytes_of(total))};
}

}  // namespace velkin::storage
