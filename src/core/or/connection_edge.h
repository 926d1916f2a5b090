#pragma once
// Streams: ending them (END cells, end of file, a circuit destroyed under
// them), the checks the connection layer runs before freeing them, the
// streams closed here whose cells may still arrive (half-closed streams),
// stream IDs and CONNECTED bodies; and the client side's SOCKS step with
// its final replies and unattached closing.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/or/cell.h"
#include "core/or/edge_connection_st.h"
#include "core/or/reasons.h"
#include "lib/log/hook.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

struct circuit_t;
struct crypt_path_t;
struct origin_circuit_t;
struct rend_data_t;
struct smartlist_t;
struct zub_addr_t;

// The edge magic or the entry magic; anything else stops the program.
inline edge_connection_t *TO_EDGE_CONN(connection_t *c)
{
  zub_require(c->magic == EDGE_CONNECTION_MAGIC || c->magic == ENTRY_CONNECTION_MAGIC);
  return reinterpret_cast<edge_connection_t *>(c);
}
inline const edge_connection_t *CONST_TO_EDGE_CONN(const connection_t *c)
{
  return TO_EDGE_CONN(const_cast<connection_t *>(c));
}
inline entry_connection_t *TO_ENTRY_CONN(connection_t *c)
{
  zub_require(c->magic == ENTRY_CONNECTION_MAGIC);
  return reinterpret_cast<entry_connection_t *>(c);
}
inline const entry_connection_t *CONST_TO_ENTRY_CONN(const connection_t *c)
{
  return TO_ENTRY_CONN(const_cast<connection_t *>(c));
}
inline entry_connection_t *EDGE_TO_ENTRY_CONN(edge_connection_t *c)
{
  zub_require(c->base_.magic == ENTRY_CONNECTION_MAGIC);
  return reinterpret_cast<entry_connection_t *>(c);
}
inline connection_t *ENTRY_TO_CONN(entry_connection_t *c) { return &c->edge_.base_; }
inline edge_connection_t *ENTRY_TO_EDGE_CONN(entry_connection_t *c) { return &c->edge_; }

// The stream window: where it starts and what one SENDME adds.
#define STREAMWINDOW_START 500
#define STREAMWINDOW_INCREMENT 50
// The longest CONNECTED body: an IPv6 address with its type and a TTL.
#define MAX_CONNECTED_CELL_PAYLOAD_LEN 25

// The flags a BEGIN cell may carry after its address.
#define BEGIN_FLAG_IPV6_OK (1u << 0)
#define BEGIN_FLAG_IPV4_NOT_OK (1u << 1)
#define BEGIN_FLAG_IPV6_PREFERRED (1u << 2)

// A stream this end closed on a circuit built here, whose other end may
// still send cells for it.
struct half_edge_t {
  streamid_t stream_id;
  int sendmes_pending;  // stream-level SENDMEs that may still come
  int data_pending;     // DATA cells that may still come
  unsigned connected_pending : 1;
};

// ---- Ending streams

// Sends END with `reason` once: 0, or -1 (nothing else done) when an END
// went out already. A client never tells the exit why (MISC is sent); the
// reason given is kept in end_reason.
int connection_edge_end(edge_connection_t *conn, uint8_t reason);
// connection_edge_end with the reason of the socket's current error.
int connection_edge_end_errno(edge_connection_t *conn);
// A one-byte END for a stream that has no stream object; the sender's
// result.
int relay_send_end_cell_from_edge(streamid_t stream_id, circuit_t *circ, uint8_t reason,
                                  crypt_path_t *cpath_layer);
// The circuit carrying the stream is being freed. Returns 0.
int connection_edge_destroy(circid_t circ_id, edge_connection_t *conn);
// Whether the stream belongs to an onion service.
int connection_edge_is_rendezvous_stream(const edge_connection_t *conn);

// The connection layer's last look at a marked stream: each warns about
// what a stream should have done before closing.
void connection_edge_about_to_close(edge_connection_t *edge_conn);
void connection_exit_about_to_close(edge_connection_t *edge_conn);
void connection_ap_about_to_close(entry_connection_t *entry_conn);

// ---- New streams asked for at this end of a circuit

struct or_circuit_t;
// BEGIN or BEGIN_DIR: 0 when answered, -1 when the circuit must close.
int connection_exit_begin_conn(cell_t *cell, circuit_t *circ);
// RESOLVE on a relay circuit: 0, or -1 for an over-long body.
int connection_exit_begin_resolve(cell_t *cell, or_circuit_t *circ);

// ---- Stream handlers; each returns 0, or a negative value after closing

int connection_edge_process_inbuf(edge_connection_t *conn, int package_partial);
int connection_edge_flushed_some(edge_connection_t *conn);
int connection_edge_finished_flushing(edge_connection_t *conn);
int connection_edge_reached_eof(edge_connection_t *conn);
int connection_edge_finished_connecting(edge_connection_t *conn);
// Learns the original destination of a transparently redirected client
// stream and attaches it: the result of rewrite-and-attach, or -1 after
// closing it.
int connection_ap_process_transparent(entry_connection_t *conn);

// ---- Half-closed streams

// Whether a cell for `stream_id`, which matches no live stream, is one the
// closed stream may still receive; each takes what it allows (END and
// RESOLVED end the record). `half_streams` may be null.
int connection_half_edge_is_valid_data(smartlist_t *half_streams, streamid_t stream_id);
int connection_half_edge_is_valid_connected(smartlist_t *half_streams, streamid_t stream_id);
int connection_half_edge_is_valid_sendme(smartlist_t *half_streams, streamid_t stream_id);
int connection_half_edge_is_valid_end(smartlist_t *half_streams, streamid_t stream_id);
int connection_half_edge_is_valid_resolved(smartlist_t *half_streams, streamid_t stream_id);
// Orders the half-closed list: the key's stream ID against the member's.
int connection_half_edge_compare_bsearch(const void *key, const void **member);
void half_edge_free_(half_edge_t *he);
#define half_edge_free(he) FREE_AND_NULL(half_edge_free_, (he))
// Bytes held by every half-closed record of the process.
size_t half_streams_get_total_allocation(void);

// ---- Identifiers and payloads

// A stream ID no stream on the circuit uses, live or half-closed; 0 when
// there is none.
streamid_t get_unique_stream_id_by_circ(origin_circuit_t *circ);
// The CONNECTED body for `addr` and `ttl` into `payload_out` (at least
// MAX_CONNECTED_CELL_PAYLOAD_LEN bytes): its length, 8 or 25, or -1 for an
// address that is neither IPv4 nor IPv6.
int connected_cell_format_payload(uint8_t *payload_out, const zub_addr_t *addr, uint32_t ttl);

// ---- Client streams

// Reads the SOCKS negotiation of a stream in AP_CONN_STATE_SOCKS_WAIT. 0,
// or -1 after closing the stream.
int connection_ap_handshake_process_socks(entry_connection_t *conn);
// Rewrites a stream's destination and attaches it (to `circ` when given).
// 0, or -1 after closing it.
int connection_ap_rewrite_and_attach_if_allowed(entry_connection_t *conn, origin_circuit_t *circ,
                                                crypt_path_t *cpath);
// The application's final reply, sent once: `reply` as given, or (when
// replylen is 0) the reply of its protocol for `endreason`.
void connection_ap_handshake_socks_reply(entry_connection_t *conn, const char *reply,
                                         size_t replylen, int endreason);
// The final reply to a lookup, caching a usable answer in the address map.
void connection_ap_handshake_socks_resolved(entry_connection_t *conn, int answer_type,
                                            size_t answer_len, const uint8_t *answer, int ttl,
                                            time_t expires);
// Closes a client stream that is not on a circuit, sending its final reply
// first unless it had one; never sends END.
void connection_mark_unattached_ap_(entry_connection_t *conn, int endreason, int line,
                                    const char *file);
#define connection_mark_unattached_ap(c, r) \
  connection_mark_unattached_ap_((c), (r), __LINE__, ZUB_SRC_FILE_)
// Puts a stream in AP_CONN_STATE_CIRCUIT_WAIT on the list of streams
// waiting for a circuit, recording where from, and has the attach pass run
// after this loop turn. A stream marked for close is left off; one already
// on the list is reported and not added twice.
void connection_ap_mark_as_pending_circuit_(entry_connection_t *entry_conn, const char *fname,
                                            int lineno);
#define connection_ap_mark_as_pending_circuit(c) \
  connection_ap_mark_as_pending_circuit_((c), ZUB_SRC_FILE_, __LINE__)
// Takes a stream off the list of streams waiting for a circuit.
void connection_ap_mark_as_non_pending_circuit(entry_connection_t *entry_conn);
// Removes the stream from the streams waiting for a circuit, warning when
// it was still there.
void connection_ap_warn_and_unmark_if_pending_circ(entry_connection_t *entry_conn,
                                                   const char *where);
// One pass over the waiting streams: each is attached, closed or kept
// waiting. Without `retry` nothing happens unless a stream was added since
// the last pass.
void connection_ap_attach_pending(int retry);
// Puts back every waiting stream missing from the list (a bug, reported),
// then runs a pass with retry.
void connection_ap_rescan_and_attach_pending(void);
// Frees the list of waiting streams (not the streams) and its event.
void connection_edge_free_all(void);
// The final reply to a lookup whose answer is an address (IPv4 or IPv6).
void connection_ap_handshake_socks_resolved_addr(entry_connection_t *conn, const zub_addr_t *answer,
                                                 int ttl, time_t expires);

// What streams ask of the layers above them: the DNS port, the address
// map, path bias, the older onion-service client and the exit resolver.
struct connection_edge_hooks_t {
  // The client side's rewrite and attach of a stream whose request is
  // complete: 0, or -1 when it was refused.
  zub_hook<int(entry_connection_t *conn, origin_circuit_t *circ, crypt_path_t *cpath)>
      connection_ap_handshake_rewrite_and_attach;
  zub_hook<void(edge_connection_t *conn)> connection_dns_remove;
  zub_hook<void(entry_connection_t *conn)> dnsserv_reject_request;
  zub_hook<void(entry_connection_t *conn, int answer_type, size_t answer_len,
                const char *answer, int ttl)>
      dnsserv_resolved;
  zub_hook<void(entry_connection_t *for_conn, const char *address, const zub_addr_t *val,
                const char *exitname, int ttl)>
      client_dns_set_addressmap;
  zub_hook<void(entry_connection_t *for_conn, const char *address, const char *v,
                const char *exitname, int ttl)>
      client_dns_set_reverse_addressmap;
  zub_hook<void(origin_circuit_t *circ)> pathbias_mark_use_success;
  zub_hook<void(const rend_data_t *rend_data)> rend_client_note_connection_attempt_ended;
};
connection_edge_hooks_t *connection_edge_hooks(void);
void connection_edge_hooks_reset(void);

// ---- Client stream requests, retries and timeouts

struct connection_t;
struct cpath_build_state_t;
struct extend_info_t;
// Sends BEGIN (BEGIN_DIR for a tunnelled directory request) for a stream
// just attached to its circuit in AP_CONN_STATE_CIRCUIT_WAIT, and moves it
// to AP_CONN_STATE_CONNECT_WAIT. 0, or -1 when the stream was closed or the
// circuit is gone.
int connection_ap_handshake_send_begin(entry_connection_t *ap_conn);
// Sends RESOLVE (a reverse lookup for RESOLVE_PTR) for an attached stream
// and moves it to AP_CONN_STATE_RESOLVE_WAIT. 0, or -1 when the stream was
// closed, the circuit is gone, or the circuit is not general-purpose (the
// caller closes the stream).
int connection_ap_handshake_send_resolve(entry_connection_t *ap_conn);
// The flags a BEGIN for this stream carries after its address.
uint32_t connection_ap_get_begincell_flags(entry_connection_t *ap_conn);
// Puts a stream whose exit failed it retriably back to waiting for a
// circuit (or for its controller). Returns 0.
int connection_ap_detach_retriable(entry_connection_t *conn, origin_circuit_t *circ, int reason);
// The once-per-second pass: streams that never reached a circuit give up
// at SocksTimeout; streams whose exit is late are retried elsewhere.
void connection_ap_expire_beginning(void);
// The internal stream of a tunnelled directory request, linked to
// `partner` and waiting for a circuit; null on failure. `digest` (20
// bytes) must be given for begindir.
entry_connection_t *connection_ap_make_link(connection_t *partner, char *address, uint16_t port,
                                            const char *digest, int session_group,
                                            int isolation_flags, int use_begindir,
                                            int want_onehop);
// The link to the relay `failed_digest` failed: closes the one-hop streams
// waiting for it.
void connection_ap_fail_onehop(const char *failed_digest, cpath_build_state_t *build_state);
// The relay of `info` could not be used as exit: streams that only
// preferred it go elsewhere.
void circuit_discard_optional_exit_enclaves(extend_info_t *info);
