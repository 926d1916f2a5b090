/*
 * Declares the back ends as matching sets of functions: a support test, version strings, creation,
 * one processing step, release and size. A state belongs to the back end that made it and must go
 * back to that one's step and release functions. A zlib step advances the caller's pointers and
 * lowers the counts, so a stream is driven by repeated calls until the result says it ended or
 * failed. A zlib state also carries its estimated size, which joins a shared atomic total on
 * creation and leaves it on release. The identity method has only a step function and keeps no
 * state.
 */
#pragma once
// Back ends of the compression front end; only compress.cc calls them.

#include <zlib.h>

#include <atomic>
#include <cstddef>

#include "lib/compress/compress.h"

// The stream is embedded rather than pointed to, so zlib's own memory must be ended before this
// struct is freed. The direction in compress selects deflateEnd or inflateEnd and must not change
// after creation.
struct zub_zlib_compress_state_t {
  z_stream stream;
  int compress;         // 1 compressing, 0 decompressing
  size_t input_so_far;  // over the stream's life, for the bomb test
  size_t output_so_far;
  // Set once at creation, so release subtracts exactly what was added.
  size_t allocation;    // estimated memory of this state
};

// Kept for the methods without a back end; never created.
struct zub_lzma_compress_state_t {
  int compress;
  size_t input_so_far;
  size_t output_so_far;
  size_t allocation;
};
struct zub_zstd_compress_state_t {
  int compress;
  int have_called_end;
  size_t input_so_far;
  size_t output_so_far;
  size_t allocation;
};

// Each back end's states' estimated memory, read where it lies by the
// front end's total: a relay's memory check takes that for every cell.
extern std::atomic<size_t> total_zlib_allocation;
extern std::atomic<size_t> total_lzma_allocation;
extern std::atomic<size_t> total_zstd_allocation;

int zub_zlib_method_supported(void);
const char *zub_zlib_get_version_str(void);
const char *zub_zlib_get_header_version_str(void);
// Returns null when zlib refuses to set up the stream; nothing is then counted or left to free.
zub_zlib_compress_state_t *zub_zlib_compress_new(int compress, compress_method_t method,
                                                 compression_level_t level);
zub_compress_output_t zub_zlib_compress_process(zub_zlib_compress_state_t *state, char **out,
                                                size_t *out_len, const char **in,
                                                size_t *in_len, int finish);
void zub_zlib_compress_free_(zub_zlib_compress_state_t *state);
size_t zub_zlib_compress_state_size(const zub_zlib_compress_state_t *state);
void zub_zlib_init(void);

// Everything it needs is in the arguments, so a stream may be split between calls at any byte.
zub_compress_output_t zub_cnone_compress_process(char **out, size_t *out_len, const char **in,
                                                 size_t *in_len, int finish);

int zub_lzma_method_supported(void);
const char *zub_lzma_get_version_str(void);
const char *zub_lzma_get_header_version_str(void);
zub_lzma_compress_state_t *zub_lzma_compress_new(int compress, compress_method_t method,
                                                 compression_level_t level);
zub_compress_output_t zub_lzma_compress_process(zub_lzma_compress_state_t *state, char **out,
                                                size_t *out_len, const char **in,
                                                size_t *in_len, int finish);
void zub_lzma_compress_free_(zub_lzma_compress_state_t *state);
size_t zub_lzma_compress_state_size(const zub_lzma_compress_state_t *state);
void zub_lzma_init(void);

int zub_zstd_method_supported(void);
int zub_zstd_can_use_static_apis(void);
const char *zub_zstd_get_version_str(void);
const char *zub_zstd_get_header_version_str(void);
zub_zstd_compress_state_t *zub_zstd_compress_new(int compress, compress_method_t method,
                                                 compression_level_t level);
zub_compress_output_t zub_zstd_compress_process(zub_zstd_compress_state_t *state, char **out,
                                                size_t *out_len, const char **in,
                                                size_t *in_len, int finish);
void zub_zstd_compress_free_(zub_zstd_compress_state_t *state);
size_t zub_zstd_compress_state_size(const zub_zstd_compress_state_t *state);
void zub_zstd_init(void);
void zub_zstd_warn_if_version_mismatched(void);
