#pragma once
// A private directory of numbered files ("1000", "1001", ...) with a cap on
// their number and a running total of their size, for caches whose entries
// are whole files. Files are written atomically; a file may carry a block of
// "key value" labels before its body. Only the numbered files are ours:
// anything else in the directory is never listed, counted or removed.
// Not locked: one thread at a time.

#include <cstddef>
#include <cstdint>

#include "lib/malloc/malloc.h"

struct config_line_t;
struct sandbox_cfg_t;
struct smartlist_t;
struct storage_dir_t;
struct zub_mmap_t;

// Opens (making it when missing) the private directory `dirname` for up to
// `max_files` files. Null when the directory cannot be made private. The
// directory is scanned on first use.
[[nodiscard]] storage_dir_t *storage_dir_new(const char *dirname, int max_files);
void storage_dir_free_(storage_dir_t *d);
#define storage_dir_free(d) FREE_AND_NULL(storage_dir_free_, (d))

// Allows every name the directory may use, and its temporary, in `cfg`.
// 0, or -1 when a registration failed.
int storage_dir_register_with_sandbox(storage_dir_t *d, sandbox_cfg_t **cfg);

// The names of the files, owned by `d`; null when the directory cannot be
// listed.
const smartlist_t *storage_dir_list(storage_dir_t *d);
// Their total size in bytes (0 when the directory cannot be listed).
uint64_t storage_dir_get_usage(storage_dir_t *d);
int storage_dir_get_max_files(storage_dir_t *d);

// The file mapped read-only, or null with errno kept.
[[nodiscard]] zub_mmap_t *storage_dir_map(storage_dir_t *d, const char *fname);
// The whole file as a new NUL-terminated string with its size in *sz_out
// (when given), or null.
[[nodiscard]] char *storage_dir_read(storage_dir_t *d, const char *fname, int bin,
                                     size_t *sz_out);

// Saving picks the lowest free number. Each returns 0 with the new name in
// *fname_out (when given; the caller frees it), or -1: when every name is
// taken, the directory cannot be listed, or the write failed.
[[nodiscard]] int storage_dir_save_chunks_to_file(storage_dir_t *d, const smartlist_t *chunks,
                                                  int binary, char **fname_out);
[[nodiscard]] int storage_dir_save_bytes_to_file(storage_dir_t *d, const uint8_t *data,
                                                 size_t length, int binary, char **fname_out);
[[nodiscard]] int storage_dir_save_string_to_file(storage_dir_t *d, const char *str, int binary,
                                                  char **fname_out);

// A labelled file: "key value\n" per label, one NUL, then the body bytes.
// A label whose key or value holds a line feed is refused (-1), since it
// would read back as other labels.
[[nodiscard]] int storage_dir_save_labeled_to_file(storage_dir_t *d,
                                                   const config_line_t *labels,
                                                   const uint8_t *data, size_t length,
                                                   char **fname_out);
// Maps a labelled file: its labels in *labels_out (when given; the caller
// frees them), *data_out at the body and *sz_out its length. The mapping must
// stay while the body is used. Null with errno kept, or EINVAL for a file
// that is not labelled.
[[nodiscard]] zub_mmap_t *storage_dir_map_labeled(storage_dir_t *d, const char *fname,
                                                  config_line_t **labels_out,
                                                  const uint8_t **data_out, size_t *sz_out);
// The same with a new copy of the body (not NUL-terminated).
[[nodiscard]] uint8_t *storage_dir_read_labeled(storage_dir_t *d, const char *fname,
                                                config_line_t **labels_out, size_t *sz_out);

// Removes one file (logged when that fails).
void storage_dir_remove_file(storage_dir_t *d, const char *fname);
// Removes the oldest files until the usage is at most `target_size` and at
// least `min_to_remove` were removed. 0, or -1 when the directory cannot be
// listed.
int storage_dir_shrink(storage_dir_t *d, uint64_t target_size, int min_to_remove);
// Removes every file.
int storage_dir_remove_all(storage_dir_t *d);
