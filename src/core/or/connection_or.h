#pragma once
// What the connection layer calls of the link protocol: the OR downcast,
// the close paths through the channel, peer identities and the
// extended-OR identifier map.

#include "core/or/or_connection_st.h"
#include "core/or/or_handshake_state.h"
#include "lib/log/hook.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"

inline or_connection_t *TO_OR_CONN(connection_t *c)
{
  zub_require(c->magic == OR_CONNECTION_MAGIC);
  return reinterpret_cast<or_connection_t *>(c);
}
inline const or_connection_t *CONST_TO_OR_CONN(const connection_t *c)
{
  return TO_OR_CONN(const_cast<connection_t *>(c));
}

struct or_options_t;
struct smartlist_t;

// Whether a consensus entry or a descriptor is known for the RSA identity.
int connection_or_digest_is_known_relay(const char *id_digest);
// Sets the link's own bucket pair from the options and the consensus: known
// relays get the global rate, others the per-connection one. With reset the
// pair is also refilled from now; a new link is set up this way before it
// opens.
void connection_or_update_token_buckets_helper(or_connection_t *conn, int reset,
                                               const or_options_t *options);
// The same, without refilling, for every OR connection of the list.
void connection_or_update_token_buckets(smartlist_t *conns, const or_options_t *options);

// The channel's flag; without a channel, 0 and no effect.
int connection_or_is_bad_for_new_circs(or_connection_t *or_conn);
void connection_or_mark_bad_for_new_circs(or_connection_t *or_conn);
// Marks a connection older than a week (any, with force) bad for new
// circuits. 1 when it was marked for close or already bad, else 0.
int connection_or_single_set_badness_(time_t now, or_connection_t *or_conn, int force);
// Judges the connections to one identity together: old ones, non-canonical
// ones beside a canonical one, and those a canonical or same-address better
// one makes redundant become bad.
void connection_or_group_set_badness_(smartlist_t *group, int force);

// Sets or clears is_canonical.
void connection_or_set_canonical(or_connection_t *or_conn, int is_canonical);
// Gives the connection a fresh random identifier, unique among live
// connections, and registers it under that identifier.
void connection_or_set_ext_or_identifier(or_connection_t *conn);
// Removes the connection from the identifier map and zeroes its
// identifier; nothing when it has none.
void connection_or_remove_from_ext_or_id_map(or_connection_t *conn);
void connection_or_clear_ext_or_id_map(void);
// The connection registered under a 20-byte identifier, or null.
or_connection_t *connection_or_get_by_ext_or_id(const char *id);

struct ed25519_public_key_t;
// Records the peer's identities on the connection and its channel; an
// identity once set never changes.
void connection_or_set_identity_digest(or_connection_t *conn, const char *rsa_digest,
                                       const ed25519_public_key_t *ed_id);
void connection_or_clear_identity(or_connection_t *conn);
void connection_or_clear_identity_map(void);
// Marks the connection (holding it open to flush when asked) and closes its
// channel for error unless the channel is already closing or closed.
void connection_or_close_for_error(or_connection_t *orconn, int flush);
// The last client use of the link's channel, 0 without a channel.
time_t connection_or_client_used(const or_connection_t *conn);
// Circuits on the link's channel, 0 without a channel.
int connection_or_get_num_circuits(const or_connection_t *conn);
void connection_or_close_normally(or_connection_t *orconn, int flush);
// Records a failed outgoing connect with an OR end reason and a text, and
// reports it to controllers.
void connection_or_connect_failed(or_connection_t *conn, int reason, const char *msg);
// A failed link: a connect still in progress is reported as failed, and the
// channel is closed for error unless it is already closing or closed.
void connection_or_notify_error(or_connection_t *conn, int reason, const char *msg);
struct cell_t;
// Packs a fixed-size cell onto the connection's output.
void connection_or_write_cell_to_buf(const cell_t *cell, or_connection_t *conn);
struct packed_cell_t;
// Puts the first `len` bytes of a cell already in wire form (514 or 512)
// onto the connection's output.
void connection_or_write_packed_cell_to_buf(const packed_cell_t *cell, size_t len,
                                            or_connection_t *conn);
// Advances the TLS handshake of a connection in a handshaking state.
// 0 (done, or waiting for the peer), or -1 after the failure was reported.
int connection_tls_continue_handshake(or_connection_t *conn);
void connection_or_about_to_close(or_connection_t *or_conn);
// Frees the counts of broken-connection reasons; with stop set, stops
// recording them.
void clear_broken_connection_map(int stop_recording);
// Counts the state a connection started here died in before opening.
void connection_or_note_state_when_broken(or_connection_t *orconn);
// The counts, most frequent first, for a bootstrap-problem report.
void connection_or_report_broken_states(int severity, log_domain_mask_t domain);
// Whether this process opened a link that is not yet open.
int connection_or_nonopen_was_started_here(or_connection_t *conn);
// Cells that still fit under the output high-water mark.
int connection_or_num_cells_writeable(or_connection_t *conn);
struct var_cell_t;
void connection_or_write_var_cell_to_buf(const var_cell_t *cell, or_connection_t *conn);
// Whether the identity, address and port of the connection failed to
// connect within the last minute; stale records are dropped on the way.
int connection_or_connect_failed_recently(const or_connection_t *conn);
unsigned connection_or_connect_failure_map_size(void);
void connection_or_clear_connect_failure_map(void);

// Link handlers; each returns 0, or a negative value after closing.
int connection_or_process_inbuf(or_connection_t *conn);
int connection_or_flushed_some(or_connection_t *conn);
// Whether the connection's channel has cells queued on its circuits.
int connection_or_has_cells_queued(or_connection_t *conn);
int connection_or_finished_flushing(or_connection_t *conn);
int connection_or_reached_eof(or_connection_t *conn);
int connection_or_finished_connecting(or_connection_t *conn);
// Creates the TLS object on the connection's socket (receiving: as the
// server side) and enters OR_CONN_STATE_TLS_HANDSHAKING. 0, or -1 when no
// TLS object could be made (the caller closes).
int connection_tls_start_handshake(or_connection_t *conn, int receiving);

// Opens an outgoing connection linked both ways with `chan`: null (and
// nothing linked) when refused (ourselves, failed within the minute, no
// proxy) or when the connect failed at once.
or_connection_t *connection_or_connect(const zub_addr_t *addr, uint16_t port,
                                       const char *id_digest, const ed25519_public_key_t *ed_id,
                                       channel_tls_t *chan);
// Stores the new state and tells the channel.
void connection_or_change_state(or_connection_t *conn, uint8_t state);
// Sets the identities, buckets, address and port of a connection, then
// judges its canonicity.
void connection_or_init_conn_from_address(or_connection_t *conn, const zub_addr_t *addr,
                                          uint16_t port, const char *id_digest,
                                          const ed25519_public_key_t *ed_id, int started_here);
// The connection is canonical when it goes to the address the node list
// gives for its peer; an incoming one takes that address as its name.
void connection_or_check_canonicity(or_connection_t *conn, int started_here);
// The initiator learned the peer's proved identities: 0, or -1 (reported)
// when they are not the ones it connected for.
int connection_or_client_learned_peer_id(or_connection_t *conn, const uint8_t *rsa_peer_id,
                                         const ed25519_public_key_t *ed_peer_id);

// ---- The link handshake (connection_or_handshake.cc)

// Finishes the TLS handshake of an accepted connection after the oldest
// handshake kind or a renegotiation. 0 or -1.
int connection_tls_finish_handshake(or_connection_t *conn);
// The TLS session's renegotiation callback; `arg` is the connection.
void connection_or_tls_renegotiated_cb(zub_tls_t *tls, void *arg);
// Forbids further renegotiation; nothing without a session.
void connection_or_block_renegotiation(or_connection_t *conn);
// Sends our VERSIONS: 3 and up with v3_plus, else 1 and 2. Always 0.
int connection_or_send_versions(or_connection_t *conn, int v3_plus);
// Sends our NETINFO once: 0, or -1 when an address cannot be encoded.
int connection_or_send_netinfo(or_connection_t *conn);
// Opens the connection and its channel and frees the handshake state.
int connection_or_set_state_open(or_connection_t *conn);

struct channel_t;
struct routerinfo_t;
// What OR connections ask of the relay, guard and authority layers above.
struct connection_or_hooks_t {
  zub_hook<int(const char *digest)> router_digest_is_me;
  zub_hook<int(const ed25519_public_key_t *id)> router_ed25519_id_is_me;
  // Our own descriptor, or null; its addresses go in NETINFO.
  zub_hook<const routerinfo_t *()> router_get_my_routerinfo;
  // A cell arrived: the network works.
  zub_hook<void()> note_internet_connectivity;
  zub_hook<void(channel_t *chan)> entry_guard_chan_failed;
  // EntryNodes or bridges choose the relays we link to ourselves.
  zub_hook<int(const or_options_t *options)> entry_list_is_constrained;
  // Test seam: how a relay we could not reach is marked down.
  zub_hook<void(const char *digest, int up)> router_set_status;
  // An authority's reachability test reached the relay.
  zub_hook<void(const zub_addr_t *addr, uint16_t port, const char *digest,
                const ed25519_public_key_t *ed_id)>
      dirserv_orconn_tls_done;
};
connection_or_hooks_t *connection_or_hooks(void);
void connection_or_hooks_reset(void);
