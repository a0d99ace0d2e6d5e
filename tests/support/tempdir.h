// A temporary directory owned by one test: made fresh (mode 0700) under the
// system's temporary directory, removed with everything in it when the
// owner goes. Not thread-safe; one owner.
#pragma once

#include <string>
#include <string_view>

namespace wendrel::testsupport {

class TempDir {
 public:
  // Makes "<tmp>/<prefix>-XXXXXX"; throws when it cannot (a test fault).
  explicit TempDir(std::string_view prefix = "wendrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's absolute path.
  const std::string& path() const { return path_; }
  // The path of `name` inside it.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace wendrel::testsupport
