// Destination type "otlp_http": a batch is one OTLP/HTTP logs request in
// the JSON encoding, with one resource (the service name) and one scope
// holding one log record per event. The collector's partial-success answer
// becomes a PartialDelivery: the only sink whose answer can report some
// records rejected and the rest delivered.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "logexport/event.h"
#include "logexport/sender.h"

namespace wendrel::logexport {

// Reads "endpoint" (required), "headers", "service_name" and the secret
// "auth_header" (the whole Authorization value).
base::Result<std::unique_ptr<Sender>> newOTLPSender(std::string_view type, const Settings& values,
                                                    const Settings& secrets, const Options& opts);

// An attribute value in one of the OTLP forms. The fourth, "intValue", is
// never made: every number of a payload is decoded as a float64 and sent as
// "doubleValue".
struct otlpAny {
  enum class Kind { String, Bool, Double };
  Kind kind = Kind::String;
  std::string text;  // String
  bool boolean = false;
  double number = 0;  // Double
};

struct otlpKV {
  std::string key;
  otlpAny value;
};

// The request body, written as Go's encoder writes it.
base::Result<std::string> formatOTLP(std::span<const Event> events, std::string_view serviceName);

// The event's time as decimal Unix nanoseconds; "0" for the zero time.
std::string otlpTimestamp(const Event& e);

// "plv.event.id", "plv.stream" and "plv.tenant" as texts, then every event
// attribute that is not null, the whole list sorted by key.
std::vector<otlpKV> otlpAttributes(const Event& e);

// A JSON value as an attribute: texts, booleans and numbers as such, lists
// and objects as their default text form (goText). Not for null.
otlpAny otlpValue(const base::json::Any& v);

// The default text form of a value as Go's fmt writes it with %v: "[a b]",
// "map[k:v]", "<nil>", true, numbers in the shortest form (1e+06).
std::string goText(const base::json::Any& v);

// A float64 as Go's %v writes it: the shortest decimal that reads back the
// same, in exponent form ("1e+06", "1.5e-05") when the exponent is below -4
// or 6 or more.
std::string goFloat(double d);

// Checks a 2xx answer for a partial success; `sent` events were sent.
base::Error checkOTLPPartialSuccess(std::string_view body, size_t sent, const std::vector<std::string>& redactValues);

}  // namespace wendrel::logexport
