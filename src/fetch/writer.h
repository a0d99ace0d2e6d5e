// The interface every storage writer implements, the open upload connection
// of the writers that keep one, the record of a listed file, and the key at
// which a writer places a file below a destination's prefix.
//
// A writer holds no state: every operation builds the client or connection
// it needs from the destination's settings for that one call and runs every
// network step under the caller's context.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "fetch/records.h"

namespace wendrel::fetch {

// One file found by a listing. JSON: "path", "size", "modTime" (RFC 3339).
struct FileInfo {
  std::string Path;     // relative to the listing root, "/"-separated, never empty
  int64_t Size = 0;     // bytes; 0 when the store does not report it
  base::Time ModTime;   // the zero time when the store reports none
  bool operator==(const FileInfo&) const = default;
};

// The JSON object of a FileInfo.
std::string FileInfoJSON(const FileInfo& f);

// An open readable stream over a downloaded file. Close also ends the
// connection the writer opened for it; the caller must call it.
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // Reads up to buf.size() bytes; 0 at the end of the file.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  virtual base::Error Close() = 0;
};

// What Download gives: a URL the file can be fetched from without further
// credentials (object stores), or an open stream (file shares).
struct Downloaded {
  std::string url;
  std::unique_ptr<ReadStream> stream;
};

// An open upload connection for one destination.
class uploader {
 public:
  virtual ~uploader() = default;
  // Ends the connection.
  virtual base::Error Close() = 0;
  // Writes `data` as the file `name` below the destination's prefix,
  // replacing an existing file; returns where the file now lies.
  virtual base::Result<std::string> Upload(const base::Context& ctx, std::string_view name,
                                           std::string_view data) = 0;
};

// A storage writer.
class cloudWriter {
 public:
  virtual ~cloudWriter() = default;
  // Makes the file `name` below the prefix available as a URL or a stream.
  virtual base::Result<Downloaded> Download(const base::Context& ctx, Destination dest, std::string_view name) = 0;
  // Every file below objectKey(dest, sub), recursively, in the store's order;
  // paths relative to that root, entries with an empty relative path skipped.
  virtual base::Result<std::vector<FileInfo>> List(const base::Context& ctx, Destination dest,
                                                   std::string_view sub) = 0;
  // Checks that the destination can be reached and used with its settings.
  virtual base::Error Probe(const base::Context& ctx, Destination dest) = 0;
  // Writes `data` as the file `name` below the prefix, replacing an existing
  // file; returns a text naming where the file now lies.
  virtual base::Result<std::string> Upload(const base::Context& ctx, Destination dest, std::string_view name,
                                           std::string_view data) = 0;
};

// Go's path.Clean: "." elements removed, ".." resolved (dropped at the root
// of a rooted path and kept at the front of a relative one), repeated
// slashes collapsed, no trailing slash; "" cleans to ".".
std::string CleanSlashPath(std::string_view p);

// The destination's setting `key`; "" when it is not set.
std::string setting(const Destination& dest, std::string_view key);

// The destination's "prefix" setting and `name` joined with "/" (empty parts
// dropped) and cleaned; a leading slash of the prefix stays. Both empty give "".
std::string objectKey(const Destination& dest, std::string_view name);

}  // namespace wendrel::fetch
