#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/store.h"
#include "storage/transfer.h"

namespace velkin::storage {

// SHA-256 of one row, kept as raw bytes: a large table's digests stay in
// memory until the table is done.
using RowDigest = std::array<std::uint8_t, 32>;

// Makes a value read from either store compare alike: the boolean flags
// named "enabled" read 1/0 from SQLite and true/false from PostgreSQL, and
// become booleans. Every other value stays as read (the stores already hand
// byte arrays over as text).
void normalize(const std::vector<std::string>& columns, std::vector<Value>& values);

// Row digests: SHA-256 of the row's values, in column order, as one compact
// JSON array of the system's JSON encoder (text as strings, integers as
// numbers, booleans, null). Reuses its buffers and its hash context from row
// to row: millions of rows pass through one digester.
class RowDigester {
 public:
  RowDigester();
  RowDigest rowDigest(const std::vector<Value>& values);

 private:
  struct FreeCtx {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  std::string json_;
  std::unique_ptr<EVP_MD_CTX, FreeCtx> ctx_;
};

// A table's snapshot: its row count and the SHA-256 of its row digests in
// ascending byte order, in hexadecimal, joined by line feeds. Independent of
// the order the rows were read in; an empty table gives the digest of empty
// input. Sorts `digests`.
TableSnapshot summarize(std::vector<RowDigest>& digests);

}  // namespace velkin::storage
