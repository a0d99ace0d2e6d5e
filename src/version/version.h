// The build version, fixed when the program is built ("1.0.13"); printed by
// -version, logged at start and sent in every heartbeat and error report.
#pragma once

#include <string>

namespace wendrel::version {

// The build version string; nothing changes it at run time.
const std::string& Version();

}  // namespace wendrel::version
