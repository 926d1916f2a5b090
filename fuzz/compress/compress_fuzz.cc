// Decompression of outside data: one-shot in both modes and streamed into a
// buffer in pieces must neither crash nor leak, and what we compress must
// come back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "lib/buf/buffers.h"
#include "lib/compress/compress.h"
#include "lib/log/log.h"

namespace {

// Runs one input through one-shot decompression, streamed decompression and a compress-decompress
// round trip, all with the method its first byte picks. A broken expectation aborts, while
// rejected input is a normal outcome. The allocation totals taken at the start must be reached
// again at the end, so each stage frees what it made.
void check(bool ok)
{
  if (!ok)
    abort();
}

const compress_method_t kMethods[] = {NO_METHOD, GZIP_METHOD, ZLIB_METHOD};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // No sinks: the warnings bad input provokes are not wanted here.
  static const bool logging_ready = (init_logging(1), true);
  (void)logging_ready;
  if (size < 1)
    return 0;
  const compress_method_t method = kMethods[data[0] % 3];
  // Pieces are 1 to 64 bytes. A first byte of 31 gives 31 % 3 = 1, gzip, and pieces of 1 + 7 = 8.
  const size_t piece = 1 + (data[0] >> 2);
  const char *in = reinterpret_cast<const char *>(data + 1);
  const size_t in_len = size - 1;
  const size_t compress_base = zub_compress_get_total_allocation();
  const size_t buf_base = buf_get_total_allocation();

  for (int complete_only : {0, 1}) {
    char *out = nullptr;
    size_t out_len = 0;
    if (zub_uncompress(&out, &out_len, in, in_len, method, complete_only, LOG_INFO) == 0) {
      // The output carries a NUL just past out_len, not counted in it.
      check(out && out[out_len] == '\0');
      zub_free(out);
    } else {
      check(!out && out_len == 0);
    }
  }

  zub_compress_state_t *st = zub_compress_new(0, method, HIGH_COMPRESSION);
  buf_t *buf = buf_new();
  int rv = 0;
  // The first nonzero result ends the feeding, and the finishing call is then skipped too; the
  // buffer must still be consistent.
  for (size_t off = 0; off < in_len && rv == 0; off += piece)
    rv = buf_add_compress(buf, st, in + off, in_len - off < piece ? in_len - off : piece, 0);
  if (rv == 0)
    (void)buf_add_compress(buf, st, nullptr, 0, 1);
  buf_assert_ok(buf);
  buf_free(buf);
  zub_compress_free(st);

  char *packed = nullptr, *unpacked = nullptr;
  size_t packed_len = 0, unpacked_len = 0;
  if (zub_compress(&packed, &packed_len, in, in_len, method) == 0) {
    check(zub_uncompress(&unpacked, &unpacked_len, packed, packed_len, method, 1, LOG_WARN) == 0);
    check(unpacked_len == in_len && (in_len == 0 || !memcmp(unpacked, in, in_len)));
    zub_free(unpacked);
    zub_free(packed);
  }

  check(zub_compress_get_total_allocation() == compress_base);
  check(buf_get_total_allocation() == buf_base);
  return 0;
}
