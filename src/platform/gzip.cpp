/*
 * Wraps libdeflate's one-shot gzip calls. Compression writes into a buffer of the library's
 * worst-case size and trims it. Decompression cannot know the output size up front, so it retries
 * into a doubling buffer capped at maxOut.
 */
#include "platform/gzip.h"

#include <libdeflate.h>

namespace zs::gz {

Result<std::string> compress(std::string_view data, int level) {
  auto* c = libdeflate_alloc_compressor(level);
  if (!c) return Error("gzip: cannot allocate compressor");
  std::string out(libdeflate_gzip_compress_bound(c, data.size()), '\0');
  size_t n = libdeflate_gzip_compress(c, data.data(), data.size(), out.data(), out.size());
  // The compressor is freed before the result is checked, so the failure path does not skip it.
  libdeflate_free_compressor(c);
  if (n == 0) return Error("gzip: compression failed");
  out.resize(n);
  return out;
}

Result<std::string> decompress(std::string_view data, size_t maxOut) {
  // A 10-byte header plus an 8-byte trailer is the least a gzip stream can hold; the size hint
  // below reads the trailer's last four bytes.
  if (data.size() < 18) return Error("gzip: invalid header");
  // The trailer's ISIZE is a hint (mod 2^32); grow when it lies.
  size_t hint = static_cast<unsigned char>(data[data.size() - 4]) |
                static_cast<unsigned char>(data[data.size() - 3]) << 8 |
                static_cast<unsigned char>(data[data.size() - 2]) << 16 |
                static_cast<size_t>(static_cast<unsigned char>(data[data.size() - 1])) << 24;
  // A hint of 100 starts at 1024 bytes; a hint of 1 GiB with the default maxOut starts at 256 MiB.
  size_t cap = std::min(std::max<size_t>(hint, 1024), maxOut);
  auto* d = libdeflate_alloc_decompressor();
  if (!d) return Error("gzip: cannot allocate decompressor");
  std::string out;
  for (;;) {
    out.resize(cap);
    size_t actual = 0;
    auto r = libdeflate_gzip_decompress(d, data.data(), data.size(), out.data(), out.size(), &actual);
    if (r == LIBDEFLATE_SUCCESS) {
      out.resize(actual);
      break;
    }
    // Doubling stops at maxOut; if the stream still does not fit, the result is "gzip: body too
    // large" rather than another try.
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE && cap < maxOut) {
      cap = std::min(cap * 2, maxOut);
      continue;
    }
    libdeflate_free_decompressor(d);
    return Error(r == LIBDEFLATE_INSUFFICIENT_SPACE ? "gzip: body too large" : "gzip: invalid data");
  }
  libdeflate_free_decompressor(d);
  return out;
}

}  // namespace zs::gz
