#include "host/run.h"

namespace velkin::host {

int Main(const std::string&, const std::string&, int, char**) { return 0; }

}  // namespace velkin::host
