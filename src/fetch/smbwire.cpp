/*
 * Encodes and decodes the frames and moves them over a stream socket. Writer gathers the fields
 * behind a reserved length that Done fills in; SendFrame and ReadFrame loop over partial
 * transfers, and Reader then takes the fields off in the order they were written.
 */
#include "fetch/smbwire.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/errno_text.h"

namespace wendrel::fetch::smbwire {

namespace {

template <class T>
void put(std::string& out, T v) {
  // Low byte first whatever the host's byte order: a uint16_t of 0x1234 goes out as 34 12.
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff));
}

template <class T>
std::optional<T> get(std::string_view& p) {
  // Too few bytes leave p untouched.
  if (p.size() < sizeof(T)) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  p.remove_prefix(sizeof(T));
  return static_cast<T>(v);
}

}  // namespace

Writer& Writer::U8(uint8_t v) { return put(out_, v), *this; }
Writer& Writer::U16(uint16_t v) { return put(out_, v), *this; }
Writer& Writer::U32(uint32_t v) { return put(out_, v), *this; }
Writer& Writer::U64(uint64_t v) { return put(out_, v), *this; }
Writer& Writer::Str(std::string_view s) {
  put(out_, static_cast<uint32_t>(s.size()));
  out_.append(s);
  return *this;
}

std::string Writer::Done() {
  // The four reserved bytes are not counted: an op and one U8 make out_ six bytes long and n 2.
  const uint32_t n = static_cast<uint32_t>(out_.size() - 4);
  for (size_t i = 0; i < 4; ++i) out_[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  // Moves the buffer out, so the Writer is spent after this.
  return std::move(out_);
}

std::optional<uint8_t> Reader::U8() { return get<uint8_t>(p_); }
std::optional<uint16_t> Reader::U16() { return get<uint16_t>(p_); }
std::optional<uint32_t> Reader::U32() { return get<uint32_t>(p_); }
std::optional<uint64_t> Reader::U64() { return get<uint64_t>(p_); }
std::optional<std::string> Reader::Str() {
  auto n = U32();
  // The length is checked against what is left before any bytes are taken; on failure the length
  // field itself is already consumed.
  if (!n || p_.size() < *n) return std::nullopt;
  std::string s(p_.substr(0, *n));
  p_.remove_prefix(*n);
  return s;
}

base::Error SendFrame(int fd, std::string_view frame) {
  while (!frame.empty()) {
    const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::New(base::ErrnoText(n < 0 ? errno : EPIPE));
    frame.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// Fills `buf` from `fd`; false at the end of the stream or on an error.
bool readFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

base::Result<std::string> ReadFrame(int fd) {
  char len[4];
  if (!readFull(fd, len, 4)) return base::New("the stream ended");
  uint32_t n = 0;
  for (size_t i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(len[i])) << (8 * i);
  // Checked before the allocation, so a bad length cannot ask for more than kMaxFrame. Refusing
  // zero lets callers read the op byte unchecked.
  if (n == 0 || n > kMaxFrame) return base::New("malformed frame");
  std::string payload(n, '\0');
  if (!readFull(fd, payload.data(), n)) return base::New("the stream ended");
  return payload;
}

}  // namespace wendrel::fetch::smbwire
