/*
 * Decides from an attribute's key alone whether its value is a client address. clientIPAttr takes
 * the part after the last dot, brings it to lower snake case through snakeCase, and tries whole
 * names before endings. Letter case is handled for ASCII only, so the locale has no influence.
 */
#include "logging/clientip.h"

#include <array>

namespace wendrel::logging {

namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Entries must be lower case with underscores, the form a key has when it is compared.
constexpr std::array<std::string_view, 6> kClientIPKeys = {"ip",          "ips",           "remote",
                                                           "ip_address",  "x_forwarded_for", "forwarded_for"};
constexpr std::array<std::string_view, 8> kServerFirstWords = {"listen", "bind",   "http",   "https",
                                                               "metrics", "health", "server", "local"};

}  // namespace

std::string snakeCase(std::string_view key) {
  bool hasUpper = false;
  for (char c : key) hasUpper = hasUpper || isUpper(c);
  if (!hasUpper) return std::string(key);
  std::string out;
  out.reserve(key.size() + 4);
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (i > 0 && isUpper(c)) {
      char prev = key[i - 1];
      bool hasNext = i + 1 < key.size();
      char next = hasNext ? key[i + 1] : '\0';
      // "IPs", "userIDs": an upper-case run followed by a plural "s" stays one word.
      bool pluralAcronym = next == 's' && (i + 2 >= key.size() || !isLower(key[i + 2]));
      // In HTTPServer the S follows a capital and precedes a small letter, so it starts a word. In
      // userIDs the D is followed by a plural s, so no break is made.
      if (isLower(prev) || isDigit(prev) || (isUpper(prev) && isLower(next) && !pluralAcronym)) out += '_';
    }
    out += lower(c);
  }
  return out;
}

bool clientIPAttr(std::string_view key) {
  if (auto dot = key.rfind('.'); dot != std::string_view::npos) key = key.substr(dot + 1);
  std::string k = snakeCase(key);
  for (char& c : k)
    if (c == '-') c = '_';
  for (auto ck : kClientIPKeys)
    if (k == ck) return true;
  // The underscore belongs to the ending, which keeps zip and skip out.
  if (endsWith(k, "_ip") || endsWith(k, "_ips")) return true;
  if (endsWith(k, "_addr") || endsWith(k, "_address")) {
    // Only the first word counts: my_server_addr begins with "my" and is taken for a client
    // address.
    std::string_view first = std::string_view(k).substr(0, k.find('_'));
    for (auto w : kServerFirstWords)
      if (first == w) return false;
    return true;
  }
  return false;
}

}  // namespace wendrel::logging
