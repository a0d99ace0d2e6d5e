// Feeds arbitrary bytes to the parsers of outside input in this package: a
// service-account key file (tenant input) and an AWS error answer (a
// service's or a stand-in's body). Nothing may crash; a refused key's error
// text is one of the fixed sentences and never holds input bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/awsjson.h"
#include "cloud/googletoken.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto key = wendrel::cloud::ParseServiceAccountKey(in);
  if (!key && !wendrel::base::As<wendrel::cloud::GoogleKeyError>(key.error())) std::abort();

  wendrel::httpclient::Response resp;
  resp.status = 400;
  resp.body = std::string(in);
  auto e = wendrel::cloud::DecodeAWSError(resp);
  if (e.status != 400) std::abort();
  return 0;
}
