// The "identity" method: bytes pass through unchanged.
#include <algorithm>
#include <cstring>

#include "lib/compress/compress_internal.h"

zub_compress_output_t zub_cnone_compress_process(char **out, size_t *out_len, const char **in,
                                                 size_t *in_len, int finish)
{
  // With 10 bytes waiting and room for 4, it copies 4, leaves 6 and reports a full buffer.
  const size_t n = std::min(*out_len, *in_len);
  if (n)
    memcpy(*out, *in, n);
  *out += n;
  *in += n;
  *out_len -= n;
  *in_len -= n;
  // Checked first, so input that exactly fills the output still counts as consumed.
  if (*in_len == 0)
    return finish ? ZUB_COMPRESS_DONE : ZUB_COMPRESS_OK;
  return ZUB_COMPRESS_BUFFER_FULL;
}
