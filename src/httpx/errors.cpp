/*
 * Builds the JSON error body for a status, code and message and sends it through WriteJSON. Only a
 * 500 with diagnostics somewhere in the writer chain departs from the plain body: it is masked, or
 * becomes a 400 when the text was refused.
 */
#include "httpx/errors.h"

#include "httpx/jsonanswer.h"

namespace wendrel::httpx {

// The outermost diagnostics win; a null `w` gives nullptr.
std::shared_ptr<logging::Diag> diagOf(AnswerWriter* w) {
  while (w != nullptr) {
    if (auto d = w->Diag()) return d;
    w = w->Unwrap();
  }
  return nullptr;
}

// Reads the header of `w` itself, not of the writers it wraps.
std::map<std::string, std::string> internalBody(AnswerWriter& w) {
  return {{"error", std::string(kInternalMessage)},
          {"message", std::string(kInternalMessage)},
          {"code", "internal_error"},
          {"requestId", httpclient::GetHeader(w.Header(), "X-Request-Id")}};
}

namespace {

void writeBody(AnswerWriter& w, int status, const std::map<std::string, std::string>& body) {
  // Capturing by reference holds because WriteJSON runs the callback before it returns.
  WriteJSON(w, status, [&body](base::json::Writer& jw) -> base::Error {
    jw.StringMap(body);
    return {};
  });
}

}  // namespace

void writeError(AnswerWriter& w, int status, const std::string& code, const std::string& message) {
  if (status == 500) {
    if (auto d = diagOf(&w)) {
      if (!d->AnswerTextRefused()) {
        // The real message is kept here, since the body sent next no longer contains it.
        d->SetInternalMessage(message);
        return writeBody(w, 500, internalBody(w));
      }
      std::string refused(kTextRefusedMessage);
      return writeBody(w, 400, {{"error", refused}, {"message", refused}});
    }
  }
  std::map<std::string, std::string> body{{"error", message}, {"message", message}};
  if (!code.empty()) body["code"] = code;
  writeBody(w, status, body);
}

void WriteError(AnswerWriter& w, int status, const std::string& message) { writeError(w, status, "", message); }

}  // namespace wendrel::httpx
