/*
 * Compresses the input in one pass into a buffer that grows up to the input's own length and no
 * further, so data that does not shrink is given up early.
 */
#include "logexport/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

namespace wendrel::logexport {

namespace {

// Fit only for a stream that deflateInit2 has set up, which is why the failure path uses a plain
// delete.
struct deflateEnd_ {
  void operator()(z_stream* z) const {
    deflateEnd(z);
    delete z;
  }
};
using deflater = std::unique_ptr<z_stream, deflateEnd_>;

}  // namespace

base::Result<std::optional<std::string>> gzipIfShorter(std::string_view data) {
  auto* raw = new z_stream{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (int rc = deflateInit2(raw, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); rc != Z_OK) {
    delete raw;
    return base::New("gzip: cannot start the compressor");
  }
  deflater z(raw);
  const size_t limit = data.size();  // a result this long is not worth sending
  std::string out;
  // 4000 bytes start with 1000 and 1000 bytes start with 256, then the buffer doubles up to the
  // limit.
  out.resize(std::min(limit, std::max<size_t>(data.size() / 4, 256)));
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z->avail_in = static_cast<uInt>(data.size());
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      // Empty input ends here on the first pass, since both sizes are 0.
      if (out.size() >= limit) return std::optional<std::string>();
      out.resize(std::min(limit, out.size() * 2));
    }
    // Set again on each pass because resize may have moved the buffer.
    z->next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z->avail_out = static_cast<uInt>(out.size() - used);
    int rc = deflate(z.get(), Z_FINISH);
    used = out.size() - z->avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return base::New("gzip: compression failed");
  }
  if (used >= limit) return std::optional<std::string>();
  out.resize(used);
  return std::optional<std::string>(std::move(out));
}

}  // namespace wendrel::logexport
