#pragma once
// The spool's document lookups, for tests.

#include <cstddef>
#include <cstdint>
#include <ctime>

struct cached_dir_t;
struct spooled_resource_t;

// Output is topped up while it holds fewer bytes than this; piecewise items
// go out this many bytes at a time.
constexpr size_t DIRSERV_BUFFER_MIN = 16384;
constexpr size_t DIRSERV_CACHED_DIR_CHUNK_SIZE = 8192;

// The text of an eager item's document (not NUL-terminated), its length and
// publication time. 0, or -1 when it is missing or may only be sent
// encrypted and `conn_is_encrypted` is 0.
int spooled_resource_lookup_body(const spooled_resource_t *spooled, int conn_is_encrypted,
                                 const uint8_t **body_out, size_t *size_out,
                                 time_t *published_out);
// The served consensus copy a DIR_SPOOL_NETWORKSTATUS item names, or null;
// *published_out (when given) is its publication time.
cached_dir_t *spooled_resource_lookup_cached_dir(const spooled_resource_t *spooled,
                                                 time_t *published_out);
