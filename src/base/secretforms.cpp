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

// A path segment with only what would end it escaped ("/", "?", "#") and
// blanks, as a client that builds a URL by hand writes it.
std::string minimalPathEscape(std::string_view s) {
  auto special = [](char c) { return c == '/' || c == '?' || c == '#' || c == ' '; };
  size_t n = std::count_if(s.begin(), s.end(), special);
  if (n == 0) return std::string(s);
  std::string out(s.size() + 2 * n, '\0');
  char* w = out.data();
  for (char c : s) {
    if (!special(c)) {
      *w++ = c;
      continue;
    }
    const char* hex = c == '/' ? "2F" : c == '?' ? "3F" : c == '#' ? "23" : "20";
    *w++ = '%';
    *w++ = hex[0];
    *w++ = hex[1];
  }
  return out;
}

// `s` and its JSON and HTML forms.
void addEscaped(std::vector<std::string>& out, std::string_view s) {
  addForm(out, std::string(s));
  bool json = false, slash = false, html = false;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') json = true;
    if (c == '/') slash = true;
    if (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') html = true;
  }
  if (html) {
    addForm(out, htmlEscape(s, "&#34;", "&#39;"));
    addForm(out, htmlEscape(s, "&quot;", "&#x27;"));
  }
  if (json) {
    for (bool escape_html : {true, false}) {
      std::string j = jsonBody(s, escape_html);
      if (slash) addForm(out, replaceAll(j, '/', "\\/"));
      addForm(out, std::move(j));
    }
  } else if (slash) {
    addForm(out, replaceAll(s, '/', "\\/"));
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
  // Each percent-encoded form (once), then the path forms encoded once more:
  // a collector that echoes a request's target percent-encodes the path
  // the client already escaped.
  std::vector<std::string> done{std::string(secret)};
  auto percentForms = [&](std::string_view s) {
    for (std::string f : {QueryEscape(s), PathEscape(s), PercentEncode(s, IsURLUnreserved), minimalPathEscape(s)}) {
      if (std::find(done.begin(), done.end(), f) != done.end()) continue;
      done.push_back(f);
      addEscaped(out, f);
    }
  };
  percentForms(secret);
  const std::string path = PathEscape(secret), minimal = minimalPathEscape(secret);
  if (path != secret) percentForms(path);
  if (minimal != secret && minimal != path) percentForms(minimal);
  return out;
}

}  // namespace wendrel::base
