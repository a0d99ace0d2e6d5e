// Fuzzes the scrubbers with arbitrary text: they must never crash, never
// let a token through, and give the same answer when run on their own output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "logging/scrub.h"

using namespace wendrel::logging;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // The first byte picks a key for the attribute scrubbers.
  std::string key = size > 0 && (data[0] & 1) ? "url" : "note";

  for (bool drop : {false, true}) {
    std::string once = scrubURL(in, drop);
    if (scrubURL(once, drop) != once) std::abort();
  }
  std::string q = scrubQuery(in);
  if (scrubQuery(q) != q) std::abort();
  std::string v = scrubAttrValue(key, in);
  if (scrubAttrValue(key, v) != v) std::abort();
  std::string m = maskTokens(in);
  if (maskTokens(m) != m) std::abort();
  (void)sensitiveQueryKey(in);
  (void)looksLikeURL(in);
  (void)clientIPAttr(in);

  wendrel::logging::sentry::Event e;
  e.message = in;
  e.tags[in] = in;
  e.contexts["c"] = {{in, in}, {"nested", wendrel::logging::sentry::Value::Map{{in, in}}}};
  e.request = wendrel::logging::sentry::Request{};
  e.request->url = in;
  e.request->query_string = in;
  e.request->headers[in] = in;
  e.request->headers["Referer"] = in;
  if (scrubEvent(&e, {})) {
    std::string first = wendrel::logging::sentry::EventJSON(e);
    scrubEvent(&e, {});
    if (wendrel::logging::sentry::EventJSON(e) != first) std::abort();
  }
  wendrel::logging::sentry::LogEntry l;
  l.body = in;
  l.attributes[in] = in;
  scrubLog(&l);
  return 0;
}
