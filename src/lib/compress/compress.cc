/*
 * Compresses and decompresses data through one interface over the zlib, LZMA and Zstandard back
 * ends, plus a pass-through for data that stays as it is. A state records its method, and
 * zub_compress_new, zub_compress_process and zub_compress_free_, used in that order, switch on it
 * to reach the matching back end. zub_compress and zub_uncompress run the whole cycle over one
 * input in zub_compress_impl, which grows the output as needed and hands it to the caller. The
 * remaining functions mostly map methods to names, versions and leading bytes. Threads share an
 * atomic byte count and a cached mask of supported methods; nothing here locks a state.
 */
#include "lib/compress/compress.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "lib/compress/compress_internal.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

// Protocol names, in the order a lookup by name tries them.
const compression_method_name_t compression_method_names[6] = {
    {"gzip", GZIP_METHOD},      {"deflate", ZLIB_METHOD}, {"x-zub-lzma", LZMA_METHOD},
    {"x-zstd", ZSTD_METHOD},    {"identity", NO_METHOD},  {"x-gzip", GZIP_METHOD},
};

// Indexed by method.
const compression_method_human_name_t compression_method_human_names[6] = {
    {NO_METHOD, "uncompressed"},       {GZIP_METHOD, "gzipped"},
    {ZLIB_METHOD, "deflated"},         {LZMA_METHOD, "LZMA compressed"},
    {ZSTD_METHOD, "Zstandard compressed"}, {UNKNOWN_METHOD, "unknown encoding"},
};

namespace {

// States are made and released on worker threads as well as the main one.
std::atomic<size_t> total_compress_allocation{0};

// Completes "%scompressing" in log messages, giving "compressing" or "decompressing".
const char *compress_prefix(int compress)
{
  return compress ? "" : "de";
}
const char *compress_un_prefix(int compress)
{
  return compress ? "" : "un";
}

// Hands the bomb-test counts of a finished member's state to the state of
// the next member of the same input.
void carry_bomb_counts(const zub_compress_state_t *from, zub_compress_state_t *to)
{
  // Gzip and deflate share one back end, so one branch serves both. If the first member took 1000
  // bytes and gave 50000, the next state starts from those two numbers instead of zero.
  if (from->method == GZIP_METHOD || from->method == ZLIB_METHOD) {
    to->u.zlib_state->input_so_far = from->u.zlib_state->input_so_far;
    to->u.zlib_state->output_so_far = from->u.zlib_state->output_so_far;
  }
}

// Converts the whole input in one call. On success returns 0 and the caller owns *out; on failure
// returns -1 with *out null and *out_len 0. Failures past the allocation leave through the out
// label, which releases both the result and the stream.
int zub_compress_impl(int compress, char **out, size_t *out_len, const char *in, size_t in_len,
                      compress_method_t method, compression_level_t level, int complete_only,
                      int protocol_warn_level)
{
  *out = nullptr;
  *out_len = 0;
  zub_compress_state_t *stream = zub_compress_new(compress, method, level);
  if (!stream) {
    log_warn(LD_GENERAL, "NULL stream while %scompressing", compress_prefix(compress));
    log_debug(LD_GENERAL, "method: %d level: %d at len: %lu", int(method), int(level),
              (unsigned long)in_len);
    return -1;
  }

  // The loop lowers in_len as input is consumed, but the bomb checks need the full size.
  const size_t in_len_orig = in_len;
  size_t out_alloc;
  if (method == NO_METHOD) {
    // The extra byte leaves room for the terminating NUL after an equal-sized copy.
    out_alloc = in_len + 1;
  } else if (compress) {
    out_alloc = in_len / 2;
  } else {
    // Guesses a twofold expansion, so 3000 bytes get 6000. The bound keeps the doubled guess below
    // half the ceiling, which leaves room to grow.
    out_alloc = in_len < SIZE_T_CEILING / 4 ? in_len * 2 : in_len;
  }
  // A floor above zero matters for empty input too: zub_compress_process reports a full buffer
  // when given no room, and doubling zero would never provide any.
  if (out_alloc < 1024)
    out_alloc = 1024;

  char *result = static_cast<char *>(zub_malloc(out_alloc));
  char *outp = result;
  size_t out_remaining = out_alloc;
  // Without finish, a decompressor may stop in the middle of a stream without that being an error.
  const int finish = compress || complete_only;
  int rv = -1;

  for (;;) {
    // Each step advances outp and in and lowers both remaining counts, so the next pass resumes
    // where this one stopped.
    switch (zub_compress_process(stream, &outp, &out_remaining, &in, &in_len, finish)) {
    case ZUB_COMPRESS_DONE:
      if (in_len == 0 || compress)
        goto done;
    {
      // Several concatenated members: each needs a fresh state, but they
      // share one bomb count, or a run of small members would pass it.
      zub_compress_state_t *next = zub_compress_new(compress, method, level);
      // The old stream is still held here, so the exit path releases it.
      if (!next) {
        log_warn(LD_GENERAL, "NULL stream while %scompressing", compress_prefix(compress));
        goto out;
      }
      // Has to come before the old state is freed, since the counts are read from it.
      carry_bomb_counts(stream, next);
      zub_compress_free(stream);
      stream = next;
      break;
    }
    // With finish set, this result means the stream did not complete, which is a failure.
    // Otherwise it means progress, and the loop goes on while input is left.
    case ZUB_COMPRESS_OK:
      if (compress || complete_only) {
        log_fn(protocol_warn_level, LD_PROTOCOL, "Unexpected %s while %scompressing",
               complete_only ? "end of input" : "result", compress_prefix(compress));
        log_debug(LD_GENERAL, "method: %d level: %d at len: %lu", int(method), int(level),
                  (unsigned long)in_len);
        goto out;
      }
      // Input that ends inside a stream is accepted here, and the output decoded so far is
      // returned as a success.
      if (in_len == 0)
        goto done;
      break;
    case ZUB_COMPRESS_BUFFER_FULL: {
      if (!compress && out_remaining) {
        // Space was left, so the decoder is stuck on its input.
        log_fn(protocol_warn_level, LD_PROTOCOL, "Possible truncated or corrupt compressed data");
        goto out;
      }
      // Checked before doubling, so the new size stays below SIZE_T_CEILING.
      if (out_alloc >= SIZE_T_CEILING / 2) {
        log_warn(LD_GENERAL, "While %scompressing data: ran out of space.",
                 compress_un_prefix(compress));
        goto out;
      }
      // The back end stops bombs first; reaching this is a bug.
      if (!compress && zub_bug_if(zub_compress_is_compression_bomb(in_len_orig, out_alloc)))
        goto out;
      // The reallocation may move the block, so the write position is kept as an offset. With 1024
      // bytes all used, the size becomes 2048, outp points at byte 1024 and 1024 bytes remain.
      const size_t offset = size_t(outp - result);
      out_alloc *= 2;
      result = static_cast<char *>(zub_realloc(result, out_alloc));
      outp = result + offset;
      out_remaining = out_alloc - offset;
      break;
    }
    case ZUB_COMPRESS_ERROR:
    default:
      log_fn(protocol_warn_level, LD_GENERAL, "Error while %scompressing data: bad input?",
             compress_un_prefix(compress));
      goto out;
    }
  }

done:
  *out_len = size_t(outp - result);
  // The arguments trade places compared with decompression: our output is what a peer would read,
  // and our input is what it would expand to. Such a result is discarded and the call fails.
  if (compress && zub_compress_is_compression_bomb(*out_len, in_len_orig)) {
    log_warn(LD_BUG, "We compressed something and got an insanely high compression factor; "
                     "other Zubs would think this was a compression bomb.");
    goto out;
  }
  if (!compress) {
    // Decompressed data gets a NUL that *out_len does not count. When the output fills the block
    // exactly, one more byte is allocated for it. Compressed output gets no NUL.
    if (out_remaining == 0)
      result = static_cast<char *>(zub_realloc(result, out_alloc + 1));
    result[*out_len] = '\0';
  }
  *out = result;
  // The block now belongs to the caller.
  result = nullptr;
  rv = 0;

out:
  if (rv < 0) {
    zub_free(result);
    *out = nullptr;
    *out_len = 0;
  }
  zub_compress_free(stream);
  return rv;
}

} // namespace

// Guesses the method from the leading bytes alone, so a match does not prove that the rest is
// valid. Input under three bytes, or under four for Zstandard, is unknown, and plain data is
// reported as unknown too, not as NO_METHOD.
compress_method_t detect_compression_method(const char *in_, size_t in_len)
{
  const auto *in = reinterpret_cast<const unsigned char *>(in_);
  if (in_len > 2 && in[0] == 0x1f && in[1] == 0x8b)
    return GZIP_METHOD;
  // A zlib header has 8 in the low four bits of its first byte, and its first two bytes, read as a
  // big-endian number, are a multiple of 31. For example, 0x78 0x9c is 30876, which is 31 times
  // 996.
  if (in_len > 2 && (in[0] & 0x0f) == 8 && ((unsigned(in[0]) << 8) | in[1]) % 31 == 0)
    return ZLIB_METHOD;
  if (in_len > 2 && in[0] == 0x5d && in[1] == 0 && in[2] == 0)
    return LZMA_METHOD;
  if (in_len > 3 && in[0] == 0x28 && in[1] == 0xb5 && in[2] == 0x2f && in[3] == 0xfd)
    return ZSTD_METHOD;
  return UNKNOWN_METHOD;
}

int zub_compress_supports_method(compress_method_t method)
{
  switch (method) {
  case NO_METHOD:
    return 1;
  case GZIP_METHOD:
  case ZLIB_METHOD:
    return zub_zlib_method_supported();
  case LZMA_METHOD:
    return zub_lzma_method_supported();
  case ZSTD_METHOD:
    return zub_zstd_method_supported();
  case UNKNOWN_METHOD:
  default:
    return 0;
  }
}

// Bit i is set when the method with value i is supported, so callers test it with 1u shifted by
// the method.
unsigned zub_compress_get_supported_method_bitmask(void)
{
  // Built from constant answers, so racing first calls store the same value.
  static std::atomic<unsigned> mask{0};
  unsigned m = mask.load(std::memory_order_relaxed);
  // Zero can stand for "not computed yet" because NO_METHOD is always supported, so a finished
  // mask has at least one bit set.
  if (!m) {
    for (int i = NO_METHOD; i <= UNKNOWN_METHOD; ++i)
      if (zub_compress_supports_method(compress_method_t(i)))
        m |= 1u << i;
    mask.store(m, std::memory_order_relaxed);
  }
  return m;
}

// The first matching row wins. GZIP_METHOD has two rows, and "gzip" is returned because it
// precedes "x-gzip"; reordering the table would change that. Methods without a row give null.
const char *compression_method_get_name(compress_method_t method)
{
  for (const auto &row : compression_method_names)
    if (row.method == method)
      return row.name;
  return nullptr;
}

// Searches instead of indexing, so a value outside the table gives null. UNKNOWN_METHOD has a row
// of its own and gets a real string.
const char *compression_method_get_human_name(compress_method_t method)
{
  for (const auto &row : compression_method_human_names)
    if (row.method == method)
      return row.name;
  return nullptr;
}

// The match is exact and case-sensitive: "gzip" and "x-gzip" both give GZIP_METHOD, while "GZIP"
// gives UNKNOWN_METHOD. The name must not be null.
compress_method_t compression_method_get_by_name(const char *name)
{
  for (const auto &row : compression_method_names)
    if (!strcmp(row.name, name))
      return row.method;
  return UNKNOWN_METHOD;
}

// Null for NO_METHOD and UNKNOWN_METHOD, which have no library behind them.
const char *zub_compress_version_str(compress_method_t method)
{
  switch (method) {
  case GZIP_METHOD:
  case ZLIB_METHOD:
    return zub_zlib_get_version_str();
  case LZMA_METHOD:
    return zub_lzma_get_version_str();
  case ZSTD_METHOD:
    return zub_zstd_get_version_str();
  default:
    return nullptr;
  }
}

const char *zub_compress_header_version_str(compress_method_t method)
{
  switch (method) {
  case GZIP_METHOD:
  case ZLIB_METHOD:
    return zub_zlib_get_header_version_str();
  case LZMA_METHOD:
    return zub_lzma_get_header_version_str();
  case ZSTD_METHOD:
    return zub_zstd_get_header_version_str();
  default:
    return nullptr;
  }
}

// size_in is the compressed size and size_out the expanded one. Small outputs pass whatever their
// ratio, and zero input returns early, which also avoids dividing by zero. The division drops the
// remainder: 100 bytes in and 2599 out count as a factor of 25.
int zub_compress_is_compression_bomb(size_t size_in, size_t size_out)
{
  if (size_in == 0 || size_out < CHECK_FOR_COMPRESSION_BOMB_AFTER)
    return 0;
  return size_out / size_in > MAX_UNCOMPRESSION_FACTOR;
}

// Returns null when the method is unknown or its back end cannot make a state. The caller releases
// the result with zub_compress_free.
zub_compress_state_t *zub_compress_new(int compress, compress_method_t method,
                                       compression_level_t level)
{
  auto *state = zub_new_zero<zub_compress_state_t>();
  state->method = method;
  switch (method) {
  case GZIP_METHOD:
  case ZLIB_METHOD:
    state->u.zlib_state = zub_zlib_compress_new(compress, method, level);
    if (!state->u.zlib_state)
      goto err;
    break;
  case LZMA_METHOD:
    state->u.lzma_state = zub_lzma_compress_new(compress, method, level);
    if (!state->u.lzma_state)
      goto err;
    break;
  case ZSTD_METHOD:
    state->u.zstd_state = zub_zstd_compress_new(compress, method, level);
    if (!state->u.zstd_state)
      goto err;
    break;
  case NO_METHOD:
    break;
  case UNKNOWN_METHOD:
  default:
    goto err;
  }
  // Counted only once nothing can fail any more, so the error path frees the record without
  // subtracting.
  total_compress_allocation += sizeof(zub_compress_state_t);
  return state;

err:
  zub_free_(state);
  return nullptr;
}

// Runs one step of the back end, which moves the caller's pointers and counts. The checks around
// it give callers that loop a guarantee: ZUB_COMPRESS_OK for a step that had work means some input
// was consumed or some output produced.
zub_compress_output_t zub_compress_process(zub_compress_state_t *state, char **out,
                                           size_t *out_len, const char **in, size_t *in_len,
                                           int finish)
{
  zub_require(state != NULL);
  const size_t in_len_orig = *in_len;
  const size_t out_len_orig = *out_len;

  // With work to do and no room for output, the back end is not called and the caller's pointers
  // stay put. The caller makes room and repeats the same call.
  if (*out_len == 0 && (*in_len > 0 || finish))
    return ZUB_COMPRESS_BUFFER_FULL;

  zub_compress_output_t rv;
  switch (state->method) {
  case NO_METHOD:
    rv = zub_cnone_compress_process(out, out_len, in, in_len, finish);
    break;
  case GZIP_METHOD:
  case ZLIB_METHOD:
    rv = zub_zlib_compress_process(state->u.zlib_state, out, out_len, in, in_len, finish);
    break;
  case LZMA_METHOD:
    rv = zub_lzma_compress_process(state->u.lzma_state, out, out_len, in, in_len, finish);
    break;
  case ZSTD_METHOD:
    rv = zub_zstd_compress_process(state->u.zstd_state, out, out_len, in, in_len, finish);
    break;
  default:
    return ZUB_COMPRESS_ERROR;
  }

  // A step with no input and no finish had nothing to do; only a step that
  // had work and made no progress means the back end is stuck.
  if (in_len_orig == 0 && !finish)
    return rv;
  // Turned into an error because a caller repeating the step on ZUB_COMPRESS_OK, as
  // zub_compress_impl does, could otherwise loop forever.
  if (zub_bug_if((rv == ZUB_COMPRESS_OK) && *in_len == in_len_orig &&
                 *out_len == out_len_orig)) {
    log_warn(LD_GENERAL,
             "More info on the bug: method == %s, finish == %d,  *in_len == in_len_orig == %lu, "
             "*out_len == out_len_orig == %lu",
             compression_method_get_human_name(state->method), finish,
             (unsigned long)in_len_orig, (unsigned long)out_len_orig);
    return ZUB_COMPRESS_ERROR;
  }
  return rv;
}

// Accepts null. The back end's state goes first, since the record holds the only pointer to it
// used here; the subtraction matches the addition in zub_compress_new.
void zub_compress_free_(zub_compress_state_t *state)
{
  if (!state)
    return;
  switch (state->method) {
  case GZIP_METHOD:
  case ZLIB_METHOD:
    zub_zlib_compress_free_(state->u.zlib_state);
    break;
  case LZMA_METHOD:
    zub_lzma_compress_free_(state->u.lzma_state);
    break;
  case ZSTD_METHOD:
    zub_zstd_compress_free_(state->u.zstd_state);
    break;
  default:
    break;
  }
  total_compress_allocation -= sizeof(zub_compress_state_t);
  zub_free_(state);
}

// Size of this one state, the common record plus whatever its back end reports. A NO_METHOD state
// is just the record.
size_t zub_compress_state_size(const zub_compress_state_t *state)
{
  zub_require(state);
  size_t size = sizeof(*state);
  switch (state->method) {
  case GZIP_METHOD:
  case ZLIB_METHOD:
    size += zub_zlib_compress_state_size(state->u.zlib_state);
    break;
  case LZMA_METHOD:
    size += zub_lzma_compress_state_size(state->u.lzma_state);
    break;
  case ZSTD_METHOD:
    size += zub_zstd_compress_state_size(state->u.zstd_state);
    break;
  default:
    break;
  }
  return size;
}

// The four counters are read one after another, so while other threads make or release states the
// sum may match no single moment.
size_t zub_compress_get_total_allocation(void)
{
  return total_compress_allocation.load(std::memory_order_relaxed) +
         total_zlib_allocation.load(std::memory_order_relaxed) +
         total_lzma_allocation.load(std::memory_order_relaxed) +
         total_zstd_allocation.load(std::memory_order_relaxed);
}

// Always demands a complete stream.
int zub_compress(char **out, size_t *out_len, const char *in, size_t in_len,
                 compress_method_t method)
{
  return zub_compress_impl(1, out, out_len, in, in_len, method, BEST_COMPRESSION, 1, LOG_WARN);
}

// With complete_only zero, truncated input can succeed with partial output. protocol_warn_level
// sets the log severity for bad input; the level argument passed on is just the one zub_compress
// uses.
int zub_uncompress(char **out, size_t *out_len, const char *in, size_t in_len,
                   compress_method_t method, int complete_only, int protocol_warn_level)
{
  return zub_compress_impl(0, out, out_len, in, in_len, method, BEST_COMPRESSION, complete_only,
                           protocol_warn_level);
}

// Must run before any state exists: releasing a state counted before the reset would take the
// unsigned total below zero and wrap it to a huge value.
void zub_compress_init(void)
{
  total_compress_allocation = 0;
  zub_zlib_init();
  zub_lzma_init();
  zub_zstd_init();
}

// zub_compress_init does not call this, so the check needs its own call.
void zub_compress_log_init_warnings(void)
{
  zub_zstd_warn_if_version_mismatched();
}
