// The link-handshake state and the digests of the cells it records.

#include "core/or/or_handshake_state.h"

#include "core/or/cell.h"
#include "core/or/or_connection_st.h"
#include "feature/nodelist/zubcert.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"

// One table serves all connections. or_handshake_hooks hands out its address, so a hook set
// through that pointer is what the code below calls next.
static or_handshake_hooks_t hooks;

or_handshake_hooks_t *or_handshake_hooks(void)
{
  return &hooks;
}

void or_handshake_hooks_reset(void)
{
  hooks = or_handshake_hooks_t();
}

int connection_init_or_handshake_state(or_connection_t *conn, int started_here)
{
  // Keeping the first state matters: its digests may already cover cells that a fresh state would
  // have lost.
  if (conn->handshake_state) {
    log_warn(LD_BUG, "Duplicate call to connection_init_or_handshake_state!");
    return 0;
  }
  auto *s = zub_new_zero<or_handshake_state_t>();
  // The field is one bit wide, so a nonzero argument such as 2 would be stored as 0 without this
  // step.
  s->started_here = started_here ? 1 : 0;
  // Both directions record from the start; direction_digest returns null once a flag is cleared,
  // and later cells are then left out.
  s->digest_sent_data = 1;
  s->digest_received_data = 1;
  if (!started_here) {
    if (const zub_cert_t *link = hooks.get_current_link_cert_cert())
      s->own_link_cert = zub_cert_dup(link);
  }
  s->certs = or_handshake_certs_new();
  s->certs->started_here = s->started_here;
  conn->handshake_state = s;
  return 0;
}

void or_handshake_state_free_(or_handshake_state_t *state)
{
  if (!state)
    return;
  crypto_digest_free(state->digest_sent);
  crypto_digest_free(state->digest_received);
  or_handshake_certs_free(state->certs);
  zub_cert_free(state->own_link_cert);
  // Wiping comes last because the calls above still need the pointers stored in the record.
  memwipe(state, 0xBE, sizeof(*state));
  zub_free_(state);
}

// The digest of the cell's direction, made on first use; null when that
// direction is no longer recorded.
static crypto_digest_t *direction_digest(or_handshake_state_t *state, int incoming)
{
  if (incoming ? !state->digest_received_data : !state->digest_sent_data)
    return nullptr;
  // A reference to the state's own pointer, so a digest created below is kept for the next cell.
  crypto_digest_t *&d = incoming ? state->digest_received : state->digest_sent;
  if (!d)
    d = crypto_digest256_new(DIGEST_SHA256);
  return d;
}

void or_handshake_state_record_cell(or_connection_t *conn, or_handshake_state_t *state,
                                    const cell_t *cell, int incoming)
{
  crypto_digest_t *d = direction_digest(state, incoming);
  if (!d)
    return;
  // This only warns; the cell is still added to the sent digest.
  if (!incoming) {
    log_warn(LD_BUG,
             "We shouldn't be sending any non-variable-length cells while making a handshake "
             "digest.  But we think we are sending one with type %d.",
             int(cell->command));
  }
  packed_cell_t packed;
  cell_pack(&packed, cell, conn->wide_circ_ids);
  // The length follows the same circuit-ID width that cell_pack used, so the digest covers exactly
  // the wire bytes.
  crypto_digest_add_bytes(d, reinterpret_cast<const char *>(packed.body),
                          get_cell_network_size(conn->wide_circ_ids));
  memwipe(&packed, 0, sizeof(packed));
}

void or_handshake_state_record_var_cell(or_connection_t *conn, or_handshake_state_t *state,
                                        const var_cell_t *cell, int incoming)
{
  crypto_digest_t *d = direction_digest(state, incoming);
  if (!d)
    return;
  uint8_t hdr[VAR_CELL_MAX_HEADER_SIZE];
  const int n = var_cell_pack_header(cell, hdr, conn->wide_circ_ids);
  // Only the n header bytes written are hashed. Adding header and payload separately gives the
  // same digest as hashing them joined.
  crypto_digest_add_bytes(d, reinterpret_cast<const char *>(hdr), size_t(n));
  crypto_digest_add_bytes(d, reinterpret_cast<const char *>(cell->payload), cell->payload_len);
  memwipe(hdr, 0, sizeof(hdr));
}
