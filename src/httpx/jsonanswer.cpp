/*
 * Sends JSON answers in a fixed order: content type, status, then the encoded body. Both overloads
 * meet in the callback form; the one for an owned value first looks for numbers JSON cannot
 * express.
 */
#include "httpx/jsonanswer.h"

#include <cmath>
#include <vector>

#include "logging/log.h"

namespace wendrel::httpx {

void WriteJSON(AnswerWriter& w, int status, const JSONValue& value) {
  httpclient::SetHeader(w.Header(), "Content-Type", std::string(kJSONContentType));
  // Goes out before encoding, so a value that fails to encode still answers with this status.
  w.WriteHeader(status);
  if (!value) return;
  // Encoding into a string first means a failure half way through sends none of the partial text.
  std::string out;
  base::json::Writer jw(out);
  if (base::Error err = value(jw)) {
    logging::Default().Log(base::Context::Background(), logging::kError, "failed to encode json response",
                           {{"error", err}, logging::SentrySkip()});
    return;
  }
  out += '\n';
  (void)w.Write(out);
}

namespace {

// The first number of `a` that JSON cannot hold, searched without recursion.
base::Error unsupportedNumber(const base::json::Any& a) {
  // Holds pointers into `a`, which must not change during the walk; the explicit stack keeps deep
  // nesting off the call stack.
  std::vector<const base::json::Any*> todo{&a};
  while (!todo.empty()) {
    const base::json::Any* v = todo.back();
    todo.pop_back();
    switch (v->kind()) {
      case base::json::Kind::Number:
        if (!std::isfinite(v->number()))
          return base::Errorf("json: unsupported value: {}", std::isnan(v->number()) ? "NaN"
                                                             : v->number() > 0    ? "+Inf"
                                                                                  : "-Inf");
        break;
      case base::json::Kind::Array:
        for (const auto& i : v->items()) todo.push_back(&i);
        break;
      case base::json::Kind::Object:
        for (const auto& [k, m] : v->members()) todo.push_back(&m);
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace

void WriteJSON(AnswerWriter& w, int status, const base::json::Any& value) {
  WriteJSON(w, status, [&value](base::json::Writer& jw) -> base::Error {
    // Checked before anything is written, so NaN or an infinity takes the callback's error path
    // and gets logged.
    if (base::Error err = unsupportedNumber(value)) return err;
    jw.AnyValue(value);
    return {};
  });
}

}  // namespace wendrel::httpx
