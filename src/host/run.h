#pragma once

#include <string>
#include <vector>

namespace velkin::host {

// Ends a run with an exit status and nothing more to print (the flag parser
// has already written its complaint or the usage).
struct Exit {
  int status;
};

// The run loop of the agent ("local") and the service ("central"). `args`
// are the arguments after the program name. Throws the run's error, whose
// text the entry prints; throws Exit for command-line outcomes.
void Run(const std::string& program, const std::string& mode, const std::string& version,
         const std::vector<std::string>& args);

// Program entry: runs Run and turns its outcome into the exit status,
// writing a fatal error's text and a line feed to standard error.
int Main(const std::string& mode, const std::string& version, int argc, char** argv);

}  // namespace velkin::host
