// Feeds arbitrary bytes through the parser, the `any` decoder and the writer:
// nothing may crash, an error text is one of the fixed shapes (never input
// bytes), and what the writer produces parses back to the same output.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"

namespace json = wendrel::base::json;

namespace {

bool digitsOnly(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

void checkErrorText(const std::string& msg) {
  if (msg == "json: unexpected end of input") return;
  for (std::string_view prefix : {"json: syntax error at offset ", "json: nesting too deep at offset ",
                                  "json: trailing data at offset "}) {
    if (std::string_view(msg).substr(0, prefix.size()) == prefix && digitsOnly(std::string_view(msg).substr(prefix.size())))
      return;
  }
  std::string_view typeErr = "json: cannot unmarshal number into Go value of type float64 at offset ";
  if (std::string_view(msg).substr(0, typeErr.size()) == typeErr &&
      digitsOnly(std::string_view(msg).substr(typeErr.size())))
    return;
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  json::ParseOptions opts;
  opts.max_depth = 200;
  opts.wipe = size % 2 == 0;
  auto doc = json::Parse(in, opts);
  if (!doc.ok()) {
    checkErrorText(doc.error().message());
    return 0;
  }
  json::Any a;
  if (auto e = json::Decode(doc.value().root(), a, "")) {
    checkErrorText(e.message());
    return 0;
  }
  std::string out;
  json::AppendAny(out, a, size % 3 == 0);
  auto again = json::Parse(out, opts);
  if (!again.ok()) std::abort();
  json::Any b;
  if (json::Decode(again.value().root(), b, "")) std::abort();
  std::string out2;
  json::AppendAny(out2, b, size % 3 == 0);
  if (out != out2) std::abort();
  return 0;
}
