// Helpers shared by the SSH tests: a shell command's output and key pairs
// made by ssh-keygen in a scratch directory.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tests/support/tempdir.h"

namespace wendrel::wendrel {

inline std::string shell(const std::string& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

using testsupport::TempDir;

// A key pair made by ssh-keygen now; returns the private key's path.
inline std::string makeKey(const TempDir& d, const std::string& name, const std::string& args) {
  std::string f = d.file(name);
  shell("ssh-keygen -q " + args + " -C t -f " + f + " >/dev/null 2>&1 </dev/null");
  return f;
}

}  // namespace wendrel::wendrel
