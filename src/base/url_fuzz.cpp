// Feeds arbitrary bytes through the URL parser and the base64 decoders:
// nothing may crash or read out of bounds; a parse error is always in Go's
// url.Error form; decoded base64 encodes and decodes back to itself. (A URL's
// written form is not checked to parse back the same: as in Go, it need not,
// for a zone holding non-ASCII bytes or a host-less path starting "//".)
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/url.h"

namespace base = wendrel::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto u = base::URL::Parse(in);
  if (u.ok()) {
    (void)base::URL::Parse(u->String());
    (void)u->Redacted();
    (void)u->RequestURI();
    (void)u->Hostname();
  } else if (u.error().message().rfind("parse \"", 0) != 0) {
    std::abort();
  }
  (void)base::RedactURLText(in);
  for (base::Base64 enc : {base::Base64::Std, base::Base64::RawURL}) {
    auto d = base::Base64Decode(in, enc);
    if (d.ok()) {
      auto back = base::Base64Decode(base::Base64Encode(*d, enc), enc);
      if (!back.ok() || *back != *d) std::abort();
    }
  }
  return 0;
}
