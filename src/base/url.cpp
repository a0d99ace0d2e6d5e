#include "base/url.h"

#include <fmt/format.h>

#include "base/hex.h"
#include "base/strings.h"

namespace wendrel::base {

namespace {

// The escaping contexts of Go's net/url.
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

constexpr std::string_view kRedactedPassword = "xxxxx";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return HexDigit(c) >= 0; }
uint8_t unhex(char c) { return static_cast<uint8_t>(HexDigit(c)); }

// Go's shouldEscape: whether byte c must be escaped in the given context.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

Error escapeError(std::string_view s) { return New(fmt::format("invalid URL escape {}", Quote(s))); }

// Go's unescape: checks every escape (and, for hosts, every byte) and decodes.
Result<std::string> unescape(std::string_view s, Mode mode) {
  size_t n = 0;
  bool hasPlus = false;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      ++n;
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return escapeError(s.substr(i, 3));
      // A host may escape only non-ASCII bytes, and "%25" (an IPv6 zone's "%").
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return escapeError(s.substr(i, 3));
      if (mode == Mode::Zone) {
        const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Mode::Host)) return escapeError(s.substr(i, 3));
      }
      i += 3;
      continue;
    }
    if (c == '+') {
      hasPlus = mode == Mode::QueryComponent;
    } else if ((mode == Mode::Host || mode == Mode::Zone) && static_cast<unsigned char>(c) < 0x80 &&
               shouldEscape(static_cast<unsigned char>(c), mode)) {
      return New(fmt::format("invalid character {} in host name", Quote(s.substr(i, 1))));
    }
    ++i;
  }
  if (n == 0 && !hasPlus) return std::string(s);
  std::string out;
  out.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::QueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Go's escape: %XX (upper-case) for every byte the context must escape.
std::string escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  // Sized in a first pass, then written in place.
  size_t extra = 0;
  for (unsigned char c : s)
    if (shouldEscape(c, mode) && !(c == ' ' && mode == Mode::QueryComponent)) extra += 2;
  std::string out(s.size() + extra, '\0');
  char* w = out.data();
  for (unsigned char c : s) {
    if (!shouldEscape(c, mode)) {
      *w++ = static_cast<char>(c);
    } else if (c == ' ' && mode == Mode::QueryComponent) {
      *w++ = '+';
    } else {
      *w++ = '%';
      *w++ = kUpperHex[c >> 4];
      *w++ = kUpperHex[c & 15];
    }
  }
  return out;
}

// Go's validEncoded: whether s is an acceptable escaped form in the context.
bool validEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;  // bytes of non-ASCII runes included, as Go reads them
    }
  }
  return true;
}

// Go's getScheme: the scheme before the first ":" when it is well formed.
Error getScheme(std::string_view raw, std::string_view& scheme, std::string_view& rest) {
  scheme = {};
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return New("missing protocol scheme");
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    return {};
  }
  return {};
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // An IP literal (RFC 3986, with RFC 6874's "%25" zone).
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return New("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return New(fmt::format("invalid port {} after host", Quote(colonPort)));
    if (size_t zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::Host);
      if (!h1.ok()) return h1;
      auto h2 = unescape(host.substr(zone, close - zone), Mode::Zone);
      if (!h2.ok()) return h2;
      auto h3 = unescape(host.substr(close), Mode::Host);
      if (!h3.ok()) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return New(fmt::format("invalid port {} after host", Quote(colonPort)));
  }
  return unescape(host, Mode::Host);
}

// The user information; a password's escape error never quotes the password.
Result<Userinfo> parseUserinfo(std::string_view userinfo) {
  const Error invalid = New("net/url: invalid userinfo");
  if (!validUserinfo(userinfo)) return invalid;
  Userinfo u;
  const size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Mode::UserPassword);
  if (!name.ok()) return name.error();
  u.Username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Mode::UserPassword);
    if (!pass.ok()) return invalid;
    u.Password = std::move(*pass);
    u.PasswordSet = true;
  }
  return u;
}

// Go's parse(rawURL, viaRequest=false), without the fragment.
Error parseNoFragment(std::string_view raw, URL& url) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7F) return New("net/url: invalid control character in URL");
  if (raw == "*") {
    url.Path = "*";
    return {};
  }
  std::string_view scheme, rest;
  if (Error e = getScheme(raw, scheme, rest)) return e;
  url.Scheme = AsciiLower(scheme);

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.Scheme.empty()) {
      url.Opaque = std::string(rest);  // a rootless path is opaque (RFC 3986)
      return {};
    }
    // A relative reference whose first segment holds ":" would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return New("first path segment in URL cannot contain colon");
  }

  if ((!url.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    const size_t at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host.ok()) return host.error();
    if (at != std::string_view::npos) {
      auto user = parseUserinfo(authority.substr(0, at));
      if (!user.ok()) return user.error();
      url.User = std::move(*user);
    }
    url.Host = std::move(*host);
  } else if (!url.Scheme.empty() && !rest.empty() && rest[0] == '/') {
    url.OmitHost = true;
  }

  auto path = unescape(rest, Mode::Path);
  if (!path.ok()) return path.error();
  url.Path = std::move(*path);
  if (escape(url.Path, Mode::Path) != rest) url.RawPath = std::string(rest);
  return {};
}

// Where a password could stand in a URL text: [begin, end) offsets.
// `beyondAuthority` marks a password that ends Go's authority early.
struct PasswordSpan {
  size_t begin = 0, end = 0;
  bool beyondAuthority = false;
};

std::optional<PasswordSpan> passwordSpan(std::string_view raw) {
  std::string_view scheme, rest;
  if (getScheme(raw, scheme, rest)) return std::nullopt;
  if (rest.substr(0, 2) != "//") return std::nullopt;
  const size_t base = raw.size() - rest.size() + 2;
  const std::string_view after = rest.substr(2);
  // The authority as Go splits it, when it holds the "@". Otherwise a "/",
  // "?" or "#" in the password may have ended the authority early: the user
  // information then runs to the last "@" of the text, provided its ":"
  // stands inside the authority and what follows it there is no port.
  const std::string_view authority = after.substr(0, after.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return PasswordSpan{base + colon + 1, base + at, false};
  }
  const size_t at = after.rfind('@');
  const size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos) return std::nullopt;
  // "host:8443/p?mail=a@b" is a host and its port, not a cut password.
  if (validOptionalPort(authority.substr(colon))) return std::nullopt;
  return PasswordSpan{base + colon + 1, base + at, true};
}

// `text` (a prefix of the URL text the span was found in) with the span
// replaced by the redaction mark.
std::string redactSpan(std::string_view text, const std::optional<PasswordSpan>& span,
                       std::string_view mark = kRedactedPassword) {
  if (!span || span->begin > text.size()) return std::string(text);
  std::string out(text.substr(0, span->begin));
  out += mark;
  if (span->end < text.size()) out += text.substr(span->end);
  return out;
}

// Go's url.Error text, naming the redacted URL. A password that ended the
// authority early is what failed to parse, whatever piece of it the parser
// tripped on: the error names the user information, never that piece.
Error parseError(std::string_view text, const std::optional<PasswordSpan>& span, Error cause) {
  if (span && span->beyondAuthority) cause = New("net/url: invalid userinfo");
  return Wrap(cause, fmt::format("parse {}: {}", Quote(redactSpan(text, span)), cause));
}

}  // namespace

std::string Userinfo::String() const {
  std::string s = escape(Username, Mode::UserPassword);
  if (PasswordSet) s += ":" + escape(Password, Mode::UserPassword);
  return s;
}

Result<URL> URL::Parse(std::string_view raw) {
  const auto span = passwordSpan(raw);
  const size_t hash = raw.find('#');
  const std::string_view u = raw.substr(0, hash);
  URL url;
  if (Error e = parseNoFragment(u, url)) return parseError(u, span, e);
  if (hash == std::string_view::npos) return url;
  const std::string_view frag = raw.substr(hash + 1);
  auto f = unescape(frag, Mode::Fragment);
  if (!f.ok()) return parseError(raw, span, f.error());
  url.Fragment = std::move(*f);
  if (escape(url.Fragment, Mode::Fragment) != frag) url.RawFragment = std::string(frag);
  return url;
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && validEncoded(RawPath, Mode::Path)) {
    auto p = unescape(RawPath, Mode::Path);
    if (p.ok() && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return escape(Path, Mode::Path);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && validEncoded(RawFragment, Mode::Fragment)) {
    auto f = unescape(RawFragment, Mode::Fragment);
    if (f.ok() && *f == Fragment) return RawFragment;
  }
  return escape(Fragment, Mode::Fragment);
}

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) buf += Scheme + ":";
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) buf += "//";
        if (User) buf += User->String() + "@";
        if (!Host.empty()) buf += escape(Host, Mode::Host);
      }
    }
    const std::string path = EscapedPath();
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf += '/';
    // A first segment holding ":" would read as a scheme (RFC 3986 4.2).
    if (buf.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) buf += "./";
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) buf += "?" + RawQuery;
  if (!Fragment.empty()) buf += "#" + EscapedFragment();
  return buf;
}

std::string URL::Redacted() const {
  if (!User || !User->PasswordSet) return String();
  URL r = *this;
  r.User->Password = std::string(kRedactedPassword);
  return r.String();
}

namespace {
// Go's splitHostPort for URL hosts: the port only when it is digits.
std::pair<std::string_view, std::string_view> splitURLHost(std::string_view host) {
  std::string_view port;
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}
}  // namespace

std::string URL::Hostname() const { return std::string(splitURLHost(Host).first); }
std::string URL::Port() const { return std::string(splitURLHost(Host).second); }

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.substr(0, 2) == "//") {
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
  return result;
}

Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Mode::PathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Mode::QueryComponent); }
std::string PathEscape(std::string_view s) { return escape(s, Mode::PathSegment); }
std::string QueryEscape(std::string_view s) { return escape(s, Mode::QueryComponent); }

std::string RedactURLText(std::string_view raw, std::string_view mark) {
  return redactSpan(raw, passwordSpan(raw), mark);
}

}  // namespace wendrel::base
