// The answer writer that HTTP handlers of the local listener write through:
// headers, a status, then the body. A writer may wrap another (Unwrap) and
// may carry its request's diagnostics (Diag); the answer helpers of this
// package search the chain for them.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "httpclient/httpclient.h"
#include "logging/diag.h"

namespace wendrel::httpx {

class AnswerWriter {
 public:
  virtual ~AnswerWriter() = default;
  // The answer's headers; changes after WriteHeader have no effect.
  virtual httpclient::Headers& Header() = 0;
  // Sends the status line and the headers (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Appends to the body, sending the status 200 first when none was sent.
  virtual base::Error Write(std::string_view data) = 0;
  // Sends what has been written so far to the caller at once; false when
  // this writer cannot flush.
  virtual bool Flush() { return false; }
  // The writer this one wraps, or nullptr.
  virtual AnswerWriter* Unwrap() { return nullptr; }
  // The request's diagnostics carried by this writer, or nullptr.
  virtual std::shared_ptr<logging::Diag> Diag() { return nullptr; }
};

}  // namespace wendrel::httpx
