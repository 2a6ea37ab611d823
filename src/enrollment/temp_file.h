#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velkin::enrollment {

// Content on its way to the file `target`: written and flushed to disk under
// the name target + "." + a fresh UUID + ".tmp" (mode 0600, in the target's
// directory, which is created with mode 0700 when missing), then given the
// target's name. The temporary name is removed when the object goes away,
// whatever happened: the content may be a token. While the object lives
// the temporary is held, so that `sweep` in this process or another leaves
// it alone. Throws base::Error "<op> <path>: <reason>" on any failure.
class TempFile {
 public:
  TempFile(const std::string& target, std::string_view content);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& name() const { return name_; }

  // Removes the temporaries of the targets named `target_names` in `dir`
  // that a writer which did not finish (killed, or the machine stopped) left
  // behind: only names of exactly this form, and only those no running
  // writer holds. One look at the folder; best effort.
  static void sweep(const std::string& dir, std::initializer_list<std::string_view> target_names);
  // Whether `name` is a temporary's name for a target named `target_name`
  // (the last element of its path).
  static bool is_temporary(std::string_view name, std::string_view target_name);

  // Renames the file onto the target, replacing any file there, and flushes
  // the directory so that the new name survives a power loss.
  void replace();
  // Makes the target a second link to the file and flushes the directory.
  // False, changing nothing, when the target exists already.
  bool link();

 private:
  // Creates the temporary under a fresh name and takes its hold; returns the
  // descriptor to write through.
  int create();
  void sync_directory() const;

  const std::string target_;
  const std::string dir_;
  std::string name_;
  int hold_ = -1;
  bool renamed_ = false;
};

// Replaces the file at `path` with `json` atomically and durably: a reader
// sees the old content or the new, never a part.
void writeJSON(const std::string& path, std::string_view json);

}  // namespace velkin::enrollment
