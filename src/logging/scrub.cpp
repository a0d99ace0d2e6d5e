/*
 * Filters secrets and client addresses out of the tracker's events, transactions and log entries.
 * The entry points edit the object in place and return the same pointer, or null to drop an event.
 * Key rules come first: a client address is erased and the value of a sensitive key is replaced.
 * Values that remain are treated as URLs or as plain text, and nested maps and lists are walked
 * the same way. Token masking also runs over rebuilt queries and URLs, so a token outside a
 * sensitive parameter is still masked.
 */
#include "logging/scrub.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "base/url.h"

namespace wendrel::logging {

const base::Error ErrAbortHandler = base::New("http: abort handler");

namespace {

const RE2& sensitiveKeyRE() {
  static const RE2 re("(?i)pass(word)?|secret|token|authorization|cookie|api[_-]?key|private[_-]?key|dsn");
  return re;
}

// The service's access tokens: "plv", lower-case letters, "_", then 16 or
// more token characters (greedy, so the whole token is covered).
const RE2& tokenRE() {
  static const RE2 re("plv[a-z]*_[A-Za-z0-9_-]{16,}");
  return re;
}

// Entries must be lower case: inTable compares exactly, and callers lower the name first.
constexpr std::string_view kClientIPHeaders[] = {
    "x-forwarded-for",  "x-real-ip",           "forwarded",          "cf-connecting-ip",
    "true-client-ip",   "x-client-ip",         "x-cluster-client-ip", "fastly-client-ip",
    "x-original-forwarded-for", "cf-connecting-ipv6", "cf-pseudo-ipv4", "x-envoy-external-address",
    "x-azure-clientip", "x-azure-socketip"};

// Values under these keys are handled as URLs whatever they look like; under other keys the
// value's form decides.
constexpr std::string_view kURLKeys[] = {"url", "href", "location", "to", "from", "referer", "referrer"};

template <size_t N>
bool inTable(const std::string_view (&t)[N], std::string_view s) {
  for (auto x : t)
    if (x == s) return true;
  return false;
}

// Declared ahead because scrubValue and scrubList call each other for nested lists.
void scrubValue(std::string_view key, sentry::Value& v);

void scrubList(std::string_view key, sentry::Value::List& list) {
  // Items have no key of their own, so they are judged under the list's key.
  for (auto& item : list) scrubValue(key, item);
}

// Scrubs a value that stands under `key` (its key already passed the key rules).
void scrubValue(std::string_view key, sentry::Value& v) {
  switch (v.kind()) {
    // The new value is built in full before the assignment replaces the string it was read from.
    case sentry::Value::Kind::String: v = sentry::Value(scrubAttrValue(key, v.AsString())); break;
    // Inside a map the key rules start afresh with each inner key.
    case sentry::Value::Kind::Map: scrubAttrs(v.AsMap()); break;
    case sentry::Value::Kind::List: scrubList(key, v.AsList()); break;
    default: break;
  }
}

}  // namespace

// The terms are searched for inside a lowered parameter name, so a new one must be lower case, and
// a short one matches many names.
const std::vector<std::string>& sensitiveQueryTerms() {
  static const std::vector<std::string> terms = {"code",     "state", "token", "key",    "password",
                                                 "auth",     "bearer", "credentials", "csrf", "identity",
                                                 "jwt",      "passwd", "pwd",   "saml",   "secret",
                                                 "session",  "sid",   "sso",   "xsrf"};
  return terms;
}

// Matches anywhere in the key and ignores case, so "X-Api-Key" and "db_password_old" both count.
bool sensitiveKey(std::string_view key) {
  return RE2::PartialMatch(re2::StringPiece(key.data(), key.size()), sensitiveKeyRE());
}

std::string maskTokens(std::string_view text) {
  std::string s(text);
  // Each token contains this prefix, so text without it skips the regular expression.
  if (s.find("plv") == std::string::npos) return s;
  RE2::GlobalReplace(&s, tokenRE(), "[Filtered]");
  return s;
}

// Only text with a "?" or "#" and no blank, tab or newline qualifies: "/a?b=1" does, while "/a"
// does not and gets token masking alone.
bool looksLikeURL(std::string_view text) {
  if (text.find_first_of("?#") == std::string_view::npos) return false;
  if (text.find_first_of(" \t\n") != std::string_view::npos) return false;
  return text.substr(0, 7) == "http://" || text.substr(0, 8) == "https://" || text.substr(0, 1) == "/";
}

bool sensitiveQueryKey(std::string_view name) {
  // Decoded before the comparison, so "%74oken" is recognised as "token".
  auto dec = base::QueryUnescape(name);
  // A name that cannot be decoded cannot be checked, so it counts as sensitive.
  if (!dec.ok()) return true;
  std::string k = base::AsciiLower(*dec);
  for (const auto& t : sensitiveQueryTerms())
    if (k.find(t) != std::string::npos) return true;
  return false;
}

// Rebuilds the query part by part, keeping order, names and empty parts: in "a=1&code=5&b" only
// the 5 is replaced by kFiltered. The loop runs while start equals the size, so a trailing "&"
// survives.
std::string scrubQuery(std::string_view query) {
  std::string out;
  size_t start = 0;
  bool firstPart = true;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view part = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!firstPart) out += '&';
    firstPart = false;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out += part;
    } else {
      std::string_view key = part.substr(0, eq);
      bool sensitive = sensitiveQueryKey(key);
      // "a=1;session=x": parameters separated by ";" count too.
      for (size_t p = part.find(';'); !sensitive && p != std::string_view::npos; p = part.find(';', p + 1)) {
        // For "a=1;session=x" the piece is "session=x" and its name is sensitive.
        std::string_view piece = part.substr(p + 1);
        piece = piece.substr(0, piece.find(';'));
        sensitive = sensitiveQueryKey(piece.substr(0, piece.find('=')));
      }
      // One sensitive name replaces all that follows the part's first "=", so in "a=1;session=x"
      // the 1 goes too.
      if (sensitive) {
        out += key;
        out += "=";
        out += kFiltered;
      } else {
        out += part;
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  // Also covers parts without "=", which were copied as they stood.
  return maskTokens(out);
}

std::string scrubURL(std::string_view url, bool drop) {
  auto u = base::URL::Parse(url);
  // What cannot be parsed cannot be filtered piece by piece, so the whole text is replaced.
  if (!u.ok()) return std::string(kFiltered);
  // The password never leaves; written escaped, it keeps the URL valid.
  if (u->User && u->User->PasswordSet) u->User->Password = std::string(kFiltered);
  if (drop) {
    u->RawQuery.clear();
    u->ForceQuery = false;
    u->Fragment.clear();
    u->RawFragment.clear();
  } else if (!u->RawQuery.empty()) {
    u->RawQuery = scrubQuery(u->RawQuery);
  }
  return maskTokens(u->String());
}

std::string scrubAttrValue(std::string_view key, std::string_view value) {
  std::string k = base::AsciiLower(key);
  if (inTable(kURLKeys, k) || looksLikeURL(value)) return scrubURL(value, false);
  return maskTokens(value);
}

void scrubAttrs(sentry::Value::Map& attrs) {
  // erase returns the next entry, so the iterator advances by hand only for entries that stay.
  for (auto it = attrs.begin(); it != attrs.end();) {
    if (clientIPAttr(it->first)) {
      it = attrs.erase(it);
      continue;
    }
    if (sensitiveKey(it->first))
      it->second = sentry::Value(std::string(kFiltered));
    else
      scrubValue(it->first, it->second);
    ++it;
  }
}

sentry::Event* scrubEvent(sentry::Event* event, const sentry::Hint& hint) {
  if (!event) return nullptr;
  // The exception's type can only be learnt by rethrowing it; the catch-all swallows other types,
  // and the event goes on to be filtered.
  if (hint.recovered) {
    try {
      std::rethrow_exception(hint.recovered);
    } catch (const base::Error& e) {
      if (base::Is(e, ErrAbortHandler)) return nullptr;
    } catch (...) {
    }
  }
  // Catches the abort error by its text when the hint carries no exception.
  for (const auto& ex : event->exceptions)
    if (ex.value == ErrAbortHandler.message()) return nullptr;

  if (event->request) {
    auto& r = *event->request;
    // The body and cookies are emptied outright, not filtered.
    r.data.clear();
    r.cookies.clear();
    r.env.erase("REMOTE_ADDR");
    r.env.erase("REMOTE_PORT");
    for (auto it = r.headers.begin(); it != r.headers.end();) {
      std::string lower = base::AsciiLower(it->first);
      if (inTable(kClientIPHeaders, lower)) {
        it = r.headers.erase(it);
        continue;
      }
      // Sensitive headers lose their whole value, a referer loses its query and fragment, and the
      // others only have tokens masked.
      if (sensitiveKey(it->first))
        it->second = std::string(kFiltered);
      else if (lower == "referer")
        it->second = scrubURL(it->second, true);
      else
        it->second = maskTokens(it->second);
      ++it;
    }
    if (!r.query_string.empty()) r.query_string = scrubQuery(r.query_string);
    if (!r.url.empty()) r.url = scrubURL(r.url, false);
  }
  // The rules apply to the entries inside each context, not to the context's own name.
  for (auto& [name, ctx] : event->contexts) scrubAttrs(ctx);
  scrubAttrs(event->extra);
  // Tags are plain strings, not sentry::Value, so the map rules are repeated here in string form.
  for (auto it = event->tags.begin(); it != event->tags.end();) {
    if (clientIPAttr(it->first)) {
      it = event->tags.erase(it);
      continue;
    }
    if (sensitiveKey(it->first))
      it->second = std::string(kFiltered);
    else
      it->second = scrubAttrValue(it->first, it->second);
    ++it;
  }
  for (auto& b : event->breadcrumbs) {
    b.message = maskTokens(b.message);
    scrubAttrs(b.data);
  }
  event->message = maskTokens(event->message);
  for (auto& ex : event->exceptions) ex.value = maskTokens(ex.value);
  // Child spans carry data maps too.
  for (auto& sp : event->spans) {
    scrubAttrs(sp.data);
    sp.description = maskTokens(sp.description);
  }
  return event;
}

sentry::Event* scrubTransaction(sentry::Event* event, const sentry::Hint& hint) {
  if (!event) return nullptr;
  if (auto it = event->contexts.find("trace"); it != event->contexts.end()) {
    auto& trace = it->second;
    if (auto d = trace.find("data"); d != trace.end() && d->second.is_map()) {
      const auto& data = d->second.AsMap();
      auto a = data.find("plv.aborted_by_panic");
      // Only a boolean true marks the transaction as failed; a string "true" does not. The flag is
      // read before scrubEvent rewrites the contexts.
      if (a != data.end() && a->second.kind() == sentry::Value::Kind::Bool && a->second.AsBool())
        trace["status"] = sentry::Value("internal_error");
    }
  }
  return scrubEvent(event, hint);
}

sentry::LogEntry* scrubLog(sentry::LogEntry* entry) {
  if (!entry) return nullptr;
  entry->body = maskTokens(entry->body);
  for (auto it = entry->attributes.begin(); it != entry->attributes.end();) {
    if (clientIPAttr(it->first)) {
      it = entry->attributes.erase(it);
      continue;
    }
    if (sensitiveKey(it->first)) {
      it->second = sentry::Value(std::string(kFiltered));
    } else if (it->second.is_string()) {
      // s refers into the value being replaced; the new value is complete before the assignment,
      // so the reference is not used afterwards.
      const std::string& s = it->second.AsString();
      it->second = sentry::Value(looksLikeURL(s) ? scrubURL(s, false) : maskTokens(s));
    } else if (it->second.is_map() || it->second.is_list()) {
      scrubValue(it->first, it->second);
    }
    ++it;
  }
  return entry;
}

}  // namespace wendrel::logging
