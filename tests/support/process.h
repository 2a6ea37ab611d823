#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace velkin::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs a program to completion with the current environment plus `env`,
// in `cwd` when given, and collects both output streams.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {},
                          const std::string& cwd = "");

// A program running in the background with its output collected in files.
// The destructor kills it if it still runs.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}, const std::string& cwd = "");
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
