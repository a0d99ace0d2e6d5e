// JSON answers: WriteJSON sets the JSON content type, writes the status and
// then the value in compact form with one trailing newline (map keys in byte
// order, "<", ">" and "&" escaped as \u003c, \u003e and \u0026).
#pragma once

#include <functional>

#include "base/json.h"
#include "httpx/answer.h"

namespace wendrel::httpx {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// Writes one value into the writer, or reports why it cannot be encoded.
using JSONValue = std::function<base::Error(base::json::Writer&)>;

// Answers `status` with `value` as JSON; an empty `value` gives no body. An
// encoding failure leaves the body empty and is logged at error level
// ("failed to encode json response", kept out of the error tracker).
void WriteJSON(AnswerWriter& w, int status, const JSONValue& value);
// The same for an owned JSON value; a non-finite number cannot be encoded.
void WriteJSON(AnswerWriter& w, int status, const base::json::Any& value);

}  // namespace wendrel::httpx
