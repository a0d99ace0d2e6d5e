// URLs as Go's net/url reads and writes them (url.Parse, URL.String,
// URL.Redacted): the scheme (lower-cased), user information, host with its
// port, path, query and fragment, with the raw forms kept where the escaping
// as written differs from the default one.
//
// Parse errors follow Go's texts ("parse \"…\": net/url: invalid control
// character in URL", "… invalid port \":x\" after host", "… missing protocol
// scheme") with one difference that keeps secrets out of logs: the URL quoted
// in an error is redacted first (its password replaced by "xxxxx"), and no
// error text quotes any part of a password. This is the parser for URLs that
// come from configuration and job payloads; what curl sends is still checked
// by curl's own parser (httpclient).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel::base {

// The user information of a URL (Go's url.Userinfo): a user name and an
// optional password, both unescaped.
struct Userinfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;

  // "user" or "user:password", each escaped as Go writes user information.
  std::string String() const;
};

// A parsed URL (Go's url.URL). Path, Fragment and the user information hold
// unescaped text; RawPath and RawFragment hold the text as written only when
// it differs from the default escaping; RawQuery is never unescaped.
struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // "mailto:x@y" -> "x@y"
  std::optional<Userinfo> User;
  std::string Host;  // "host" or "host:port" ("[::1]:80" for IPv6)
  std::string Path;
  std::string RawPath;
  bool OmitHost = false;    // "file:/x": a scheme and a path with no authority
  bool ForceQuery = false;  // a "?" with an empty query
  std::string RawQuery;
  std::string Fragment;
  std::string RawFragment;

  // Go's url.Parse. A URL holding a control byte (below 0x20, or 0x7F) is
  // refused: "net/url: invalid control character in URL".
  static Result<URL> Parse(std::string_view raw);

  // The URL written back (Go's URL.String).
  std::string String() const;
  // String() with the password, when one is set, replaced by "xxxxx".
  std::string Redacted() const;
  // The path as written when that is a valid escaping of Path, else Path escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Host without the port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits of Host, or "".
  std::string Port() const;
  // The path and query as an HTTP request line carries them ("/" at least).
  std::string RequestURI() const;
  bool IsAbs() const { return !Scheme.empty(); }
};

// Go's url.PathUnescape / url.QueryUnescape ("+" is a blank in a query);
// errors read "invalid URL escape \"%zz\"".
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// Go's url.PathEscape / url.QueryEscape.
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

// A text that should be a URL, for a log line or an error message, with
// whatever could be a password replaced by `mark` even where the text does not
// parse; everything else stays as written. The user information is Go's when
// the authority holds an "@"; otherwise a password holding "/", "?" or "#"
// has cut the authority short and runs to the last "@" of the text. Text with
// nothing that could be a password is returned unchanged.
std::string RedactURLText(std::string_view raw, std::string_view mark = "xxxxx");

}  // namespace wendrel::base
