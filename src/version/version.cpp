/*
 * Keeps the build's version string, made once on first call and never freed.
 */
#include "version/version.h"

#ifndef WENDREL_VERSION
#error "WENDREL_VERSION must be defined by the build"
#endif

namespace wendrel::version {

const std::string& Version() {
  static const std::string* v = new std::string(WENDREL_VERSION);
  return *v;
}

}  // namespace wendrel::version
