#pragma once

#include <memory>
#include <string>

#include "storage/store.h"

namespace velkin::storage {

// The App store on a single SQLite connection.
//
// Thread safety: every member may be called from any thread, and all callers
// share the one connection in turn. A statement run on the store holds the
// connection while it runs; a transaction holds it from begin() until it
// commits, rolls back or is destroyed. Waiting for the connection ends with
// the caller's Context error once that Context is done. A thread that holds a
// transaction must therefore run its statements through it: a statement on
// the store, another begin() or close() from that thread waits for itself.
// A Tx is used by one thread at a time and must end before its store is
// destroyed.
//
// Every statement honours its Context: a running statement is interrupted,
// and a wait for another process's lock (at most 5000 ms) is cut short, once
// the Context is done; the call then throws base::ContextError. SQLite
// failures throw base::Error "sqlite: <SQLite's message>".
//
// The store keeps to the file it opened. ping(), a statement on the store,
// and the start and the commit of a transaction that may write first check
// (one stat) that the path still leads to that file, by device and inode,
// and throw base::Error("sqlite: database file was replaced or removed")
// when another file was renamed over it or it was removed: what they would
// write could never be read again. Read-only transactions go on. The first
// such refusal outside a transaction also empties the write-ahead log into
// the old file: the log keeps the path's name, and would otherwise be
// applied to the next file opened there.
class SqliteStore final : public Db {
 public:
  // Opens the database file at `path`, creating it when missing, and sets up
  // the connection: lock waits of up to 5000 ms, foreign keys enforced,
  // write-ahead log, fully synchronous commits. No schema work.
  static std::unique_ptr<SqliteStore> connect(const Context& ctx, const std::string& path);

  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;
  ~SqliteStore() override;

  // Runs every statement of `sql` in turn, each taking the next `params` for
  // its placeholders; returns sqlite3_changes after the last one. Outside a
  // transaction each statement commits on its own.
  std::int64_t exec(const Context& ctx, std::string_view sql, const Params& params = {}) override;
  // Runs one statement and returns its rows. Integers read as int64 (booleans
  // included, stored as 0/1), text and blobs as text, NULL as null; a real
  // number reads as an integer only when it has no fraction.
  Rows query(const Context& ctx, std::string_view sql, const Params& params = {}) override;
  // Read-only transactions begin with "BEGIN", the others with
  // "BEGIN IMMEDIATE", which takes the write lock at once so that two writers
  // never deadlock upgrading from a read.
  std::unique_ptr<Tx> begin(const Context& ctx, TxOptions options = {}) override;
  void ping(const Context& ctx) override;
  // Waits for the connection and closes it; later calls fail with
  // "sqlite: database is closed".
  void close() noexcept override;

  // The shared connection and its hand-over; internal.
  struct Connection;

 private:
  explicit SqliteStore(std::unique_ptr<Connection> conn);
  std::unique_ptr<Connection> conn_;
};

}  // namespace velkin::storage
