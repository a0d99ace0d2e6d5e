/*
 * Builds error nodes and searches their chains; a node is filled in before it is shared as const,
 * so readers need no lock.
 */
#include "base/error.h"

namespace wendrel::base {

const std::string& Error::message() const {
  // The result is a reference, so the nil error needs a string that outlives the call.
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

Error Error::Unwrap() const { return rep_ ? rep_->cause : Error(); }

Error Error::Make(std::string text, Error cause) {
  Error e;
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->cause = std::move(cause);
  e.rep_ = std::move(rep);
  return e;
}

const void* Error::payload(std::type_index t) const {
  if (!rep_ || !rep_->payload || rep_->type != t) return nullptr;
  return rep_->payload.get();
}

Error New(std::string text) { return Error::Make(std::move(text)); }

Error Wrap(Error cause, std::string text) { return Error::Make(std::move(text), std::move(cause)); }

bool Is(const Error& err, const Error& target) {
  // Handled apart because the loop stops at nil and would never match it.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap())
    if (e == target) return true;
  return false;
}

}  // namespace wendrel::base
