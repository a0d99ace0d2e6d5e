// Helpers shared by the SSH tests: a shell command's output, a scratch
// directory and key pairs made by ssh-keygen.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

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

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/sshexec-test-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { shell("rm -rf '" + path + "'"); }
};

// A key pair made by ssh-keygen now; returns the private key's path.
inline std::string makeKey(const TempDir& d, const std::string& name, const std::string& args) {
  std::string f = d.path + "/" + name;
  shell("ssh-keygen -q " + args + " -C t -f " + f + " >/dev/null 2>&1 </dev/null");
  return f;
}

}  // namespace wendrel::wendrel
