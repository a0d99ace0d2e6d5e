// The redactor: the destination's secret values, in the forms they can take
// in a collector's answer or a transport error, replaced by "[redacted]" in
// every text built from them. Built once per sender (its forms derived on
// first use) and read-only afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "logexport/sender.h"

namespace wendrel::logexport {

inline constexpr std::string_view kRedacted = "[redacted]";

class redactor {
 public:
  // Trims `text`; keeps it when it is 6 bytes or longer and not held yet.
  void add(std::string_view text);
  // Trims `text`; when it is 6 bytes or longer, adds it and every form in
  // which it can be echoed back (base::SecretForms).
  void addForms(std::string_view text);
  // As addForms for each of `texts`, done the first time the values are
  // needed: deriving every form of thousands of secrets takes a noticeable
  // while, and a delivery that succeeds never needs them.
  void addFormsLater(std::vector<std::string> texts);
  // Orders the list longest first, ties in byte order, so that a value that
  // holds another is replaced whole.
  void finish();

  // `text` with every occurrence of each value, in list order, replaced.
  std::string redact(std::string_view text) const;

  // The values, in order. Safe from several threads at once; copies of a
  // redactor share them.
  const std::vector<std::string>& values() const;

 private:
  struct State {
    std::vector<std::string> values;
    std::unordered_set<std::string> held;  // values, for the duplicate check
    std::vector<std::string> later;        // texts of addFormsLater
    std::once_flag once;
  };
  State& st() const;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// The texts a destination's secrets travel as: every secret value, its
// standard base64 form and, when the trimmed "username" setting is not
// empty, the base64 of "username:secret" (Basic authentication). Setting
// names play no part. The run log of a delivery masks these too.
std::vector<std::string> secretTexts(const Settings& values, const Settings& secrets);

// The redactor of a destination: each of secretTexts in every form in which
// a collector can echo it back (JSON-escaped, percent-encoded, as HTML).
redactor newRedactor(std::string_view type, const Settings& values, const Settings& secrets);

// Replaces every occurrence of each of `values`, in order, by "[redacted]".
std::string redactWith(std::string_view text, const std::vector<std::string>& values);

}  // namespace wendrel::logexport
