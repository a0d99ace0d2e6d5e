/*
 * Turns a listed file into JSON and builds the key under which a file is stored. objectKey reads
 * the prefix through setting, joins the name to it and has CleanSlashPath resolve the result as
 * text alone.
 */
#include "fetch/writer.h"

#include "base/json_write.h"

namespace wendrel::fetch {

std::string FileInfoJSON(const FileInfo& f) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("path").String(f.Path);
  w.Key("size").Int(f.Size);
  w.Key("modTime").String(base::FormatRFC3339Nano(f.ModTime));
  w.EndObject();
  return out;
}

std::string CleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The last element leaves i at p.size() + 1, which ends the loop; a trailing slash gives one
  // more, empty element.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A kept ".." cannot be cancelled by another: "a/../../x" drops "a", keeps the second ".."
      // and gives "../x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);  // a relative path keeps leading ".."
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string setting(const Destination& dest, std::string_view key) {
  auto it = dest.Config.find(std::string(key));
  return it == dest.Config.end() ? std::string() : it->second;
}

std::string objectKey(const Destination& dest, std::string_view name) {
  std::string joined = setting(dest, "prefix");
  if (!name.empty()) {
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  // Must come before the cleaning, which would turn "" into ".".
  if (joined.empty()) return "";
  return CleanSlashPath(joined);
}

}  // namespace wendrel::fetch
