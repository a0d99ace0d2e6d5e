// Helpers shared by the SSH tests: key pairs made by ssh-keygen in a scratch
// directory.
#pragma once

#include <string>

#include "tests/support/tempdir.h"
#include "tests/support/testutil.h"

namespace wendrel::wendrel {

using testsupport::TempDir;

// A key pair made by ssh-keygen now; returns the private key's path.
inline std::string makeKey(const TempDir& d, const std::string& name, const std::string& args) {
  std::string f = d.file(name);
  testsupport::CommandOutput("ssh-keygen -q " + args + " -C t -f " + f + " >/dev/null 2>&1 </dev/null");
  return f;
}

}  // namespace wendrel::wendrel
