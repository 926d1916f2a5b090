#pragma once
// The extended OR port's authentication files and command records.

#include <cstddef>
#include <cstdint>

#include "lib/malloc/malloc.h"

// One extended-OR command: its type, its body length and the body, in one
// allocation.
struct ext_or_cmd_t {
  uint16_t cmd;
  uint16_t len;
  char body[];
};

// A record with room for `len` zeroed body bytes and `len` set; the caller
// owns it and releases it with ext_or_cmd_free().
[[nodiscard]] inline ext_or_cmd_t *ext_or_cmd_new(uint16_t len)
{
  auto *cmd = static_cast<ext_or_cmd_t *>(zub_malloc_zero(offsetof(ext_or_cmd_t, body) + len));
  cmd->len = len;
  return cmd;
}

inline void ext_or_cmd_free_(ext_or_cmd_t *cmd) { zub_free_(cmd); }
#define ext_or_cmd_free(c) FREE_AND_NULL(ext_or_cmd_free_, (c))

struct or_connection_t;
// The extended OR port's handlers for input and for all output flushed; 0,
// or negative after closing the connection.
int connection_ext_or_process_inbuf(or_connection_t *or_conn);
int connection_ext_or_finished_flushing(or_connection_t *or_conn);
// Offers the authentication types on a new extended-OR connection (type
// 1, then the end marker 0) and waits for the client's choice. Returns 0.
int connection_ext_or_start_auth(or_connection_t *or_conn);

// The extended-OR-port cookie file's name (owned by the caller), or null
// when no extended OR port is configured.
[[nodiscard]] char *get_ext_or_auth_cookie_file_name(void);
