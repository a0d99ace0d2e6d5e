// JSON error answers: {"error": msg, "message": msg[, "code": code]}. A 500
// answer of a request that carries diagnostics is masked: the caller sees a
// generic text and the request id, the diagnostics keep the real message;
// when the only failure was text the database refused, it becomes a 400
// that tells the caller why.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "httpx/answer.h"

namespace wendrel::httpx {

inline constexpr std::string_view kInternalMessage = "Something went wrong on our side.";
inline constexpr std::string_view kTextRefusedMessage =
    "the request holds text the database can't store, such as a NUL character";

// The error answer with no code.
void WriteError(AnswerWriter& w, int status, const std::string& message);
// The error answer; `code` is left out of the body when empty.
void writeError(AnswerWriter& w, int status, const std::string& code, const std::string& message);
// The request's diagnostics, searched down the chain of wrapped writers.
std::shared_ptr<logging::Diag> diagOf(AnswerWriter* w);
// The masked 500 body; `requestId` is the answer's own X-Request-Id header.
std::map<std::string, std::string> internalBody(AnswerWriter& w);

}  // namespace wendrel::httpx
