#include "logexport/redact.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/base64.h"
#include "base/secretforms.h"
#include "runlog/matcher.h"
#include "base/strings.h"

namespace wendrel::logexport {

namespace {

// Longest first, ties in byte order.
void sortValues(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a < b;
  });
}

}  // namespace

redactor::State& redactor::st() const {
  State& s = *st_;
  std::call_once(s.once, [&s] {
    std::vector<std::string> later = std::move(s.later);
    if (later.empty()) return;
    for (const std::string& t : later) {
      std::string_view v = base::TrimSpace(t);
      if (v.size() < 6) continue;
      for (std::string& f : base::SecretForms(v))
        if (s.held.insert(f).second) s.values.push_back(std::move(f));
    }
    sortValues(s.values);
  });
  return s;
}

void redactor::add(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.size() < 6) return;
  if (!st_->held.emplace(text).second) return;
  st_->values.emplace_back(text);
}

void redactor::addForms(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.size() < 6) return;
  for (const std::string& f : base::SecretForms(text)) add(f);
}

void redactor::addFormsLater(std::vector<std::string> texts) { st_->later = std::move(texts); }

void redactor::finish() { sortValues(st_->values); }

const std::vector<std::string>& redactor::values() const { return st().values; }

std::string redactor::redact(std::string_view text) const { return redactWith(text, values()); }

namespace {

// Ordered passes: each value, in list order, replaced wherever it occurs in
// the text as the earlier passes left it.
std::string redactInPasses(std::string_view text, const std::vector<std::string>& values) {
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

// True when a value could match across or inside an inserted "[redacted]":
// only then do the ordered passes differ from taking each value's
// occurrences in the original text.
bool canMatchReplacement(const std::vector<std::string>& values) {
  for (const std::string& v : values)
    if (v.find_first_of("[]") != std::string::npos || kRedacted.find(v) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string redactWith(std::string_view text, const std::vector<std::string>& values) {
  // Few values or a short text: one search per value is cheapest. Many
  // values over a long answer (a destination with thousands of secrets and
  // a megabyte of error body) would take seconds that way; one pass of a
  // matcher over the text finds every value's occurrences at once.
  if (values.size() * text.size() <= (size_t{64} << 20) || canMatchReplacement(values))
    return redactInPasses(text, values);
  std::vector<std::string_view> pats;
  std::vector<uint32_t> index;  // pats[i] is values[index[i]]
  for (uint32_t i = 0; i < values.size(); ++i)
    if (!values[i].empty()) pats.emplace_back(values[i]), index.push_back(i);
  runlog::Matcher m(pats);
  std::vector<runlog::Matcher::Hit> hits;
  m.Find(text, hits, std::numeric_limits<size_t>::max());
  // Each value in list order takes its occurrences left to right that
  // overlap none taken before, as the ordered passes would.
  std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
    return a.pattern != b.pattern ? a.pattern < b.pattern : a.start < b.start;
  });
  std::vector<bool> taken(text.size(), false);
  std::vector<std::pair<size_t, size_t>> spans;  // start, length
  for (const auto& h : hits) {
    const size_t len = pats[h.pattern].size();
    if (std::any_of(taken.begin() + h.start, taken.begin() + h.start + len, [](bool b) { return b; })) continue;
    std::fill(taken.begin() + h.start, taken.begin() + h.start + len, true);
    spans.emplace_back(h.start, len);
  }
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (const auto& [start, len] : spans) {
    out.append(text, pos, start - pos);
    out.append(kRedacted);
    pos = start + len;
  }
  out.append(text, pos);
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
  r.addFormsLater(secretTexts(values, secrets));
  return r;
}

}  // namespace wendrel::logexport
