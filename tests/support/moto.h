// A moto_server on loopback for the tests that check AWS signing against an
// independent implementation: started by tests/peers/cloud.sh in a scratch
// directory when constructed, stopped (and the directory removed) when
// destroyed. Where moto is missing or fails to start, up() is false and
// startError() holds what the start script wrote to standard error.
// Header-only; include it as "tests/support/moto.h".
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace wendrel::testsupport {

class MotoPeer {
 public:
  // `sourceDir` is the repository's root (the tests pass WENDREL_SOURCE_DIR).
  explicit MotoPeer(std::string sourceDir) : script_(std::move(sourceDir) + "/tests/peers/cloud.sh") {
    char tmpl[] = "/tmp/moto.XXXXXX";
    if (const char* d = ::mkdtemp(tmpl)) dir_ = d;
    if (dir_.empty()) {
      startErr_ = "no scratch directory";
      return;
    }
    std::string cmd = "bash " + script_ + " moto-start " + dir_ + " 2>" + dir_ + "/err";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[64] = {0};
      if (std::fgets(buf, sizeof buf, p)) port_ = std::atoi(buf);
      ::pclose(p);
    }
    std::stringstream err;
    err << std::ifstream(dir_ + "/err").rdbuf();
    startErr_ = err.str();
    std::ifstream env(dir_ + "/aws.env");
    for (std::string line; std::getline(env, line);) {
      auto eq = line.find('=');
      if (line.substr(0, eq) == "AWS_ACCESS_KEY_ID") accessKeyId_ = line.substr(eq + 1);
      if (line.substr(0, eq) == "AWS_SECRET_ACCESS_KEY") secret_ = line.substr(eq + 1);
    }
  }
  ~MotoPeer() {
    if (dir_.empty()) return;
    (void)::system(("bash " + script_ + " moto-stop " + dir_ + "; rm -rf " + dir_).c_str());
  }
  MotoPeer(const MotoPeer&) = delete;
  MotoPeer& operator=(const MotoPeer&) = delete;

  // Whether the server answered its start and handed out credentials.
  bool up() const { return port_ != 0 && !secret_.empty(); }
  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& accessKeyId() const { return accessKeyId_; }
  const std::string& secret() const { return secret_; }
  const std::string& startError() const { return startErr_; }

 private:
  std::string script_, dir_, accessKeyId_, secret_, startErr_;
  int port_ = 0;
};

}  // namespace wendrel::testsupport
