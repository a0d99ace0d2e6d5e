// The framed messages between the SMB writer and its helper process
// (wendrel-smb), which runs libsmbclient for one operation or session of
// one job. Every frame is a 32-bit little-endian length and that many bytes:
// an op code, then its fields (texts as a 32-bit length and bytes, integers
// little-endian). The writer sends one request and reads its answer, except
// that the helper may first send opConnected once while connecting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel::fetch::smbwire {

// Op codes. Requests, each with its fields:
enum Op : uint8_t {
  opConfig = 1,    // allow CIDRs (comma-separated), site CIDRs ("s=cidr ..."), deny addresses (CSV), u8 private
  opConnect = 2,   // u32 count, that many address literals, u16 port, user, password, domain, share, u64 limit ms
  opStat = 3,      // share path
  opPutBegin = 4,  // final share path, temporary share path: makes the directories, creates the temporary file
  opPutData = 5,   // bytes: written to the temporary file
  opPutEnd = 6,    // closes the temporary file and renames it over the final path
  opList = 7,      // listing root
  opOpenRead = 8,  // share path
  opRead = 9,      // u64 most bytes
  opCloseRead = 10,
  opClose = 11,  // unmounts, logs off, ends the helper
  // Answers:
  opOK = 64,         // opConfig's answer holds the helper's private directory; others nothing
  opErr = 65,        // step ("smb mkdir", or "" when the text is whole), text, u8 refused by the egress guard
  opEntries = 66,    // u32 count, each: relative path, i64 size, i64 seconds, u32 nanoseconds
  opData = 67,       // bytes read (empty at the end of the file)
  opConnected = 68,  // progress: a TCP connection to the server is established
};

// Builds one frame.
class Writer {
 public:
  explicit Writer(Op op) { out_.assign(4, '\0'), out_.push_back(static_cast<char>(op)); }
  Writer& U8(uint8_t v);
  Writer& U16(uint16_t v);
  Writer& U32(uint32_t v);
  Writer& U64(uint64_t v);
  Writer& Str(std::string_view s);
  // The frame with its length in front.
  std::string Done();

 private:
  std::string out_;
};

// Reads the fields of one frame's payload (the bytes after the length).
class Reader {
 public:
  explicit Reader(std::string_view payload) : p_(payload) {}
  std::optional<uint8_t> U8();
  std::optional<uint16_t> U16();
  std::optional<uint32_t> U32();
  std::optional<uint64_t> U64();
  std::optional<std::string> Str();

 private:
  std::string_view p_;
};

// The largest frame either side accepts.
inline constexpr uint32_t kMaxFrame = 256u << 20;

// Writes all of `frame` to the socket `fd` (never raising SIGPIPE).
base::Error SendFrame(int fd, std::string_view frame);
// Reads one frame's payload from `fd`; an error at the end of the stream or
// on a malformed length.
base::Result<std::string> ReadFrame(int fd);

}  // namespace wendrel::fetch::smbwire
