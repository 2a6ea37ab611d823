#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace velkin::base {

// Temporary files that tell whether their writer still runs. The writer
// holds an advisory lock on its file for as long as the file has its
// temporary name; a sweep removes only files that nobody holds, left behind
// by a writer that ended without removing them (killed, or the machine
// stopped), and never one that a running writer, in this process or
// another, is still working on.

// Takes the writer's hold on `fd`, the file it has just created exclusively
// as `path`. False when a sweep took the file first (its name is gone or
// going): the writer then closes `fd`, leaves the name alone and makes
// another. The hold lasts until every descriptor of this opening is closed.
bool hold_temporary(int fd, const std::string& path);

// Removes the files in `dir` whose names `ours` accepts and that no writer
// holds, each after its `companions` (its name with each suffix appended,
// as SQLite's "-journal"); a companion whose file is gone goes too. Best
// effort: what cannot be listed, opened or locked stays where it is, and a
// symbolic link is never followed or removed.
void sweep_stale_temporaries(const std::string& dir,
                             const std::function<bool(std::string_view name)>& ours,
                             std::span<const std::string_view> companions = {});

}  // namespace velkin::base
