#pragma once
// The single front end for compressed data: method names and detection,
// streaming states, one-shot routines, streaming into a buf_t, the
// decompression-bomb test, and counters of the memory live states hold.
// zlib serves gzip and deflate; "identity" passes bytes through; LZMA and
// Zstandard are known by name and magic bytes but have no back end here.

#include <cstddef>

#include "lib/malloc/malloc.h"

struct buf_t;

enum compress_method_t : int {
  NO_METHOD = 0,
  GZIP_METHOD = 1,
  ZLIB_METHOD = 2,
  LZMA_METHOD = 3,
  ZSTD_METHOD = 4,
  UNKNOWN_METHOD = 5,
};

enum compression_level_t : int {
  BEST_COMPRESSION = 0,
  HIGH_COMPRESSION = 1,
  MEDIUM_COMPRESSION = 2,
  LOW_COMPRESSION = 3,
};

enum zub_compress_output_t : int {
  ZUB_COMPRESS_OK = 0,          // input consumed as far as possible; more may come
  ZUB_COMPRESS_DONE = 1,        // the stream ended
  ZUB_COMPRESS_BUFFER_FULL = 2, // more output space is needed
  ZUB_COMPRESS_ERROR = 3,
};

// A stream expands past this many bytes before the bomb test applies.
constexpr size_t CHECK_FOR_COMPRESSION_BOMB_AFTER = 1024 * 64;
// Largest output/input ratio a decompressed stream may reach.
constexpr size_t MAX_UNCOMPRESSION_FACTOR = 25;

struct zub_zlib_compress_state_t;
struct zub_lzma_compress_state_t;
struct zub_zstd_compress_state_t;

struct zub_compress_state_t {
  compress_method_t method;
  union {
    zub_zlib_compress_state_t *zlib_state;
    zub_lzma_compress_state_t *lzma_state;
    zub_zstd_compress_state_t *zstd_state;
  } u; // no back end for NO_METHOD
};

struct compression_method_name_t {
  const char *name;
  compress_method_t method;
};
struct compression_method_human_name_t {
  compress_method_t method;
  const char *name;
};
extern const compression_method_name_t compression_method_names[6];
extern const compression_method_human_name_t compression_method_human_names[6];

// The method suggested by the first bytes of `in`; UNKNOWN_METHOD when none.
compress_method_t detect_compression_method(const char *in, size_t in_len);
int zub_compress_supports_method(compress_method_t method);
// Bit m is set for every supported method m.
unsigned zub_compress_get_supported_method_bitmask(void);
// Protocol name ("gzip", "deflate", ...), or null.
const char *compression_method_get_name(compress_method_t method);
// Name for people ("gzipped", ...), or null for values out of range.
const char *compression_method_get_human_name(compress_method_t method);
// Exact, case-sensitive match of a protocol name; UNKNOWN_METHOD otherwise.
compress_method_t compression_method_get_by_name(const char *name);
// Version of the library serving the method, at run time and at build time;
// null for methods without a library.
const char *zub_compress_version_str(compress_method_t method);
const char *zub_compress_header_version_str(compress_method_t method);

// 1 when producing size_out bytes from size_in is a decompression bomb.
int zub_compress_is_compression_bomb(size_t size_in, size_t size_out);

// A new streaming state (compress 1, decompress 0), or null for methods
// without a back end. The caller releases it with zub_compress_free().
[[nodiscard]] zub_compress_state_t *zub_compress_new(int compress, compress_method_t method,
                                                     compression_level_t level);
// One step: consumes from *in and produces into *out, advancing both and
// lowering both counts. With `finish`, no more input will come.
zub_compress_output_t zub_compress_process(zub_compress_state_t *state, char **out,
                                           size_t *out_len, const char **in, size_t *in_len,
                                           int finish);
void zub_compress_free_(zub_compress_state_t *state);
#define zub_compress_free(st) FREE_AND_NULL(zub_compress_free_, (st))
size_t zub_compress_state_size(const zub_compress_state_t *state);
// Memory held by every live state of every thread (approximate while other
// threads work).
size_t zub_compress_get_total_allocation(void);
// The part of it held by each back end (0 for one compiled out).
size_t zub_zlib_get_total_allocation(void);
size_t zub_zstd_get_total_allocation(void);
size_t zub_lzma_get_total_allocation(void);

// One-shot forms. Return 0 and a new buffer in *out (the caller frees it) of
// *out_len bytes; -1 with *out null and *out_len 0 on failure. Decompressed
// output is followed by a NUL that *out_len does not count.
[[nodiscard]] int zub_compress(char **out, size_t *out_len, const char *in, size_t in_len,
                               compress_method_t method);
[[nodiscard]] int zub_uncompress(char **out, size_t *out_len, const char *in, size_t in_len,
                                 compress_method_t method, int complete_only,
                                 int protocol_warn_level);

// Streams `data` through the state into the end of `buf`; `done` ends the
// stream (and flushes it). Returns 0, or -1 when the stream failed.
[[nodiscard]] int buf_add_compress(buf_t *buf, zub_compress_state_t *state, const char *data,
                                   size_t data_len, int done);

// Start-up: zeroes the counters before any state exists.
void zub_compress_init(void);
// Start-up, after logging is configured: back-end version warnings.
void zub_compress_log_init_warnings(void);
