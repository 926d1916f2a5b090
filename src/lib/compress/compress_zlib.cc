// gzip and deflate through zlib.
#include <zlib.h>

#include <atomic>
#include <climits>

#include "lib/compress/compress_internal.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

std::atomic<size_t> total_zlib_allocation{0};

namespace {

// Base-2 logarithm of the window size: 15 means 32 KiB, 13 means 8 KiB, 11 means 2 KiB. Values
// outside the enum get the largest.
int level_window_bits(compression_level_t level)
{
  switch (level) {
  case BEST_COMPRESSION:
  case HIGH_COMPRESSION:
    return 15;
  case MEDIUM_COMPRESSION:
    return 13;
  case LOW_COMPRESSION:
    return 11;
  }
  return 15;
}

// BEST and HIGH share a window size and differ only in this setting.
int level_mem_level(compression_level_t level)
{
  switch (level) {
  case BEST_COMPRESSION:
    return 9;
  case HIGH_COMPRESSION:
    return 8;
  case MEDIUM_COMPRESSION:
    return 7;
  case LOW_COMPRESSION:
    return 6;
  }
  return 8;
}

// Estimated memory of a stream; zlib's own use is its business.
size_t zlib_state_size_estimate(int compress, int window_bits, int mem_level)
{
  if (!compress)
    return 35072; // inflate with a full window
  // The remainder strips the 16 that marks gzip, so 31 counts as 15. For gzip at BEST_COMPRESSION
  // this gives 131072 + 262144 + 2304 = 395520 bytes.
  return (size_t(1) << ((window_bits % 16) + 2)) + (size_t(1) << (mem_level + 9)) + 2304;
}

} // namespace

int zub_zlib_method_supported(void)
{
  return 1;
}

const char *zub_zlib_get_version_str(void)
{
  return zlibVersion();
}

const char *zub_zlib_get_header_version_str(void)
{
  return ZLIB_VERSION;
}

zub_zlib_compress_state_t *zub_zlib_compress_new(int compress, compress_method_t method,
                                                 compression_level_t level)
{
  zub_require(method == GZIP_METHOD || method == ZLIB_METHOD);
  // A decoder always takes the largest window so it can read any stream.
  const int bits = (compress ? level_window_bits(level) : 15) + (method == GZIP_METHOD ? 16 : 0);
  const int memlevel = level_mem_level(level);

  auto *st = zub_new_zero<zub_zlib_compress_state_t>();
  // Z_NULL selects zlib's default allocator; these fields must be set before the init call reads
  // them.
  st->stream.zalloc = Z_NULL;
  st->stream.zfree = Z_NULL;
  st->stream.opaque = Z_NULL;
  st->compress = compress ? 1 : 0;
  // The compression effort is always zlib's highest. The caller's level changes only memory use,
  // through the window and memlevel.
  const int r = compress ? deflateInit2(&st->stream, Z_BEST_COMPRESSION, Z_DEFLATED, bits,
                                        memlevel, Z_DEFAULT_STRATEGY)
                         : inflateInit2(&st->stream, bits);
  // The total has not been raised yet, so a failed start must not lower it.
  if (r != Z_OK) {
    zub_free_(st);
    return nullptr;
  }
  st->allocation = zlib_state_size_estimate(compress, bits, memlevel);
  total_zlib_allocation += st->allocation;
  return st;
}

zub_compress_output_t zub_zlib_compress_process(zub_zlib_compress_state_t *state, char **out,
                                                size_t *out_len, const char **in,
                                                size_t *in_len, int finish)
{
  zub_require(state);
  // zlib counts in unsigned int, so a larger size would be cut short by the casts below.
  if (*in_len > UINT_MAX || *out_len > UINT_MAX)
    return ZUB_COMPRESS_ERROR;

  z_stream *stream = &state->stream;
  stream->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(*in));
  stream->avail_in = unsigned(*in_len);
  stream->next_out = reinterpret_cast<Bytef *>(*out);
  stream->avail_out = unsigned(*out_len);

  const int err = state->compress ? deflate(stream, finish ? Z_FINISH : Z_NO_FLUSH)
                                  : inflate(stream, finish ? Z_FINISH : Z_SYNC_FLUSH);

  // zlib leaves the unused counts in the stream: 100 bytes given and 30 left adds 70. This must
  // come before the caller's counts are overwritten.
  state->input_so_far += *in_len - stream->avail_in;
  state->output_so_far += *out_len - stream->avail_out;
  *in = reinterpret_cast<const char *>(stream->next_in);
  *out = reinterpret_cast<char *>(stream->next_out);
  *in_len = stream->avail_in;
  *out_len = stream->avail_out;

  // Runs before the result is looked at, so a stream that ends within this very step is still
  // refused if it expanded too far.
  if (!state->compress &&
      zub_compress_is_compression_bomb(state->input_so_far, state->output_so_far)) {
    log_warn(LD_DIR, "Possible zlib bomb; abandoning stream.");
    return ZUB_COMPRESS_ERROR;
  }

  switch (err) {
  case Z_STREAM_END:
    return ZUB_COMPRESS_DONE;
  // zlib could make no progress. With no input left and more to come that is harmless; otherwise
  // the caller is asked for room.
  case Z_BUF_ERROR:
    if (stream->avail_in == 0 && !finish)
      return ZUB_COMPRESS_OK;
    return ZUB_COMPRESS_BUFFER_FULL;
  case Z_OK:
    // A full output may hide data still pending inside zlib, and with finish Z_OK means the end
    // has not been reached. Both need another call.
    if (stream->avail_out == 0 || finish)
      return ZUB_COMPRESS_BUFFER_FULL;
    return ZUB_COMPRESS_OK;
  default:
    log_warn(LD_GENERAL, "Gzip returned an error: %s", stream->msg ? stream->msg : "<no message>");
    return ZUB_COMPRESS_ERROR;
  }
}

void zub_zlib_compress_free_(zub_zlib_compress_state_t *state)
{
  if (!state)
    return;
  total_zlib_allocation -= state->allocation;
  // Must precede freeing the state, since the stream that tracks zlib's memory lies inside it.
  if (state->compress)
    deflateEnd(&state->stream);
  else
    inflateEnd(&state->stream);
  zub_free_(state);
}

size_t zub_zlib_compress_state_size(const zub_zlib_compress_state_t *state)
{
  zub_require(state);
  return state->allocation;
}

size_t zub_zlib_get_total_allocation(void)
{
  // Relaxed order is enough: the number guards no other data.
  return total_zlib_allocation.load(std::memory_order_relaxed);
}

void zub_zlib_init(void)
{
  // Zeroing while states live would make their later release wrap the unsigned total.
  total_zlib_allocation = 0;
}
