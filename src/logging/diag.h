// Per-request diagnostics: the record a request handler may attach to its
// request's context so that the process logger hands it the request's
// warning-and-above records and the error answer consults it before a 500.
//
// Through it the request keeps its first reported error (instead of sending
// each to the error tracker at once), recognises a database refusal of text
// that came with the request (written at debug level, and answered 400 when
// nothing else failed), and keeps the internal message of a masked 500.
//
// No handler of this runner attaches one today; the hooks are the contract
// for a handler that does. Every member is guarded by the record's mutex, so
// several tasks serving one request may log with its context at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/log.h"

namespace wendrel::logging {

// The payload of a database error: its five-character SQLSTATE code. A
// database client attaches it (base::Typed) to the errors it reports, so
// they are recognised wherever they are wrapped.
struct SQLStateError {
  std::string code;
  const std::string& SQLState() const { return code; }
};

// Marks an error whose cause is text that came from the request. Its text is
// the wrapped error's text; unwrapping gives the wrapped error.
struct requestText {};
base::Error RequestText(base::Error cause);

// Whether `err` is a database refusal of the request's text: the first
// SQLSTATE in its chain is "22021" or "22P05", or is another data exception
// ("22...") of a chain that also holds a requestText.
bool IsUnstorableText(const base::Error& err);

class Diag {
 public:
  Diag() = default;
  Diag(const Diag&) = delete;
  Diag& operator=(const Diag&) = delete;

  // Keeps the first error of the request with its record's message. True
  // (the error is absorbed) unless the diagnostics are finished.
  bool setError(const base::Error& err, const std::string& msg);
  // Keeps the first non-empty internal message of a masked 500 answer.
  void SetInternalMessage(const std::string& msg);
  // Classifies one record of warn level or above; true when it is refused
  // text to be written at debug level.
  bool noteRecord(Level level, const std::string& msg, const std::vector<leafAttr>& leaves);
  // True (and marks the answer converted) when a refused text was noted and
  // nothing else failed.
  bool AnswerTextRefused();

  // Closes the diagnostics: setError and noteRecord change nothing after.
  void Finish();
  // Sets the request's runner identity (non-empty for a runner's request).
  void SetRunner(std::string runner);

  // Read-outs of the kept state.
  base::Error Err() const;
  std::string LogMessage() const;
  std::string InternalMessage() const;
  base::Error RefusedErr() const;
  std::string RefusedMessage() const;
  bool OtherFailure() const;
  bool Converted() const;

 private:
  mutable std::mutex mu_;
  base::Error err_;
  std::string logMsg_;
  std::string internal_;
  bool finished_ = false;
  std::string runner_;
  base::Error refusedErr_;
  std::string refusedMsg_;
  bool otherFailure_ = false;
  bool converted_ = false;
};

// The key under which a request's context carries its Diag (private to
// this package; use WithDiag and DiagFrom).
inline const base::ContextKey<std::shared_ptr<Diag>> kDiagKey{"logging.diag"};

// The context with `d` attached.
base::Context WithDiag(const base::Context& parent, std::shared_ptr<Diag> d);
// The request's Diag, or nullptr (also for a null value under the key).
std::shared_ptr<Diag> DiagFrom(const base::Context& ctx);

}  // namespace wendrel::logging
