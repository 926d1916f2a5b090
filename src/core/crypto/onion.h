#pragma once
// The bodies of the circuit-creation cells (CREATE, CREATE_FAST, CREATE2
// and their replies, in fixed link cells) and of the extension relay cells
// (EXTEND, EXTEND2 and their replies) in host form, with their parsing,
// checking and writing. The only place that knows these byte layouts; every
// function is a pure translation and keeps no state.

#include <cstdint>

#include "core/or/cell.h"
#include "core/or/relay.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/log/hook.h"
#include "lib/net/address.h"

struct networkstatus_t;

// An old-style CREATE or EXTEND whose onion-skin area starts with these 16
// bytes carries an ntor onion skin right behind them.
#define NTOR_CREATE_MAGIC "ntorNTORntorNTOR"
#define NTOR_CREATE_MAGIC_LEN 16

// A CREATE, CREATE_FAST or CREATE2 request.
struct create_cell_t {
  uint8_t cell_type;
  uint16_t handshake_type;
  uint16_t handshake_len;  // bytes used in onionskin
  uint8_t onionskin[CELL_PAYLOAD_SIZE - 4];
};

// The matching CREATED, CREATED_FAST or CREATED2 answer.
struct created_cell_t {
  uint8_t cell_type;
  uint16_t handshake_len;  // bytes used in reply
  uint8_t reply[CELL_PAYLOAD_SIZE - 2];
};

// An EXTEND or EXTEND2 body: where the next hop is, who it is, and the
// request to pass on.
struct extend_cell_t {
  uint8_t cell_type;  // RELAY_COMMAND_EXTEND or RELAY_COMMAND_EXTEND2
  zub_addr_port_t orport_ipv4;
  zub_addr_port_t orport_ipv6;  // EXTEND2 only; else unspecified
  uint8_t node_id[DIGEST_LEN];
  ed25519_public_key_t ed_pubkey;  // all zero when absent
  create_cell_t create_cell;
};

// An EXTENDED or EXTENDED2 body.
struct extended_cell_t {
  uint8_t cell_type;  // RELAY_COMMAND_EXTENDED or RELAY_COMMAND_EXTENDED2
  created_cell_t created_cell;
};

// Clears the record and fills it; `handshake_len` bytes of `onionskin` are
// copied (more than the record holds is fatal).
void create_cell_init(create_cell_t *cell_out, uint8_t cell_type, uint16_t handshake_type,
                      uint16_t handshake_len, const uint8_t *onionskin);

// Parsers of received cells and bodies: 0 with the record filled, or -1
// for a cell that is malformed or of the wrong kind. They never log.
[[nodiscard]] int create_cell_parse(create_cell_t *cell_out, const cell_t *cell_in);
[[nodiscard]] int created_cell_parse(created_cell_t *cell_out, const cell_t *cell_in);
// `command` is the relay command the body came with; a body longer than
// RELAY_PAYLOAD_SIZE is refused.
[[nodiscard]] int extend_cell_parse(extend_cell_t *cell_out, uint8_t command,
                                    const uint8_t *payload, size_t payload_len);
[[nodiscard]] int extended_cell_parse(extended_cell_t *cell_out, uint8_t command,
                                      const uint8_t *payload, size_t payload_len);

// Writers: the command byte and the payload of a fixed cell (the circuit ID
// is the caller's), 0 or -1 for a record that fails its check. The relayed
// form passes on a request this relay did not make, of any handshake type;
// the plain form, for our own requests, refuses unknown types.
[[nodiscard]] int create_cell_format(cell_t *cell_out, const create_cell_t *cell_in);
[[nodiscard]] int create_cell_format_relayed(cell_t *cell_out, const create_cell_t *cell_in);
[[nodiscard]] int created_cell_format(cell_t *cell_out, const created_cell_t *cell_in);
// Writers of relay bodies into a buffer of RELAY_PAYLOAD_SIZE bytes, with
// the relay command and the body length; 0 or -1.
[[nodiscard]] int extend_cell_format(uint8_t *command_out, uint16_t *len_out,
                                     uint8_t *payload_out, const extend_cell_t *cell_in);
[[nodiscard]] int extended_cell_format(uint8_t *command_out, uint16_t *len_out,
                                       uint8_t *payload_out, const extended_cell_t *cell_in);

// The consensus, read from the network view above, for whether EXTEND2
// bodies name the next hop's Ed25519 identity under ExtendByEd25519ID auto.
struct onion_hooks_t {
  zub_hook<int32_t(const networkstatus_t *ns, const char *param_name, int32_t default_val,
                   int32_t min_val, int32_t max_val)>
      networkstatus_get_param;
};
onion_hooks_t *onion_hooks(void);
void onion_hooks_reset(void);
