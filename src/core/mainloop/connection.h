#pragma once
// Connections: every endpoint the daemon reads or writes through the event
// loop. One base record, `connection_t`, and six record kinds that embed it
// as their first member; the vocabulary of types and states; construction,
// the consistency check, marking, closing and freeing; searches over the
// registry and a few diagnostics. Main thread only.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/or/entry_port_cfg_st.h"
#include "lib/log/hook.h"
#include "lib/net/address.h"

struct buf_t;
struct event;
struct smartlist_t;
struct evdns_server_port;

// Connection types.
#define CONN_TYPE_MIN_ 3
#define CONN_TYPE_OR_LISTENER 3
#define CONN_TYPE_OR 4
#define CONN_TYPE_EXIT 5
#define CONN_TYPE_AP_LISTENER 6
#define CONN_TYPE_AP 7
#define CONN_TYPE_DIR_LISTENER 8
#define CONN_TYPE_DIR 9
// 10 is not assigned.
#define CONN_TYPE_CONTROL_LISTENER 11
#define CONN_TYPE_CONTROL 12
#define CONN_TYPE_AP_TRANS_LISTENER 13
#define CONN_TYPE_AP_NATD_LISTENER 14
#define CONN_TYPE_AP_DNS_LISTENER 15
#define CONN_TYPE_EXT_OR 16
#define CONN_TYPE_EXT_OR_LISTENER 17
#define CONN_TYPE_AP_HTTP_CONNECT_LISTENER 18
#define CONN_TYPE_MAX_ 19

// Magic numbers: the first word of every record.
#define BASE_CONNECTION_MAGIC 0x7C3C304Eu
#define OR_CONNECTION_MAGIC 0x7D31FF03u
#define EDGE_CONNECTION_MAGIC 0xF0374013u
#define ENTRY_CONNECTION_MAGIC 0xBB4A5703u
#define DIR_CONNECTION_MAGIC 0x9988FFEEu
#define CONTROL_CONNECTION_MAGIC 0x8ABC765Du
#define LISTENER_CONNECTION_MAGIC 0x1A1AC741u

// States, numbered per type.
#define LISTENER_STATE_READY 0

#define OR_CONN_STATE_MIN_ 1
#define OR_CONN_STATE_CONNECTING 1
#define OR_CONN_STATE_PROXY_HANDSHAKING 2
#define OR_CONN_STATE_TLS_HANDSHAKING 3
#define OR_CONN_STATE_TLS_CLIENT_RENEGOTIATING 4
#define OR_CONN_STATE_TLS_SERVER_RENEGOTIATING 5
#define OR_CONN_STATE_OR_HANDSHAKING_V2 6
#define OR_CONN_STATE_OR_HANDSHAKING_V3 7
#define OR_CONN_STATE_OPEN 8
#define OR_CONN_STATE_MAX_ 8

#define EXT_OR_CONN_STATE_MIN_ 1
#define EXT_OR_CONN_STATE_AUTH_WAIT_AUTH_TYPE 1
#define EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_NONCE 2
#define EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_HASH 3
#define EXT_OR_CONN_STATE_OPEN 4
#define EXT_OR_CONN_STATE_FLUSHING 5
#define EXT_OR_CONN_STATE_MAX_ 5

#define EXIT_CONN_STATE_MIN_ 1
#define EXIT_CONN_STATE_RESOLVING 1
#define EXIT_CONN_STATE_CONNECTING 2
#define EXIT_CONN_STATE_OPEN 3
#define EXIT_CONN_STATE_RESOLVEFAILED 4
#define EXIT_CONN_STATE_MAX_ 4

#define AP_CONN_STATE_MIN_ 5
#define AP_CONN_STATE_SOCKS_WAIT 5
#define AP_CONN_STATE_RENDDESC_WAIT 6
#define AP_CONN_STATE_CONTROLLER_WAIT 7
#define AP_CONN_STATE_CIRCUIT_WAIT 8
#define AP_CONN_STATE_CONNECT_WAIT 9
#define AP_CONN_STATE_RESOLVE_WAIT 10
#define AP_CONN_STATE_OPEN 11
#define AP_CONN_STATE_NATD_WAIT 12
#define AP_CONN_STATE_HTTP_CONNECT_WAIT 13
#define AP_CONN_STATE_MAX_ 13

#define DIR_CONN_STATE_MIN_ 1
#define DIR_CONN_STATE_CONNECTING 1
#define DIR_CONN_STATE_CLIENT_SENDING 2
#define DIR_CONN_STATE_CLIENT_READING 3
#define DIR_CONN_STATE_CLIENT_FINISHED 4
#define DIR_CONN_STATE_SERVER_COMMAND_WAIT 5
#define DIR_CONN_STATE_SERVER_WRITING 6
#define DIR_CONN_STATE_MAX_ 6

#define CONTROL_CONN_STATE_MIN_ 1
#define CONTROL_CONN_STATE_OPEN 1
#define CONTROL_CONN_STATE_NEEDAUTH 2
#define CONTROL_CONN_STATE_MAX_ 2

#define EXIT_PURPOSE_MIN_ 1
#define EXIT_PURPOSE_CONNECT 1
#define EXIT_PURPOSE_RESOLVE 2
#define EXIT_PURPOSE_MAX_ 2

// Progress of an outgoing proxy handshake; the first state is "none".
#define PROXY_NONE 0
#define PROXY_INFANT 1

struct connection_t {
  uint32_t magic;
  uint8_t state;
  unsigned type : 5;
  unsigned purpose : 5;

  unsigned read_blocked_on_bw : 1;
  unsigned write_blocked_on_bw : 1;
  unsigned hold_open_until_flushed : 1;
  unsigned inbuf_reached_eof : 1;
  unsigned in_flushed_some : 1;
  unsigned in_connection_handle_write : 1;
  // Writing, through a write callback run by hand in this pass of the loop;
  // the write event is watched only if the socket then pushes back.
  unsigned writing_soon : 1;
  // Stream output held for a later write pass while links have more input
  // waiting (connection_start_writing_soon); writing_soon is set meanwhile.
  unsigned write_held : 1;
  // Writing stopped, the write event still watched: output added later in
  // the same pass watches it again without a change the event library would
  // pass on to the kernel; the event's next report unwatches it.
  unsigned write_idle : 1;
  // A link's flush left its last partial record for the cells queued behind
  // it, which join it later in this pass (connection_hold_link_tail);
  // writing_soon is set meanwhile.
  unsigned link_tail_held : 1;
  // The held tail already waited one turn of the held tails' event.
  unsigned link_tail_waited : 1;
  // No cells came: the next flush sends the tail as it is.
  unsigned link_tail_due : 1;
  // A link's last flush stopped at its write allowance alone, the socket
  // having taken all of it: the next runs in this pass.
  unsigned write_cut_short : 1;
  unsigned linked : 1;
  unsigned reading_from_linked_conn : 1;
  unsigned writing_to_linked_conn : 1;
  unsigned active_on_link : 1;
  unsigned linked_conn_is_closed : 1;
  unsigned proxy_state : 4;

  int s;  // the socket, -1 when none
  int conn_array_index;  // position in the registry, -1 when not registered

  struct event *read_event;
  struct event *write_event;
  buf_t *inbuf;
  buf_t *outbuf;
  size_t outbuf_flushlen;  // bytes of outbuf ready to be flushed
  uint8_t write_held_passes;  // write passes the held output waited

  time_t timestamp_last_read_allowed;
  time_t timestamp_last_write_allowed;
  time_t timestamp_created;

  int socket_family;
  zub_addr_t addr;
  uint16_t port;

  uint16_t marked_for_close;  // source line of the mark, 0 when unmarked
  const char *marked_for_close_file;

  char *address;  // the peer as text, or a unix socket's path
  connection_t *linked_conn;
  uint64_t global_identifier;

  uint32_t n_read_conn_bw;
  uint32_t n_written_conn_bw;
};

struct listener_connection_t {
  connection_t base_;
  struct evdns_server_port *dns_server_port;  // datagram listeners only
  entry_port_cfg_t entry_cfg;  // from the port line
  unsigned accept_paused : 1;  // not reading: accept ran out of descriptors
};

// Constructors: a new zeroed record of the kind the type names, not yet
// registered; the caller owns it until connection_add().
[[nodiscard]] connection_t *connection_new(int type, int socket_family);
struct or_connection_t;
struct edge_connection_t;
struct entry_connection_t;
struct dir_connection_t;
struct control_connection_t;
[[nodiscard]] or_connection_t *or_connection_new(int type, int socket_family);
[[nodiscard]] edge_connection_t *edge_connection_new(int type, int socket_family);
[[nodiscard]] entry_connection_t *entry_connection_new(int type, int socket_family);
[[nodiscard]] dir_connection_t *dir_connection_new(int socket_family);
[[nodiscard]] control_connection_t *control_connection_new(int socket_family);
[[nodiscard]] listener_connection_t *listener_connection_new(int type, int socket_family);
void connection_init(time_t now, connection_t *conn, int type, int socket_family);

// Makes two socketless connections an in-process pair.
void connection_link_connections(connection_t *conn_a, connection_t *conn_b);

listener_connection_t *TO_LISTENER_CONN(connection_t *c);
const listener_connection_t *CONST_TO_LISTENER_CONN(const connection_t *c);

int connection_state_is_open(const connection_t *conn);
int connection_state_is_connecting(const connection_t *conn);
int connection_is_listener(const connection_t *conn);
int connection_is_moribund(const connection_t *conn);
int conn_listener_type_supports_af_unix(int type);

// Texts the caller must not free; the unknown forms share static buffers.
const char *conn_type_to_string(int type);
const char *conn_state_to_string(int type, int state);

// Stops the program when an invariant of the record is broken; `now` is
// not used.
void assert_connection_ok(const connection_t *conn, time_t now);

// Marking for close: the connection is closed and freed after the current
// callback or loop pass. Line and file name who decided it.
void connection_mark_for_close_(connection_t *conn, int line, const char *file);
void connection_mark_for_close_internal_(connection_t *conn, int line, const char *file);
#define connection_mark_for_close(c) connection_mark_for_close_((c), __LINE__, ZUB_SRC_FILE_)
#define connection_mark_for_close_internal(c) \
  connection_mark_for_close_internal_((c), __LINE__, ZUB_SRC_FILE_)
// Marks and keeps the connection until its queued output is flushed.
#define connection_mark_and_flush_(c, line, file)   \
  do {                                              \
    connection_t *mf_c_ = (c);                      \
    connection_mark_for_close_(mf_c_, (line), (file)); \
    if (mf_c_->marked_for_close)                    \
      mf_c_->hold_open_until_flushed = 1;           \
  } while (0)
#define connection_mark_and_flush(c) connection_mark_and_flush_((c), __LINE__, ZUB_SRC_FILE_)

// For ports whose protocol handler does not exist yet: a connection whose
// unread input passed `limit` bytes, the largest message its protocol
// allows, is closed with a warning naming the port. 0, or -1 once marked.
int connection_close_if_input_exceeds(connection_t *conn, size_t limit);
// The peer has finished: marks the connection for close. Returns 0.
int connection_close_at_eof(connection_t *conn);

// Closes the socket now and drops unflushed output; the record stays.
void connection_close_immediate(connection_t *conn);
// The last notification of a marked connection before it leaves the registry.
void connection_about_to_close_connection(connection_t *conn);
// Frees a connection that is out of the registry and off the closeable list.
void connection_free_(connection_t *conn);
#define connection_free(c) FREE_AND_NULL(connection_free_, (c))
// Releases everything the record owns, telling nobody.
void connection_free_minimal(connection_t *conn);
// Housekeeping, once per second: gives up on held-open connections that
// have not written for 15 seconds.
void connection_expire_held_open(void);
void connection_mark_all_noncontrol_listeners(void);
void connection_mark_all_noncontrol_connections(void);
// Makes the open listeners match the configured ports, adding new ones to
// `new_conns` when given; with close_all_noncontrol only control listeners
// stay. 0, or -1 when a configured port could not be opened.
int retry_all_listeners(smartlist_t *new_conns, int close_all_noncontrol);

// Reading and writing. Return 0, or -1 when the connection failed (it is
// then marked). With `force`, all flushable output goes regardless of the
// buckets.
int connection_handle_read(connection_t *conn);
int connection_handle_write(connection_t *conn, int force);
int connection_flush(connection_t *conn);
// The type's handlers for input, partial flush and complete flush; negative
// means the handler has marked the connection.
int connection_process_inbuf(connection_t *conn, int package_partial);
int connection_flushed_some(connection_t *conn);
int connection_finished_flushing(connection_t *conn);
// Appends output. zlib 0 appends the bytes; 1 feeds them through a
// directory connection's compression state; -1 also ends the stream.
void connection_write_to_buf_impl_(const char *string, size_t len, connection_t *conn,
                                   int zlib);
inline void connection_buf_add(const char *string, size_t len, connection_t *conn)
{
  connection_write_to_buf_impl_(string, len, conn, 0);
}
// The same, by the name the directory and control code use.
inline void connection_write_to_buf(const char *string, size_t len, connection_t *conn)
{
  connection_buf_add(string, len, conn);
}
struct dir_connection_t;
void connection_buf_add_compress(const char *string, size_t len, dir_connection_t *conn,
                                 int done);
// Moves every byte of `buf` onto the connection's output.
void connection_buf_add_buf(connection_t *conn, buf_t *buf);
size_t connection_get_inbuf_len(const connection_t *conn);
size_t connection_get_outbuf_len(const connection_t *conn);
int connection_buf_get_bytes(char *string, size_t len, connection_t *conn);
int connection_buf_get_line(connection_t *conn, char *data, size_t *data_len);
int connection_fetch_from_buf_http(connection_t *conn, char **headers_out, size_t max_headerlen,
                                   char **body_out, size_t *body_used, size_t max_bodylen,
                                   int force_complete);
int connection_wants_to_flush(const connection_t *conn);
// True past ten cell payloads of flushable output: stream producers stop.
int connection_outbuf_too_full(const connection_t *conn);
// Warns that the proxy of a connection closed before reaching it failed.
void log_failed_proxy_connection(connection_t *conn);

// Searches over the registry; marked connections never match. The lists
// are new and the caller frees them; the connections stay the registry's.
connection_t *connection_get_by_type(int type);
connection_t *connection_get_by_type_state(int type, int state);
connection_t *connection_get_by_global_id(uint64_t id);
connection_t *connection_get_by_type_addr_port_purpose(int type, const zub_addr_t *addr,
                                                       uint16_t port, int purpose);
connection_t *connection_get_by_type_state_rendquery(int type, int state,
                                                     const char *rendquery);
smartlist_t *connection_list_by_type_state(int type, int state);
smartlist_t *connection_list_by_type_purpose(int type, int purpose);
smartlist_t *connection_dir_list_by_purpose_and_resource(int purpose, const char *resource);
smartlist_t *connection_dir_list_by_purpose_resource_and_state(int purpose,
                                                               const char *resource,
                                                               int state);
int any_other_active_or_conns(const or_connection_t *this_conn);

void clock_skew_warning(const connection_t *conn, long apparent_skew, int trusted,
                        uint32_t domain, const char *received, const char *source);
void connection_dump_buffer_mem_stats(int severity);
// Process teardown: releases every registered connection, notifying nobody.
void connection_free_all(void);

struct channel_t;
struct circuit_guard_state_t;
struct crypt_path_t;
struct hs_ident_dir_conn_t;
struct hs_ident_edge_conn_t;
struct or_handshake_state_t;
struct rend_data_t;
struct socks_request_t;
struct spooled_resource_t;
struct transport_t;
enum compress_method_t : int;

// What the connection layer (connection*.cc, listener.cc, mainloop.cc) calls
// of the modules that own each kind of connection: the per-type handlers of
// the read, write, connect and close paths, their records' parts, and the
// few queries of higher layers a connection needs. Start-up fills it.
struct connection_hooks_t {
  // OR connections (the link layer, core/or) and extended-OR connections
  // (feature/relay)
  zub_hook<void(or_connection_t *or_conn, int is_canonical)> connection_or_set_canonical;
  zub_hook<void(or_connection_t *conn)> connection_or_set_ext_or_identifier;
  zub_hook<void(or_connection_t *or_conn)> connection_or_about_to_close;
  zub_hook<void(or_connection_t *conn)> connection_or_clear_identity;
  zub_hook<void(or_connection_t *orconn, int flush)> connection_or_close_for_error;
  zub_hook<void(or_connection_t *orconn, int flush)> connection_or_close_normally;
  zub_hook<void(or_connection_t *conn)> connection_or_remove_from_ext_or_id_map;
  zub_hook<void(or_handshake_state_t *state)> or_handshake_state_free_;
  zub_hook<time_t(const or_connection_t *conn)> connection_or_client_used;
  zub_hook<int(or_connection_t *conn)> connection_or_finished_connecting;
  zub_hook<int(or_connection_t *conn)> connection_or_finished_flushing;
  zub_hook<int(or_connection_t *conn)> connection_or_flushed_some;
  // Whether the link's channel has cells queued that have not reached its
  // output yet.
  zub_hook<int(or_connection_t *conn)> connection_or_has_cells_queued;
  zub_hook<void(or_connection_t *conn, int reason, const char *msg)> connection_or_notify_error;
  zub_hook<int(or_connection_t *conn)> connection_or_process_inbuf;
  zub_hook<int(or_connection_t *conn)> connection_or_reached_eof;
  zub_hook<int(const or_connection_t *conn)> connection_or_get_num_circuits;
  zub_hook<int(or_connection_t *conn, int receiving)> connection_tls_start_handshake;
  zub_hook<int(or_connection_t *conn)> connection_tls_continue_handshake;
  zub_hook<int(int e)> errno_to_orconn_end_reason;
  zub_hook<void(int stop_recording)> clear_broken_connection_map;
  zub_hook<void()> connection_or_clear_connect_failure_map;
  zub_hook<void()> connection_or_clear_ext_or_id_map;
  zub_hook<void()> connection_or_clear_identity_map;
  zub_hook<void(channel_t *chan)> channel_notify_flushed;
  zub_hook<void(channel_t *chan)> channel_close_for_error;
  zub_hook<void(const or_connection_t *or_conn)> dos_close_client_conn;
  zub_hook<int(const zub_addr_t *addr)> dos_conn_addr_get_defense_type;
  zub_hook<int(or_connection_t *or_conn)> connection_ext_or_start_auth;
  zub_hook<int(or_connection_t *or_conn)> connection_ext_or_process_inbuf;
  zub_hook<int(or_connection_t *or_conn)> connection_ext_or_finished_flushing;
  // Exit and client streams (core/or), their SOCKS requests and circuits
  zub_hook<socks_request_t *()> socks_request_new;
  zub_hook<void(socks_request_t *req)> socks_request_free_;
  zub_hook<void(edge_connection_t *edge_conn)> connection_exit_about_to_close;
  zub_hook<void(entry_connection_t *entry_conn)> connection_ap_about_to_close;
  zub_hook<void(entry_connection_t *entry_conn, const char *where)>
      connection_ap_warn_and_unmark_if_pending_circ;
  zub_hook<void(entry_connection_t *conn, int endreason, int line, const char *file)>
      connection_mark_unattached_ap_;
  zub_hook<int(entry_connection_t *conn)> connection_ap_process_transparent;
  zub_hook<int(edge_connection_t *conn)> connection_edge_end_errno;
  zub_hook<int(edge_connection_t *conn)> connection_edge_finished_connecting;
  zub_hook<int(edge_connection_t *conn)> connection_edge_finished_flushing;
  zub_hook<int(edge_connection_t *conn)> connection_edge_flushed_some;
  zub_hook<int(edge_connection_t *conn, int package_partial)> connection_edge_process_inbuf;
  zub_hook<int(edge_connection_t *conn)> connection_edge_reached_eof;
  zub_hook<void(const crypt_path_t *cp)> assert_cpath_layer_ok;
  zub_hook<void(const edge_connection_t *conn)> assert_connection_edge_not_dns_pending;
  zub_hook<int(const zub_addr_t *addr)> socks_policy_permits_address;
  // Directory connections (feature/dircommon) with their guards (feature/client)
  zub_hook<void(dir_connection_t *dir_conn)> connection_dir_about_to_close;
  zub_hook<int(dir_connection_t *conn)> connection_dir_finished_connecting;
  zub_hook<int(dir_connection_t *conn)> connection_dir_finished_flushing;
  zub_hook<int(dir_connection_t *conn)> connection_dir_process_inbuf;
  zub_hook<int(dir_connection_t *conn)> connection_dir_reached_eof;
  zub_hook<int(dir_connection_t *conn)> connection_dirserv_flushed_some;
  zub_hook<void(spooled_resource_t *spooled)> spooled_resource_free_;
  zub_hook<void(circuit_guard_state_t *state)> circuit_guard_state_free_;
  zub_hook<void(circuit_guard_state_t **guard_state_p)> entry_guard_cancel;
  zub_hook<int(const zub_addr_t *addr)> dir_policy_permits_address;
  // Control connections (feature/control)
  zub_hook<void(control_connection_t *conn)> connection_control_closed;
  zub_hook<int(control_connection_t *conn)> connection_control_finished_flushing;
  zub_hook<int(control_connection_t *conn)> connection_control_process_inbuf;
  zub_hook<int(control_connection_t *conn)> connection_control_reached_eof;
  zub_hook<void()> control_update_global_event_mask;
  // Onion-service state of streams and directory connections (feature/hs,
  // feature/rend)
  zub_hook<void(hs_ident_dir_conn_t *ident)> hs_ident_dir_conn_free_;
  zub_hook<void(hs_ident_edge_conn_t *ident)> hs_ident_edge_conn_free_;
  zub_hook<void(rend_data_t *data)> rend_data_free_;
  zub_hook<int(const char *one, const char *two)> rend_cmp_service_ids;
  zub_hook<const char *(const rend_data_t *rend_data)> rend_data_get_address;
  // Outgoing proxies: bridges' and transports' SOCKS arguments (feature/client),
  // the HTTP CONNECT answer (feature/dircommon)
  zub_hook<const smartlist_t *(const zub_addr_t *addr, uint16_t port)>
      get_socks_args_by_bridge_addrport;
  zub_hook<int(const zub_addr_t *addr, uint16_t port, const transport_t **transport)>
      get_transport_by_bridge_addrport;
  zub_hook<char *(const zub_addr_t *addr, uint16_t port)> pt_get_socks_args_for_proxy_addrport;
  zub_hook<int(const char *headers, int *code, time_t *date, compress_method_t *compression,
               char **reason)>
      parse_http_response;
  // Listeners: the configured ports (app/config), DNS ports (feature/client)
  zub_hook<smartlist_t *()> get_configured_ports;
  zub_hook<void(connection_t *conn)> dnsserv_configure_listener;
  zub_hook<void(connection_t *conn)> dnsserv_close_listener;
  // After each loop turn: marked circuits, and channels (core/or)
  zub_hook<void()> circuit_close_all_marked;
  zub_hook<void()> channel_run_cleanup;
  zub_hook<void()> channel_listener_run_cleanup;
  // Our address (app/config), and the interface lookup and reaction of the
  // address-change check
  zub_hook<void()> reset_last_resolved_addr;
  zub_hook<int(int severity, sa_family_t family, zub_addr_t *addr)> get_interface_address6;
  zub_hook<void(int on_client_conn)> ip_address_changed;
  // Test seams, wired by nobody: unset, the layer's own call. The
  // non-blocking accept; the handlers the read and write callbacks run
  // (connection_handle_read, connection_handle_write); the flushed-some
  // dispatch of the write path (connection_flushed_some).
  zub_hook<int(int sockfd, struct sockaddr *addr, socklen_t *len)> accept;
  zub_hook<int(connection_t *conn)> handle_read;
  zub_hook<int(connection_t *conn, int force)> handle_write;
  zub_hook<int(connection_t *conn)> flushed_some;
};
connection_hooks_t *connection_hooks(void);
void connection_hooks_reset(void);

#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
