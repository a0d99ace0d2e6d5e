// Test helper: runs one of the Python reference scripts in testdata/ with
// Debian's python3 and the independent libraries it imports, feeding it a
// JSON document on stdin and returning what it prints. Used by tests only.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/support/tempdir.h"

namespace wendrel::cloud::testing {

// Debian's interpreter: the reference libraries are Debian packages.
inline constexpr const char* kPython = "/usr/bin/python3";

// True when Debian's python3 can import `module`.
inline bool HasPythonModule(const std::string& module) {
  std::string cmd = std::string(kPython) + " -c 'import " + module + "' >/dev/null 2>&1";
  return ::system(cmd.c_str()) == 0;
}

// Runs testdata/<script> with `input` on stdin; its stdout parsed as JSON.
// Fails the test (and returns null) when the script fails.
inline nlohmann::json RunReference(const std::string& script, const nlohmann::json& input) {
  testsupport::TempDir dir("cloudref");
  std::string in = dir.file("in.json"), out = dir.file("out.json"), err = dir.file("err.txt");
  std::ofstream(in) << input.dump();
  std::string cmd = std::string(kPython) + " " + CLOUD_TESTDATA + "/" + script + " <" + in + " >" + out + " 2>" + err;
  int rc = ::system(cmd.c_str());
  std::stringstream o, e;
  o << std::ifstream(out).rdbuf();
  e << std::ifstream(err).rdbuf();
  if (rc != 0) {
    ADD_FAILURE() << script << " failed: " << e.str();
    return nullptr;
  }
  return nlohmann::json::parse(o.str());
}

}  // namespace wendrel::cloud::testing
