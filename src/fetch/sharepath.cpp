#include "fetch/sharepath.h"

#include <algorithm>

#include "base/hex.h"
#include "base/random.h"
#include "base/strings.h"

namespace wendrel::fetch {

namespace {

// Whether a cleaned relative path climbs above its start.
bool climbs(std::string_view cleaned) { return cleaned == ".." || cleaned.rfind("../", 0) == 0; }

}  // namespace

std::string joinRemotePath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanSlashPath(b);
  if (b.empty()) return CleanSlashPath(a);
  return CleanSlashPath(std::string(a) + "/" + std::string(b));
}

base::Result<std::string> shareRemotePath(const Destination& dest, std::string_view name, std::string_view what,
                                          shareSeparators seps) {
  std::string path = setting(dest, "path"), prefix = setting(dest, "prefix"), n(name);
  if (n.find('\0') != std::string::npos)
    return base::Errorf("the {} {} holds a NUL byte, which no file name may contain", what, base::Quote(n));
  if (path.find('\0') != std::string::npos || prefix.find('\0') != std::string::npos)
    return base::New("the destination's path or prefix holds a NUL byte, which no file name may contain");
  if (seps == shareSeparators::slashBackslash)
    for (std::string* s : {&path, &prefix, &n}) std::replace(s->begin(), s->end(), '\\', '/');
  Destination d = dest;
  d.Config["prefix"] = prefix;
  const std::string key = objectKey(d, n);
  // The key is joined below "path": ".." at its front climbs above it, and
  // with no "path" an absolute key leaves the starting folder unless the
  // configured prefix itself is absolute.
  const bool absoluteName = !key.empty() && key.front() == '/' && (prefix.empty() || prefix.front() != '/');
  if (climbs(key) || (path.empty() && absoluteName)) {
    if (path.empty())
      return base::Errorf("the {} {} leads outside the destination's folder", what, base::Quote(std::string(name)));
    return base::Errorf("the {} {} leads outside the destination's path {}", what, base::Quote(std::string(name)),
                        base::Quote(setting(dest, "path")));
  }
  return joinRemotePath(path, key);
}

std::string uploadTempPath(std::string_view final) {
  const size_t slash = final.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : final.substr(0, slash + 1);
  const std::string_view base = slash == std::string_view::npos ? final : final.substr(slash + 1);
  auto rnd = base::RandomBytes(6);
  const std::string tag = rnd.ok() ? base::HexEncode(*rnd) : std::string("0");
  return std::string(dir) + "." + std::string(base) + "." + tag + ".part";
}

}  // namespace wendrel::fetch
