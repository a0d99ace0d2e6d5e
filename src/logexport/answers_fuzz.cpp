// Feeds arbitrary bytes, as the answer body of a 2xx status, through the
// answer checks of the Elasticsearch, Splunk and OTLP sinks: nothing may
// crash, every failure is worded for the tenant (a tenantError or a
// PartialDelivery), and the destination's secret never shows in it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "logexport/elasticsearch.h"
#include "logexport/otlp.h"
#include "logexport/sender.h"
#include "logexport/splunk.h"

namespace logexport = wendrel::logexport;

namespace {

constexpr std::string_view kSecret = "fuzz-secret-value";

void check(const wendrel::base::Error& err) {
  if (!err) return;
  if (!logexport::asTenantError(err) && !wendrel::base::As<logexport::PartialDelivery>(err)) std::abort();
  if (err.message().find(kSecret) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> values = {std::string(kSecret)};
  const size_t sent = size % 7;
  check(logexport::checkBulkResponse(200, body, sent, values));
  check(logexport::checkHECResponse(body, values));
  check(logexport::checkOTLPPartialSuccess(body, sent, values));
  return 0;
}
