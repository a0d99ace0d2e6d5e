#include "logexport/redact.h"

#include <algorithm>

#include "base/base64.h"
#include "base/secretforms.h"
#include "base/strings.h"

namespace wendrel::logexport {

void redactor::add(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.size() < 6) return;
  if (!held_.emplace(text).second) return;
  values_.emplace_back(text);
}

void redactor::addForms(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.size() < 6) return;
  for (const std::string& f : base::SecretForms(text)) add(f);
}

void redactor::finish() {
  std::sort(values_.begin(), values_.end(), [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a < b;
  });
}

std::string redactor::redact(std::string_view text) const { return redactWith(text, values_); }

std::string redactWith(std::string_view text, const std::vector<std::string>& values) {
  std::string out(text);
  for (const std::string& v : values) {
    if (v.empty()) continue;
    std::string next;
    size_t from = 0;
    for (size_t at; (at = out.find(v, from)) != std::string::npos; from = at + v.size()) {
      next.append(out, from, at - from);
      next.append(kRedacted);
    }
    if (from == 0) continue;
    next.append(out, from);
    out = std::move(next);
  }
  return out;
}

std::vector<std::string> secretTexts(const Settings& values, const Settings& secrets) {
  std::vector<std::string> out;
  out.reserve(secrets.size() * 3);
  const std::string user = setting(values, "username");
  for (const auto& [name, value] : secrets) {
    out.push_back(value);
    out.push_back(base::Base64Encode(value));
    if (!user.empty()) out.push_back(base::Base64Encode(user + ":" + value));
  }
  return out;
}

redactor newRedactor(std::string_view, const Settings& values, const Settings& secrets) {
  redactor r;
  for (const std::string& t : secretTexts(values, secrets)) r.addForms(t);
  r.finish();
  return r;
}

}  // namespace wendrel::logexport
