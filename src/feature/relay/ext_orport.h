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

// The cookie file: this header, then the cookie.
#define EXT_OR_PORT_AUTH_COOKIE_HEADER "! Extended ORPort Auth Cookie !\n"
constexpr size_t EXT_OR_PORT_AUTH_COOKIE_LEN = 32;
// The cookie a transport proxy proves it knows, once set (it stays the
// same across reloads).
extern uint8_t *ext_or_auth_cookie;
extern int ext_or_auth_cookie_is_set;

// The extended-OR-port cookie file's name (owned by the caller):
// ExtORPortCookieAuthFile, or "extended_orport_auth_cookie" in the data
// directory.
[[nodiscard]] char *get_ext_or_auth_cookie_file_name(void);
// With an extended OR port, makes the cookie and writes its file (0, or -1
// when the file cannot be written); without one, marks the cookie unset.
int init_ext_or_cookie_authentication(int is_enabled);
// Wipes and frees the cookie.
void ext_orport_free_all(void);
