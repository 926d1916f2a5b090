#pragma once
// A control-port connection.

#include <cstdint>

#include "core/mainloop/connection.h"

struct smartlist_t;

struct control_connection_t {
  connection_t base_;
  uint64_t event_mask;
  unsigned have_sent_protocolinfo : 1;
  unsigned is_owning_control_connection : 1;
  smartlist_t *ephemeral_onion_services;  // texts holding key material
  char *safecookie_client_hash;  // secret; wiped before release
  uint32_t incoming_cmd_len;
  uint32_t incoming_cmd_cur_len;
  char *incoming_cmd;
};

#define SAFECOOKIE_SERVER_NONCE_LEN 32
#define SAFECOOKIE_CLIENT_HASH_LEN 32
