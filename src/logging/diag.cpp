/*
 * Sorts what a request logs into text the database refused and other failures, and keeps the first
 * error, message and internal text behind one mutex. A record passes noteRecord first; its answer
 * decides whether the record is lowered, and one that stays at error level may then go to
 * setError. When the request is answered, AnswerTextRefused weighs the two outcomes together.
 * Finish stops setError and noteRecord, while the read-outs and AnswerTextRefused go on working.
 */
#include "logging/diag.h"

namespace wendrel::logging {

base::Error RequestText(base::Error cause) {
  // Taken out before the call below, where cause is moved from and the order in which arguments
  // are evaluated is unspecified.
  std::string text = cause.message();
  return base::Typed(requestText{}, std::move(text), std::move(cause));
}

bool IsUnstorableText(const base::Error& err) {
  const SQLStateError* db = base::As<SQLStateError>(err);
  if (db == nullptr) return false;
  const std::string& code = db->SQLState();
  if (code == "22021" || code == "22P05") return true;
  if (code.size() >= 2 && code.compare(0, 2, "22") == 0) return base::As<requestText>(err) != nullptr;
  return false;
}

bool Diag::setError(const base::Error& err, const std::string& msg) {
  std::lock_guard<std::mutex> l(mu_);
  if (finished_) return false;
  if (!err_) {
    err_ = err;
    logMsg_ = msg;
  }
  return true;
}

void Diag::SetInternalMessage(const std::string& msg) {
  std::lock_guard<std::mutex> l(mu_);
  if (internal_.empty()) internal_ = msg;
}

namespace {

// Whether any attribute, under any key, holds an error.
bool carriesError(const std::vector<leafAttr>& leaves) {
  for (const auto& leaf : leaves)
    if (leaf.val.kind() == Value::Kind::Error && leaf.val.AsError()) return true;
  return false;
}

}  // namespace

bool Diag::noteRecord(Level level, const std::string& msg, const std::vector<leafAttr>& leaves) {
  // Classified before the lock: the error search and the scan run unlocked.
  base::Error err = recordError(leaves);
  // A record marked sentry.skip yields no error here, so at error level it counts as another
  // failure, not as refused text.
  bool refused = level >= kError && err && IsUnstorableText(err);
  if (!refused && level < kError && !carriesError(leaves)) return false;
  std::lock_guard<std::mutex> l(mu_);
  if (finished_) return false;
  // A runner's refused text falls through and counts as an ordinary failure.
  if (refused && runner_.empty()) {
    if (!refusedErr_) {
      refusedErr_ = err;
      refusedMsg_ = msg;
    }
    return true;
  }
  otherFailure_ = true;
  return false;
}

bool Diag::AnswerTextRefused() {
  std::lock_guard<std::mutex> l(mu_);
  // otherFailure_ is never cleared, so the outcome is the same whether the other failure came
  // before or after the refusal.
  if (refusedErr_ && !otherFailure_) {
    converted_ = true;
    return true;
  }
  return false;
}

void Diag::Finish() {
  std::lock_guard<std::mutex> l(mu_);
  finished_ = true;
}

void Diag::SetRunner(std::string runner) {
  std::lock_guard<std::mutex> l(mu_);
  runner_ = std::move(runner);
}

base::Error Diag::Err() const {
  std::lock_guard<std::mutex> l(mu_);
  return err_;
}
std::string Diag::LogMessage() const {
  std::lock_guard<std::mutex> l(mu_);
  return logMsg_;
}
std::string Diag::InternalMessage() const {
  std::lock_guard<std::mutex> l(mu_);
  return internal_;
}
base::Error Diag::RefusedErr() const {
  std::lock_guard<std::mutex> l(mu_);
  return refusedErr_;
}
std::string Diag::RefusedMessage() const {
  std::lock_guard<std::mutex> l(mu_);
  return refusedMsg_;
}
bool Diag::OtherFailure() const {
  std::lock_guard<std::mutex> l(mu_);
  return otherFailure_;
}
bool Diag::Converted() const {
  std::lock_guard<std::mutex> l(mu_);
  return converted_;
}

base::Context WithDiag(const base::Context& parent, std::shared_ptr<Diag> d) {
  return base::WithValue(parent, kDiagKey, std::move(d));
}

std::shared_ptr<Diag> DiagFrom(const base::Context& ctx) {
  const std::shared_ptr<Diag>* p = ctx.Value(kDiagKey);
  return p != nullptr ? *p : nullptr;
}

}  // namespace wendrel::logging
