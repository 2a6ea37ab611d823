#pragma once

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velkin::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

// What a child does last before it starts the program, as moving a
// descriptor or setting a limit; only calls that are safe after fork.
using InChild = std::function<void()>;

// For InChild: writes that would make a file larger than `bytes` fail, as
// on a full disk, and SIGXFSZ has its default action (ending the process)
// unless the program changes it.
InChild file_size_limit(rlim_t bytes);
// For InChild: descriptor `fd` (1 or 2) becomes a pipe whose reader is
// gone, and SIGPIPE has its default action (ending the process) unless the
// program changes it.
InChild broken_pipe_on(int fd);

// Runs a program to completion with the current environment plus `env`,
// in `cwd` when given, and collects both output streams.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {},
                          const std::string& cwd = "", const InChild& in_child = {});

// One way to cut a run short, for tables of them: `signal` once it has
// begun to write (0: none), `in_child` for its process, and the status it
// then ends with (-1: ended by the signal).
struct CutShort {
  const char* what;
  int signal;
  InChild in_child;
  int status;
};

// The ways a one-off run is cut short that it must clean up after itself:
// an interrupt and a termination once it has begun to write, and a file
// system that fills up (a 1 MiB file-size limit), a failure with status 1.
std::vector<CutShort> cut_short_runs();

// Runs a program as run_process does, and once `folder` holds anything (the
// run has begun to write there) sends it `sig`; 0 sends nothing. `status`
// is -1 when a signal ended it. Throws when nothing appears within 120 s.
ProcessResult run_signalled(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env, const std::string& cwd,
                            const std::string& folder, int sig, const InChild& in_child = {});

// A program running in the background with its output collected in files.
// The destructor kills it if it still runs.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}, const std::string& cwd = "",
               const InChild& in_child = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void signal(int sig);
  // Waits for the exit; returns the status (-1 when killed by a signal).
  int wait();
  // Whether it has exited within `timeout`.
  bool exited_within(std::chrono::milliseconds timeout);
  std::string out() const;
  std::string err() const;

 private:
  int pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string out_path_, err_path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

}  // namespace velkin::testing
