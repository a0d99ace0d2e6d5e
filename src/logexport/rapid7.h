// Destination type "rapid7": the Rapid7 log intake of one region. A batch
// is posted, whatever its size, as one request of newline-delimited JSON
// (never compressed) to https://<region>.webhook.logs.insight.rapid7.com
// /v1/noformat/<log token>; any 2xx answer means delivered.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logexport/sender.h"

namespace wendrel::logexport {

// Reads "region" (one of us, us2, us3, eu, ca, au, ap) and the secret
// "log_token" (both required).
base::Result<std::unique_ptr<Sender>> newRapid7Sender(std::string_view type, const Settings& values,
                                                      const Settings& secrets, const Options& opts);

// Escapes "/", "?", "#" and " " for a path segment, in one pass; every
// other character, "%" included, stays as it is.
std::string pathEscape(std::string_view s);

}  // namespace wendrel::logexport
