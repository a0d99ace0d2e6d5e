#include "logexport/redact.h"

#include <openssl/evp.h>

#include <algorithm>

#include "logexport/whitespace.h"

namespace wendrel::logexport {

void redactor::add(std::string_view text) {
  text = trimSpace(text);
  if (text.size() < 6) return;
  if (std::find(values_.begin(), values_.end(), text) != values_.end()) return;
  values_.emplace_back(text);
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

std::string base64Std(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

redactor newRedactor(std::string_view, const Settings& values, const Settings& secrets) {
  redactor r;
  const std::string user = setting(values, "username");
  for (const auto& [name, value] : secrets) {
    r.add(value);
    r.add(base64Std(value));
    if (!user.empty()) r.add(base64Std(user + ":" + value));
  }
  r.finish();
  return r;
}

}  // namespace wendrel::logexport
