#include "base/secretforms.h"

#include <algorithm>

#include "base/json_write.h"
#include "base/strings.h"
#include "base/url.h"

namespace wendrel::base {

namespace {

void addForm(std::vector<std::string>& out, std::string form) {
  if (form.empty() || std::find(out.begin(), out.end(), form) != out.end()) return;
  out.push_back(std::move(form));
}

std::string replaceAll(std::string_view s, char c, std::string_view with) {
  std::string out;
  out.reserve(s.size());
  for (char x : s) {
    if (x == c) {
      out.append(with);
    } else {
      out.push_back(x);
    }
  }
  return out;
}

// The body of a JSON string literal of `s`.
std::string jsonBody(std::string_view s, bool escape_html) {
  std::string q;
  json::AppendString(q, s, escape_html);
  return q.substr(1, q.size() - 2);
}

std::string htmlEscape(std::string_view s, std::string_view dquote, std::string_view squote) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += dquote; break;
      case '\'': out += squote; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// `s` and its JSON and HTML forms.
void addEscaped(std::vector<std::string>& out, std::string_view s) {
  addForm(out, std::string(s));
  const bool json = std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b >= 0x80 || c == '"' || c == '\\' || c == '/' || c == '<' || c == '>' || c == '&';
  });
  if (s.find_first_of("&<>\"'") != std::string_view::npos) {
    addForm(out, htmlEscape(s, "&#34;", "&#39;"));
    addForm(out, htmlEscape(s, "&quot;", "&#x27;"));
  }
  if (!json) return;
  for (bool html : {true, false}) {
    std::string j = jsonBody(s, html);
    std::string slashed = replaceAll(j, '/', "\\/");
    addForm(out, std::move(j));
    addForm(out, std::move(slashed));
  }
}

}  // namespace

std::vector<std::string> SecretForms(std::string_view secret) {
  std::vector<std::string> out;
  if (secret.empty()) return out;
  // Unreserved bytes are written as they are by every encoding here.
  if (std::all_of(secret.begin(), secret.end(), [](char c) { return IsURLUnreserved(static_cast<unsigned char>(c)); })) {
    out.emplace_back(secret);
    return out;
  }
  addEscaped(out, secret);
  addEscaped(out, QueryEscape(secret));
  addEscaped(out, PathEscape(secret));
  addEscaped(out, PercentEncode(secret, IsURLUnreserved));
  return out;
}

}  // namespace wendrel::base
