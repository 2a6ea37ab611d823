#pragma once

#include <chrono>
#include <functional>

namespace velkin::storage {

// Watches the socket `fd` of a connection that this process has closed on
// its side (terminated and shut for writing) and runs `gone` once the server
// has hung up, or once `until` has passed, whichever comes first; then
// closes `fd`. A server still busy with a statement keeps its session, and
// with it any lock the statement holds, until the statement ends; `gone`
// tells the pool that the server no longer counts it. Takes ownership of
// `fd`; with fd < 0 runs `gone` at once. `gone` runs on a thread of the
// watcher's own and must not block. Thread-safe.
void watch_until_gone(int fd, std::chrono::steady_clock::time_point until,
                      std::function<void()> gone);

// Runs `fn` on the watcher's thread once `when` has passed. `fn` must not
// block. Thread-safe.
void run_at(std::chrono::steady_clock::time_point when, std::function<void()> fn);

}  // namespace velkin::storage
