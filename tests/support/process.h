#pragma once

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

}  // namespace velkin::testing
