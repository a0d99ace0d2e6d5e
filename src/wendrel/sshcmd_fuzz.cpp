// Fuzzes the parsers of remote and payload input of an SSH run: marker lines
// of the remote standard output and pinned host keys.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wendrel/sshcmd.h"
#include "wendrel/sshkeys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wendrel::wendrel;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::string marker = "__PLV_EXIT_0123456789abcdef";
  auto code = sentinelCode(in, marker);
  if (code && in.substr(0, marker.size()) != marker) __builtin_trap();
  if (auto key = parseHostKey(in); key.ok()) {
    // A key that parsed prints as a text that parses to the same key.
    auto again = parseHostKey(marshalHostKey(*key));
    if (!again.ok() || again->wire != key->wire || again->type != key->type) __builtin_trap();
    if (hostKeyAlgorithmsFor(*key).empty()) __builtin_trap();
  }
  (void)shellQuote(in);
  (void)validEnvName(in);
  return 0;
}
