#pragma once

#include <string>
#include <vector>

namespace velkin::host {

// The run loop shared by the agent ("local") and the service ("central").
// Returns the process exit status; fatal errors are printed to standard error.
int Main(const std::string& mode, const std::string& version, int argc, char** argv);

}  // namespace velkin::host
