/*
 * Creates, checks, marks, closes and frees connection records, which are variants built around a
 * common connection_t and told apart by type and magic. The end of a connection comes in stages:
 * marking puts it on the closeable list, the about-to-close step requires that mark, and the final
 * free requires that the connection has left both that list and the connection array. Work that
 * belongs to other modules is reached through a shared table of hooks, which must be filled in
 * before the constructors and close paths that call it. The names for types and states feed the
 * log messages.
 */
#include "core/mainloop/connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/mainloop/listener.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channel.h"
#include "core/or/channeltls.h"
#include "core/or/circuitlist.h"
#include "core/or/connection_edge.h"
#include "core/or/connection_or.h"
#include "core/or/dos.h"
#include "core/or/socks_request.h"
#include "feature/client/entrynodes.h"
#include "feature/control/control.h"
#include "feature/control/control_events.h"
#include "feature/dircommon/directory.h"
#include "feature/hs/hs_ident.h"
#include "feature/relay/dns.h"
#include "feature/rend/rendcommon.h"
#include "lib/buf/buffers.h"
#include "lib/compress/compress.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/net/buffers_net.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"
#include "lib/tls/zubtls.h"
#include "lib/wallclock/wallclock.h"

namespace {
connection_hooks_t hooks;
}  // namespace

// Returns the one table of the process, not a copy, so an entry set through this pointer takes
// effect for the next call that uses it.
connection_hooks_t *connection_hooks(void)
{
  return &hooks;
}

// Assigns over the table in place, so pointers obtained earlier stay valid and see the initial
// entries again.
void connection_hooks_reset(void)
{
  hooks = connection_hooks_t{};
}

namespace {

// Counts every connection ever created; the next one's global identifier.
uint64_t n_connections_allocated = 0;
// The allocation of a stream's output chunks: one TLS record of a link.
constexpr size_t STREAM_OUT_CHUNK_ALLOC = 16384;

// Maps a type to the record layout it uses. OR and extended OR connections share one layout, the
// listener types share another, and a type not listed gets the base record. The allocation size,
// the magic checks and the listener test all follow from this mapping, so a new type has to be
// entered here.
uint32_t magic_for_type(int type)
{
  switch (type) {
    case CONN_TYPE_OR:
    case CONN_TYPE_EXT_OR:
      return OR_CONNECTION_MAGIC;
    case CONN_TYPE_EXIT:
      return EDGE_CONNECTION_MAGIC;
    case CONN_TYPE_AP:
      return ENTRY_CONNECTION_MAGIC;
    case CONN_TYPE_DIR:
      return DIR_CONNECTION_MAGIC;
    case CONN_TYPE_CONTROL:
      return CONTROL_CONNECTION_MAGIC;
    case CONN_TYPE_OR_LISTENER:
    case CONN_TYPE_AP_LISTENER:
    case CONN_TYPE_DIR_LISTENER:
    case CONN_TYPE_CONTROL_LISTENER:
    case CONN_TYPE_AP_TRANS_LISTENER:
    case CONN_TYPE_AP_NATD_LISTENER:
    case CONN_TYPE_AP_DNS_LISTENER:
    case CONN_TYPE_EXT_OR_LISTENER:
    case CONN_TYPE_AP_HTTP_CONNECT_LISTENER:
      return LISTENER_CONNECTION_MAGIC;
    default:
      return BASE_CONNECTION_MAGIC;
  }
}

// A size too small for the type would let the constructors' casts reach past the allocation, so a
// new record layout needs its own case here. Only a plain connection_t may fall through to the
// default.
size_t record_size_for_magic(uint32_t magic)
{
  switch (magic) {
    case OR_CONNECTION_MAGIC:
      return sizeof(or_connection_t);
    case EDGE_CONNECTION_MAGIC:
      return sizeof(edge_connection_t);
    case ENTRY_CONNECTION_MAGIC:
      return sizeof(entry_connection_t);
    case DIR_CONNECTION_MAGIC:
      return sizeof(dir_connection_t);
    case CONTROL_CONNECTION_MAGIC:
      return sizeof(control_connection_t);
    case LISTENER_CONNECTION_MAGIC:
      return sizeof(listener_connection_t);
    default:
      return sizeof(connection_t);
  }
}

// Derived from the magic, so a listener type added to magic_for_type is recognized here without a
// second list.
bool type_is_listener(int type)
{
  return magic_for_type(type) == LISTENER_CONNECTION_MAGIC;
}

// Allocates the full record for the type, zeroed, and returns its base part. The constructors cast
// that pointer back to the larger record, which works only while the base sits at the very start
// of it.
connection_t *allocate_and_init(int type, int socket_family)
{
  const uint32_t magic = magic_for_type(type);
  auto *conn = static_cast<connection_t *>(zub_malloc_zero(record_size_for_magic(magic)));
  connection_init(time(nullptr), conn, type, socket_family);
  return conn;
}

// Which record a type's magic check names when it fails.
void require_magic_of_type(const connection_t *conn)
{
  // connection_init sets type and magic together, so a mismatch means that the type was changed
  // later, the record was overwritten, or the pointer does not lead to a live connection.
  switch (magic_for_type(conn->type)) {
    case OR_CONNECTION_MAGIC: zub_require(conn->magic == OR_CONNECTION_MAGIC); break;
    case EDGE_CONNECTION_MAGIC: zub_require(conn->magic == EDGE_CONNECTION_MAGIC); break;
    case ENTRY_CONNECTION_MAGIC: zub_require(conn->magic == ENTRY_CONNECTION_MAGIC); break;
    case DIR_CONNECTION_MAGIC: zub_require(conn->magic == DIR_CONNECTION_MAGIC); break;
    case CONTROL_CONNECTION_MAGIC: zub_require(conn->magic == CONTROL_CONNECTION_MAGIC); break;
    case LISTENER_CONNECTION_MAGIC: zub_require(conn->magic == LISTENER_CONNECTION_MAGIC); break;
    default: zub_require(conn->magic == BASE_CONNECTION_MAGIC); break;
  }
}

// Removes the socket file of a unix listener. Only a socket is removed: a
// file, directory or link now at that path is not ours to delete.
void remove_unix_listener_socket(const char *path)
{
  // lstat does not follow a symbolic link, so a link at this path is seen as a link and left
  // alone. stat would report on the socket it points to.
  struct stat st;
  if (lstat(path, &st) < 0) {
    // A path that is already gone needs no removal, so ENOENT stays silent here and after the
    // unlink below.
    if (errno != ENOENT)
      log_warn(LD_NET, "Could not unlink %s: %s", path, strerror(errno));
    return;
  }
  if (!S_ISSOCK(st.st_mode)) {
    log_warn(LD_NET, "Not removing %s: it is no longer a socket.", path);
    return;
  }
  if (unlink(path) < 0 && errno != ENOENT)
    log_warn(LD_NET, "Could not unlink %s: %s", path, strerror(errno));
}

// The TLS object closes the socket when it goes, unless it is already
// closed here.
void release_or_conn_tls(or_connection_t *or_conn)
{
  if (!or_conn->tls)
    return;
  connection_t *conn = &or_conn->base_;
  // Once the socket is closed its number may already belong to another connection, so the TLS
  // object has to let go of it before it is freed.
  if (!SOCKET_OK(conn->s)) {
    zub_tls_release_socket(or_conn->tls);
  } else {
    // In this branch TLS does the closing. Setting conn->s to -1 keeps the socket step of
    // connection_free_minimal from closing the same descriptor a second time.
    zub_release_socket_ownership(conn->s);
    conn->s = -1;
  }
  zub_tls_free(or_conn->tls);
}

void wipe_and_free_string(char *s)
{
  // The wipe runs up to the terminator, so bytes stored after it are not covered. Null is
  // accepted.
  if (s) {
    memwipe(s, 0, strlen(s));
    zub_free(s);
  }
}

}  // namespace

// ---- Construction -------------------------------------------------------

void connection_init(time_t now, connection_t *conn, int type, int socket_family)
{
  conn->magic = magic_for_type(type);
  // Zero is a valid descriptor and a valid array index, so a zeroed record would seem to own both.
  // The value -1 stands for none.
  conn->s = -1;
  conn->conn_array_index = -1;
  conn->socket_family = socket_family;
  // The counter is read before it is raised: the first connection gets 0, the second 1. Resetting
  // the hooks does not restart it.
  conn->global_identifier = n_connections_allocated++;
  conn->type = unsigned(type);
  // A listener accepts connections and carries no data itself, so both of its buffers stay null.
  // Code that handles connections of any type must check for that.
  if (!type_is_listener(type)) {
    conn->inbuf = buf_new();
    // A stream's output arrives a relay payload at a time and leaves in one
    // send per chunk: chunks the size of a link's TLS record take a burst
    // of payloads in a quarter of the sends the default chunks need.
    conn->outbuf = type == CONN_TYPE_EXIT || type == CONN_TYPE_AP
                       ? buf_new_with_capacity(STREAM_OUT_CHUNK_ALLOC - CHUNK_OVERHEAD)
                       : buf_new();
  }
  // All three times start at the moment of creation, so a connection that has never read or
  // written does not look idle since time 0.
  conn->timestamp_created = now;
  conn->timestamp_last_read_allowed = now;
  conn->timestamp_last_write_allowed = now;
}

// The hooks run on a record that connection_init has already filled in. The canonical flag is set
// to 0 for both types, and only an extended OR connection is given its identifier here.
or_connection_t *or_connection_new(int type, int socket_family)
{
  zub_require(type == CONN_TYPE_OR || type == CONN_TYPE_EXT_OR);
  auto *or_conn = reinterpret_cast<or_connection_t *>(allocate_and_init(type, socket_family));
  connection_hooks()->connection_or_set_canonical(or_conn, 0);
  if (type == CONN_TYPE_EXT_OR)
    connection_hooks()->connection_or_set_ext_or_identifier(or_conn);
  return or_conn;
}

edge_connection_t *edge_connection_new(int type, int socket_family)
{
  zub_require(type == CONN_TYPE_EXIT);
  return reinterpret_cast<edge_connection_t *>(allocate_and_init(type, socket_family));
}

// Attaches a SOCKS request at once, because assert_connection_ok demands one in every state of an
// AP connection. The traffic flag follows the address family given: AF_INET allows IPv4 and
// AF_INET6 allows IPv6, while another family, such as AF_UNIX, sets neither here.
entry_connection_t *entry_connection_new(int type, int socket_family)
{
  zub_require(type == CONN_TYPE_AP);
  auto *entry = reinterpret_cast<entry_connection_t *>(allocate_and_init(type, socket_family));
  entry->socks_request = connection_hooks()->socks_request_new();
  if (socket_family == AF_INET)
    entry->entry_cfg.ipv4_traffic = 1;
  else if (socket_family == AF_INET6)
    entry->entry_cfg.ipv6_traffic = 1;
  return entry;
}

dir_connection_t *dir_connection_new(int socket_family)
{
  return reinterpret_cast<dir_connection_t *>(allocate_and_init(CONN_TYPE_DIR, socket_family));
}

control_connection_t *control_connection_new(int socket_family)
{
  return reinterpret_cast<control_connection_t *>(
      allocate_and_init(CONN_TYPE_CONTROL, socket_family));
}

listener_connection_t *listener_connection_new(int type, int socket_family)
{
  zub_require(type_is_listener(type));
  return reinterpret_cast<listener_connection_t *>(allocate_and_init(type, socket_family));
}

// Picks the constructor for the type and returns the base part of the record it made, so the extra
// set-up of OR and AP connections is not bypassed. A type that has no case and is no listener gets
// a bare connection_t.
connection_t *connection_new(int type, int socket_family)
{
  switch (type) {
    case CONN_TYPE_OR:
    case CONN_TYPE_EXT_OR:
      return &or_connection_new(type, socket_family)->base_;
    case CONN_TYPE_EXIT:
      return &edge_connection_new(type, socket_family)->base_;
    case CONN_TYPE_AP:
      return ENTRY_TO_CONN(entry_connection_new(type, socket_family));
    case CONN_TYPE_DIR:
      return &dir_connection_new(socket_family)->base_;
    case CONN_TYPE_CONTROL:
      return &control_connection_new(socket_family)->base_;
    default:
      if (type_is_listener(type))
        return &listener_connection_new(type, socket_family)->base_;
      return allocate_and_init(type, socket_family);
  }
}

// Joins two connections that have no sockets of their own. Both directions are set together
// because assert_connection_ok requires each end to point back at the other, and it refuses a
// linked connection that holds a socket.
void connection_link_connections(connection_t *conn_a, connection_t *conn_b)
{
  zub_require(! SOCKET_OK(conn_a->s));
  zub_require(! SOCKET_OK(conn_b->s));
  conn_a->linked = 1;
  conn_b->linked = 1;
  conn_a->linked_conn = conn_b;
  conn_b->linked_conn = conn_a;
}

// The magic is checked before the cast, so handing in another kind of connection is fatal instead
// of leading to reads of the wrong fields.
listener_connection_t *TO_LISTENER_CONN(connection_t *c)
{
  zub_require(c->magic == LISTENER_CONNECTION_MAGIC);
  return reinterpret_cast<listener_connection_t *>(c);
}

const listener_connection_t *CONST_TO_LISTENER_CONN(const connection_t *c)
{
  // The const is cast away only to reuse the magic check; the result is const again on return.
  return TO_LISTENER_CONN(const_cast<connection_t *>(c));
}

// ---- Predicates and texts -----------------------------------------------

int connection_state_is_open(const connection_t *conn)
{
  zub_require(conn);
  // A connection marked for close is not open, whatever its state says. An extended OR connection
  // otherwise counts as open in each of its states, while directory connections and listeners
  // never do.
  if (conn->marked_for_close)
    return 0;
  return (conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_OPEN) ||
         conn->type == CONN_TYPE_EXT_OR ||
         (conn->type == CONN_TYPE_AP && conn->state == AP_CONN_STATE_OPEN) ||
         (conn->type == CONN_TYPE_EXIT && conn->state == EXIT_CONN_STATE_OPEN) ||
         (conn->type == CONN_TYPE_CONTROL && conn->state == CONTROL_CONN_STATE_OPEN);
}

// Covers only the types that have a state for an outgoing connect in progress. An AP connection
// waiting for its connect response gives 0, since what it waits for is an answer over a circuit.
int connection_state_is_connecting(const connection_t *conn)
{
  zub_require(conn);
  if (conn->marked_for_close)
    return 0;
  switch (conn->type) {
    case CONN_TYPE_OR: return conn->state == OR_CONN_STATE_CONNECTING;
    case CONN_TYPE_EXIT: return conn->state == EXIT_CONN_STATE_CONNECTING;
    case CONN_TYPE_DIR: return conn->state == DIR_CONN_STATE_CONNECTING;
    default: return 0;
  }
}

int connection_is_listener(const connection_t *conn)
{
  return type_is_listener(conn->type);
}

// Also true for a new connection that has not entered the connection array yet, since its index
// starts at -1. Null gives 0, so a caller still has to rule out null itself.
int connection_is_moribund(const connection_t *conn)
{
  return conn && (conn->conn_array_index < 0 || conn->marked_for_close);
}

// connection_free_minimal insists on this for a unix listener before it removes the socket file,
// so a further type that may listen on a path must be added here.
int conn_listener_type_supports_af_unix(int type)
{
  return type == CONN_TYPE_AP_LISTENER || type == CONN_TYPE_CONTROL_LISTENER;
}

// The result is never the caller's to free. The text for an unknown type lives in a static buffer
// that the next unknown type overwrites, so it has to be copied if it must last.
const char *conn_type_to_string(int type)
{
  static char unknown_type[64];
  switch (type) {
    case CONN_TYPE_OR_LISTENER: return "OR listener";
    case CONN_TYPE_OR: return "OR";
    case CONN_TYPE_EXIT: return "Exit";
    case CONN_TYPE_AP_LISTENER: return "Socks listener";
    case CONN_TYPE_AP: return "Socks";
    case CONN_TYPE_DIR_LISTENER: return "Directory listener";
    case CONN_TYPE_DIR: return "Directory";
    case CONN_TYPE_CONTROL_LISTENER: return "Control listener";
    case CONN_TYPE_CONTROL: return "Control";
    case CONN_TYPE_AP_TRANS_LISTENER: return "Transparent pf/netfilter listener";
    case CONN_TYPE_AP_NATD_LISTENER: return "Transparent natd listener";
    case CONN_TYPE_AP_DNS_LISTENER: return "DNS listener";
    case CONN_TYPE_EXT_OR: return "Extended OR";
    case CONN_TYPE_EXT_OR_LISTENER: return "Extended OR listener";
    case CONN_TYPE_AP_HTTP_CONNECT_LISTENER: return "HTTP tunnel listener";
    default:
      log_warn(LD_BUG, "unknown connection type %d", type);
      snprintf(unknown_type, sizeof(unknown_type), "unknown [%d]", type);
      return unknown_type;
  }
}

// States are numbered separately for each type, so the type selects the table first. A state
// missing from its type's table, or a listener state other than ready, breaks out to the warning
// at the bottom, whose text sits in a static buffer as well.
const char *conn_state_to_string(int type, int state)
{
  static char unknown_state[256];
  if (type_is_listener(type)) {
    if (state == LISTENER_STATE_READY)
      return "ready";
  } else {
    switch (type) {
      case CONN_TYPE_OR:
        switch (state) {
          case OR_CONN_STATE_CONNECTING: return "connect()ing";
          case OR_CONN_STATE_PROXY_HANDSHAKING: return "handshaking (proxy)";
          case OR_CONN_STATE_TLS_HANDSHAKING: return "handshaking (TLS)";
          case OR_CONN_STATE_TLS_CLIENT_RENEGOTIATING:
            return "renegotiating (TLS, v2 handshake)";
          case OR_CONN_STATE_TLS_SERVER_RENEGOTIATING:
            return "waiting for renegotiation or V3 handshake";
          case OR_CONN_STATE_OR_HANDSHAKING_V2: return "handshaking (Zub, v2 handshake)";
          case OR_CONN_STATE_OR_HANDSHAKING_V3: return "handshaking (Zub, v3 handshake)";
          case OR_CONN_STATE_OPEN: return "open";
        }
        break;
      case CONN_TYPE_EXT_OR:
        switch (state) {
          case EXT_OR_CONN_STATE_AUTH_WAIT_AUTH_TYPE: return "waiting for authentication type";
          case EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_NONCE: return "waiting for client nonce";
          case EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_HASH: return "waiting for client hash";
          case EXT_OR_CONN_STATE_OPEN: return "open";
          case EXT_OR_CONN_STATE_FLUSHING: return "flushing final OKAY";
        }
        break;
      case CONN_TYPE_EXIT:
        switch (state) {
          case EXIT_CONN_STATE_RESOLVING: return "waiting for dest info";
          case EXIT_CONN_STATE_CONNECTING: return "connecting";
          case EXIT_CONN_STATE_OPEN: return "open";
          case EXIT_CONN_STATE_RESOLVEFAILED: return "resolve failed";
        }
        break;
      case CONN_TYPE_AP:
        switch (state) {
          case AP_CONN_STATE_SOCKS_WAIT: return "waiting for socks info";
          case AP_CONN_STATE_RENDDESC_WAIT: return "waiting for rendezvous desc";
          case AP_CONN_STATE_CONTROLLER_WAIT: return "waiting for controller";
          case AP_CONN_STATE_CIRCUIT_WAIT: return "waiting for circuit";
          case AP_CONN_STATE_CONNECT_WAIT: return "waiting for connect response";
          case AP_CONN_STATE_RESOLVE_WAIT: return "waiting for resolve response";
          case AP_CONN_STATE_OPEN: return "open";
          case AP_CONN_STATE_NATD_WAIT: return "waiting for natd dest info";
          case AP_CONN_STATE_HTTP_CONNECT_WAIT: return "waiting for HTTP CONNECT request";
        }
        break;
      case CONN_TYPE_DIR:
        switch (state) {
          case DIR_CONN_STATE_CONNECTING: return "connecting";
          case DIR_CONN_STATE_CLIENT_SENDING: return "client sending";
          case DIR_CONN_STATE_CLIENT_READING: return "client reading";
          case DIR_CONN_STATE_CLIENT_FINISHED: return "client finished";
          case DIR_CONN_STATE_SERVER_COMMAND_WAIT: return "waiting for command";
          case DIR_CONN_STATE_SERVER_WRITING: return "writing";
        }
        break;
      case CONN_TYPE_CONTROL:
        switch (state) {
          case CONTROL_CONN_STATE_OPEN: return "open (protocol v1)";
          case CONTROL_CONN_STATE_NEEDAUTH: return "waiting for authentication (protocol v1)";
        }
        break;
    }
  }
  log_warn(LD_BUG, "unknown connection state %d (type %d)", state, type);
  // conn_type_to_string may return its own static buffer, which is a different one, so source and
  // destination do not overlap.
  snprintf(unknown_state, sizeof(unknown_state), "unknown state [%d] on unknown [%s] connection",
           state, conn_type_to_string(type));
  return unknown_state;
}

// ---- Consistency check --------------------------------------------------

void assert_connection_ok(const connection_t *conn, time_t)
{
  // Each failed check is fatal. Marking and immediate closing both begin with this function, so a
  // connection has to be consistent before it can be shut down. The time argument is not used.
  zub_require(conn);
  zub_require(conn->type >= CONN_TYPE_MIN_);
  zub_require(conn->type <= CONN_TYPE_MAX_);
  require_magic_of_type(conn);

  // linked stays set after the peer is gone, so a linked connection without a linked_conn is
  // valid. A linked_conn without the flag, or one that does not point back, is not.
  if (conn->linked_conn) {
    zub_require(conn->linked_conn->linked_conn == conn);
    zub_require(conn->linked);
  }
  if (conn->linked)
    zub_require(!SOCKET_OK(conn->s));

  if (conn->outbuf_flushlen > 0) {
    // Output may wait only where something will write it later.
    zub_require((conn->type == CONN_TYPE_EXIT && conn->state == EXIT_CONN_STATE_RESOLVING) ||
                connection_is_writing(conn) || conn->write_blocked_on_bw ||
                ((conn->type == CONN_TYPE_EXIT || conn->type == CONN_TYPE_AP) &&
                 CONST_TO_EDGE_CONN(conn)->edge_blocked_on_circ));
  }
  // Holding open only delays a close that has already been decided. connection_expire_held_open
  // relies on the same pairing.
  if (conn->hold_open_until_flushed)
    zub_require(conn->marked_for_close);

  if (conn->inbuf)
    buf_assert_ok(conn->inbuf);
  if (conn->outbuf)
    buf_assert_ok(conn->outbuf);

  if (conn->type == CONN_TYPE_OR) {
    const or_connection_t *or_conn = CONST_TO_OR_CONN(conn);
    zub_require(conn->address);
    // Depends on the numeric order of the OR states: each state above the proxy handshake must
    // have a TLS object, so a new state has to be numbered with that in mind.
    if (conn->state > OR_CONN_STATE_PROXY_HANDSHAKING)
      zub_require(or_conn->tls);
  }

  if (conn->type == CONN_TYPE_AP) {
    const entry_connection_t *entry_conn = CONST_TO_ENTRY_CONN(conn);
    // Both fields qualify a chosen exit, so neither may be set without its name.
    if (entry_conn->chosen_exit_optional || entry_conn->chosen_exit_retries)
      zub_require(entry_conn->chosen_exit_name);
    zub_require(entry_conn->socks_request);
    if (conn->state == AP_CONN_STATE_OPEN) {
      zub_require(entry_conn->socks_request->has_finished);
      // A marked stream may already have been detached from its circuit, so only one that is still
      // live must have its hop.
      if (!conn->marked_for_close) {
        zub_require(entry_conn->edge_.cpath_layer);
        connection_hooks()->assert_cpath_layer_ok(entry_conn->edge_.cpath_layer);
      }
    }
  }
  if (conn->type == CONN_TYPE_EXIT) {
    zub_require(conn->purpose == EXIT_PURPOSE_CONNECT || conn->purpose == EXIT_PURPOSE_RESOLVE);
  } else if (conn->type != CONN_TYPE_DIR && conn->type != CONN_TYPE_AP) {
    // The remaining types must keep purpose at zero. AP purposes are not checked at all, and
    // directory purposes are checked along with the state below.
    zub_require(!conn->purpose);
  }

  // state is a bare number whose valid range depends on the type, so a value that is right for one
  // type can be out of range for another.
  switch (conn->type) {
    case CONN_TYPE_OR:
      zub_require(conn->state >= OR_CONN_STATE_MIN_);
      zub_require(conn->state <= OR_CONN_STATE_MAX_);
      break;
    case CONN_TYPE_EXT_OR:
      zub_require(conn->state >= EXT_OR_CONN_STATE_MIN_);
      zub_require(conn->state <= EXT_OR_CONN_STATE_MAX_);
      break;
    case CONN_TYPE_EXIT:
      zub_require(conn->state >= EXIT_CONN_STATE_MIN_);
      zub_require(conn->state <= EXIT_CONN_STATE_MAX_);
      break;
    case CONN_TYPE_AP:
      zub_require(conn->state >= AP_CONN_STATE_MIN_);
      zub_require(conn->state <= AP_CONN_STATE_MAX_);
      break;
    case CONN_TYPE_DIR:
      zub_require(conn->state >= DIR_CONN_STATE_MIN_);
      zub_require(conn->state <= DIR_CONN_STATE_MAX_);
      zub_require(conn->purpose >= DIR_PURPOSE_MIN_);
      zub_require(conn->purpose <= DIR_PURPOSE_MAX_);
      break;
    case CONN_TYPE_CONTROL:
      zub_require(conn->state >= CONTROL_CONN_STATE_MIN_);
      zub_require(conn->state <= CONTROL_CONN_STATE_MAX_);
      break;
    default:
      if (type_is_listener(conn->type))
        zub_require(conn->state == LISTENER_STATE_READY);
      else
        zub_require_unreached();
      break;
  }
}

// ---- Marking and closing ------------------------------------------------

void connection_mark_for_close_(connection_t *conn, int line, const char *file)
{
  // Marking only schedules the close; the socket and the buffers stay as they are. An OR
  // connection is not marked here but diverted to its error close and the function returns, so
  // code that has to mark a link directly uses connection_mark_for_close_internal_.
  assert_connection_ok(conn, time(nullptr));
  zub_require(line);
  zub_require(line < 1 << 16);
  zub_require(file);
  if (conn->type == CONN_TYPE_OR) {
    // Links close through their channel, which marks them in turn.
    log_warn(LD_CHANNEL | LD_BUG,
             "Something tried to close an or_connection_t without going through channels at "
             "%s:%d",
             file, line);
    connection_hooks()->connection_or_close_for_error(TO_OR_CONN(conn), 0);
    return;
  }
  connection_mark_for_close_internal_(conn, line, file);
}

// Does the actual marking, for OR connections too. A second call for the same connection is
// reported with both places and changes nothing, so the connection enters the closeable list once
// and keeps the place of the first call.
void connection_mark_for_close_internal_(connection_t *conn, int line, const char *file)
{
  assert_connection_ok(conn, time(nullptr));
  zub_require(line);
  zub_require(line < 1 << 16);
  zub_require(file);
  if (conn->marked_for_close) {
    log_warn(LD_BUG, "Duplicate call to connection_mark_for_close at %s:%d (first at %s:%d)",
             file, line, conn->marked_for_close_file, conn->marked_for_close);
    zub_unreachable_once();
    return;
  }
  if (conn->type == CONN_TYPE_OR && log_message_is_interesting(LOG_DEBUG))
    log_debug(LD_CHANNEL, "Calling connection_mark_for_close_internal_() on an OR conn at %s:%d",
              file, line);
  conn->marked_for_close = uint16_t(line);
  conn->marked_for_close_file = file;
  add_connection_to_closeable_list(conn);
  // The flush allowance of a held-open connection counts from here.
  conn->timestamp_last_write_allowed = approx_time();
}

// Returns 0 with the connection untouched while the input fits, or -1 once it has been marked.
// Exactly limit bytes still pass: with a limit of 1000, 1000 waiting bytes are accepted and 1001
// close the connection.
int connection_close_if_input_exceeds(connection_t *conn, size_t limit)
{
  const size_t held = buf_datalen(conn->inbuf);
  if (held <= limit)
    return 0;
  // Name the port by its local address: the peer's would say nothing about
  // which listener is being flooded.
  char *port = nullptr;
  // A linked connection has no socket, and the lookup can fail. Either way port stays null and the
  // message falls back to (unknown).
  if (SOCKET_OK(conn->s)) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    memset(&ss, 0, sizeof(ss));
    if (zub_getsockname(conn->s, reinterpret_cast<struct sockaddr *>(&ss), &len) == 0)
      port = zub_sockaddr_to_str(reinterpret_cast<struct sockaddr *>(&ss));
  }
  // Static, so one limiter serves all connections and types. Many oversized senders together
  // cannot fill the log, but a message may then stand for several of them.
  static ratelim_t oversized_input_warning = RATELIM_INIT(60);
  log_fn_ratelim(&oversized_input_warning, LOG_WARN, LD_NET,
                 "Closing a %s connection on port %s: it sent %lu bytes, more than the %lu "
                 "that one message on this port may take.",
                 conn_type_to_string(conn->type), port ? port : "(unknown)",
                 static_cast<unsigned long>(held), static_cast<unsigned long>(limit));
  zub_free(port);
  connection_mark_for_close(conn);
  return -1;
}

// Returns 0 where the input limit above returns -1: the end of the input is an ordinary way for a
// connection to finish.
int connection_close_at_eof(connection_t *conn)
{
  log_debug(LD_NET, "%s connection reached EOF. Closing.", conn_type_to_string(conn->type));
  connection_mark_for_close(conn);
  return 0;
}

// Shuts the connection down at once but leaves the record allocated and its input buffer alone.
// Output still waiting is thrown away, so a connection that should flush first must not come here
// yet. A second call is reported and ignored.
void connection_close_immediate(connection_t *conn)
{
  assert_connection_ok(conn, 0);
  // A linked connection has no socket whose absence could show that this already ran, so it
  // carries a flag of its own.
  if (conn->linked ? conn->linked_conn_is_closed : !SOCKET_OK(conn->s)) {
    log_err(LD_BUG, "Attempt to close already-closed connection.");
    zub_unreachable_once();
    return;
  }
  if (conn->outbuf_flushlen)
    log_info(LD_NET, "fd %d, type %s, state %s, %d bytes on outbuf.", conn->s,
             conn_type_to_string(conn->type), conn_state_to_string(conn->type, conn->state),
             int(buf_datalen(conn->outbuf)));
  // The events come off before the descriptor is closed. Its number can be reused at once, and an
  // event left behind would then act on a stranger's socket.
  connection_unregister_events(conn);
  conn->read_blocked_on_bw = 0;
  conn->write_blocked_on_bw = 0;
  if (SOCKET_OK(conn->s)) {
    zub_close_socket(conn->s);
    listener_note_socket_closed();
  }
  // With -1 stored, connection_free_minimal finds nothing left to close, and a repeated call on an
  // unlinked connection is caught by the test at the top.
  conn->s = -1;
  if (conn->linked)
    conn->linked_conn_is_closed = 1;
  if (conn->outbuf)
    buf_clear(conn->outbuf);
  // Goes to zero together with the buffer, because assert_connection_ok would otherwise demand a
  // writer for output that no longer exists.
  conn->outbuf_flushlen = 0;
}

// Lets the module that owns the type act on the connection while its record is still whole. Types
// without a case, listeners and control connections among them, need nothing here.
void connection_about_to_close_connection(connection_t *conn)
{
  zub_require(conn->marked_for_close);
  switch (conn->type) {
    case CONN_TYPE_OR:
    case CONN_TYPE_EXT_OR:
      connection_hooks()->connection_or_about_to_close(TO_OR_CONN(conn));
      break;
    case CONN_TYPE_EXIT:
      connection_hooks()->connection_exit_about_to_close(TO_EDGE_CONN(conn));
      break;
    case CONN_TYPE_AP:
      connection_hooks()->connection_ap_about_to_close(TO_ENTRY_CONN(conn));
      break;
    case CONN_TYPE_DIR:
      connection_hooks()->connection_dir_about_to_close(TO_DIR_CONN(conn));
      break;
    default:
      break;
  }
}

// Ends the wait for connections that were marked but held open to flush. Clearing
// hold_open_until_flushed leaves the mark in place, so from then on they are plain marked
// connections that the next close pass can take.
void connection_expire_held_open(void)
{
  const time_t now = approx_time();
  bool gave_up = false;
  for (connection_t *conn : smartlist_range<connection_t>(get_connection_array())) {
    if (!conn->hold_open_until_flushed)
      continue;
    zub_require(conn->marked_for_close);
    // Times are whole seconds. A connection last allowed to write at 100 is kept at 114 and given
    // up at 115, which makes the 15 seconds the message speaks of. Marking resets this time, so
    // the allowance starts no earlier than that.
    if (now - conn->timestamp_last_write_allowed <= 14)
      continue;
    // Exit streams and served directory replies wait on a far side that may simply stop reading,
    // so giving up on them is logged more quietly than the rest.
    const int severity = (conn->type == CONN_TYPE_EXIT ||
                          (conn->type == CONN_TYPE_DIR && conn->purpose == DIR_PURPOSE_SERVER))
                             ? LOG_INFO
                             : LOG_NOTICE;
    log_fn(severity, LD_NET,
           "Giving up on marked_for_close conn that's been flushing for 15s (fd %d, type %s, "
           "state %s).",
           conn->s, conn_type_to_string(conn->type),
           conn_state_to_string(conn->type, conn->state));
    conn->hold_open_until_flushed = 0;
    gave_up = true;
  }
  // On an idle daemon nothing else would run the next close pass soon.
  if (gave_up)
    mainloop_schedule_postloop_cleanup();
}

// The control listener is left alone, so a controller can still connect afterwards. Marked
// listeners are skipped because a second mark would be reported as a bug.
void connection_mark_all_noncontrol_listeners(void)
{
  for (connection_t *conn : smartlist_range<connection_t>(get_connection_array())) {
    if (conn->marked_for_close || conn->type == CONN_TYPE_CONTROL_LISTENER)
      continue;
    if (connection_is_listener(conn))
      connection_mark_for_close(conn);
  }
}

// Spares control connections and their listener; the other listeners fall to the default case and
// are marked too. Each type is closed by its own route, since OR and AP connections need more than
// a bare mark.
void connection_mark_all_noncontrol_connections(void)
{
  for (connection_t *conn : smartlist_range<connection_t>(get_connection_array())) {
    if (conn->marked_for_close)
      continue;
    switch (conn->type) {
      case CONN_TYPE_CONTROL_LISTENER:
      case CONN_TYPE_CONTROL:
        break;
      case CONN_TYPE_OR:
        // With a channel attached the link is closed in the normal way, so this shutdown is not
        // treated as an error on the link.
        if (TO_OR_CONN(conn)->chan)
          connection_hooks()->connection_or_close_normally(TO_OR_CONN(conn), 0);
        else
          connection_mark_for_close(conn);
        break;
      case CONN_TYPE_AP:
        // The end reason travels with the mark, and this place is recorded as the caller, just as
        // the ordinary marking call would do.
        connection_hooks()->connection_mark_unattached_ap_(
            TO_ENTRY_CONN(conn), END_STREAM_REASON_HIBERNATING, __LINE__, __FILE__);
        break;
      default:
        connection_mark_for_close(conn);
        break;
    }
  }
}

// ---- Freeing ------------------------------------------------------------

void connection_free_minimal(connection_t *conn)
{
  if (!conn)
    return;
  // Releases what the record owns, type by type, but does not detach a linked peer or run the
  // modules' final hooks; connection_free_ does that beforehand. The magic is checked first
  // because the size and all the casts below depend on it.
  require_magic_of_type(conn);
  // This is the size of the full variant, not of connection_t, so the wipe at the end reaches the
  // type's own fields as well.
  const size_t memlen = record_size_for_magic(conn->magic);

  // Logged before the buffers are freed, since the message reads their lengths.
  if (conn->linked)
    log_info(LD_GENERAL, "Freeing linked %s connection [%s] with %d bytes on inbuf, %d on outbuf.",
             conn_type_to_string(conn->type), conn_state_to_string(conn->type, conn->state),
             int(buf_datalen(conn->inbuf)), int(buf_datalen(conn->outbuf)));

  if (!connection_is_listener(conn)) {
    buf_free(conn->inbuf);
    buf_free(conn->outbuf);
  } else if (conn->socket_family == AF_UNIX) {
    // The address of a unix listener is its path, so the socket file has to be removed before the
    // address string is freed below.
    zub_require(conn_listener_type_supports_af_unix(conn->type));
    if (conn->address)
      remove_unix_listener_socket(conn->address);
  }
  zub_free(conn->address);

  if (conn->type == CONN_TYPE_OR || conn->type == CONN_TYPE_EXT_OR) {
    // Both kinds share the record; what either holds is released.
    or_connection_t *or_conn = TO_OR_CONN(conn);
    // Has to run before the general socket step further down, which would otherwise close a
    // descriptor that the TLS object closes too.
    release_or_conn_tls(or_conn);
    FREE_AND_NULL(connection_hooks()->or_handshake_state_free_, or_conn->handshake_state);
    zub_free(or_conn->nickname);
  }
  if (conn->type == CONN_TYPE_OR) {
    or_connection_t *or_conn = TO_OR_CONN(conn);
    // A channel still attached points back at this record. It is closed for error unless it has
    // already finished, and then both pointers are cut so that the channel cannot reach freed
    // memory.
    if (or_conn->chan) {
      channel_t *chan = channel_tls_to_base(or_conn->chan);
      log_info(LD_CHANNEL, "Freeing orconn at %p, saw channel %p with ID %lu left un-NULLed",
               static_cast<void *>(or_conn), static_cast<void *>(chan),
               static_cast<unsigned long>(chan->global_identifier));
      if (chan->state != CHANNEL_STATE_CLOSED && chan->state != CHANNEL_STATE_ERROR)
        connection_hooks()->channel_close_for_error(chan);
      or_conn->chan->conn = nullptr;
      or_conn->chan = nullptr;
    }
  }
  if (conn->type == CONN_TYPE_AP) {
    entry_connection_t *entry_conn = TO_ENTRY_CONN(conn);
    zub_free(entry_conn->chosen_exit_name);
    zub_free(entry_conn->original_dest_address);
    FREE_AND_NULL(connection_hooks()->socks_request_free_, entry_conn->socks_request);
    buf_free(entry_conn->pending_optimistic_data);
    buf_free(entry_conn->sending_optimistic_data);
    // The list owns its strings, so they are freed one by one before the list itself.
    if (entry_conn->exits_refused) {
      SMARTLIST_FOREACH(entry_conn->exits_refused, char *, d, zub_free(d));
      smartlist_free(entry_conn->exits_refused);
    }
  }
  // An entry connection contains an edge connection, so AP connections pass through here in
  // addition to their own block above.
  if (conn->type == CONN_TYPE_EXIT || conn->type == CONN_TYPE_AP) {
    edge_connection_t *edge_conn = TO_EDGE_CONN(conn);
    FREE_AND_NULL(connection_hooks()->rend_data_free_, edge_conn->rend_data);
    FREE_AND_NULL(connection_hooks()->hs_ident_edge_conn_free_, edge_conn->hs_ident);
  }
  if (conn->type == CONN_TYPE_CONTROL) {
    control_connection_t *control_conn = TO_CONTROL_CONN(conn);
    // This hash belongs to the controller's authentication, so it is wiped before its memory goes
    // back to the allocator.
    if (control_conn->safecookie_client_hash) {
      memwipe(control_conn->safecookie_client_hash, 0, SAFECOOKIE_CLIENT_HASH_LEN);
      zub_free(control_conn->safecookie_client_hash);
    }
    // The command being assembled may be a credential.
    if (control_conn->incoming_cmd) {
      memwipe(control_conn->incoming_cmd, 0, control_conn->incoming_cmd_len);
      zub_free(control_conn->incoming_cmd);
    }
    // The strings are wiped through the helper before the list that holds them is freed.
    if (control_conn->ephemeral_onion_services) {
      for (char *cp : smartlist_range<char>(control_conn->ephemeral_onion_services))
        wipe_and_free_string(cp);
      smartlist_free(control_conn->ephemeral_onion_services);
    }
  }

  connection_drop_held_write(conn);
  // connection_free_ has already unregistered both events by now; this gives back the event
  // objects themselves.
  zub_event_free(conn->read_event);
  zub_event_free(conn->write_event);

  if (conn->type == CONN_TYPE_DIR) {
    dir_connection_t *dir_conn = TO_DIR_CONN(conn);
    zub_free(dir_conn->requested_resource);
    zub_compress_free(dir_conn->compress_state);
    // The list owns its entries. Each goes through the hook, because freeing one is the business
    // of the module that made it.
    if (dir_conn->spool) {
      for (spooled_resource_t *sp : smartlist_range<spooled_resource_t>(dir_conn->spool))
        FREE_AND_NULL(connection_hooks()->spooled_resource_free_, sp);
      smartlist_free(dir_conn->spool);
    }
    FREE_AND_NULL(connection_hooks()->rend_data_free_, dir_conn->rend_data);
    FREE_AND_NULL(connection_hooks()->hs_ident_dir_conn_free_, dir_conn->hs_ident);
    // The guard attempt is cancelled first, while its state still exists, and only then is the
    // state freed.
    if (dir_conn->guard_state) {
      connection_hooks()->entry_guard_cancel(&dir_conn->guard_state);
      FREE_AND_NULL(connection_hooks()->circuit_guard_state_free_, dir_conn->guard_state);
    }
  }

  // An OR connection that had TLS arrives here with -1, as does one that went through
  // connection_close_immediate. What remains is a descriptor nobody else has closed.
  if (SOCKET_OK(conn->s)) {
    log_debug(LD_NET, "closing fd %d.", conn->s);
    zub_close_socket(conn->s);
    conn->s = -1;
    listener_note_socket_closed();
  }

  // connection_free_ clears the identity before it calls this function, so a digest still set
  // means that step was bypassed. It is cleared here all the same, so that the identity does not
  // outlive the record.
  if (conn->type == CONN_TYPE_OR && !zub_digest_is_zero(TO_OR_CONN(conn)->identity_digest)) {
    log_warn(LD_BUG, "called on OR conn with non-zeroed identity_digest");
    connection_hooks()->connection_or_clear_identity(TO_OR_CONN(conn));
  }
  if (conn->type == CONN_TYPE_OR || conn->type == CONN_TYPE_EXT_OR) {
    or_connection_t *or_conn = TO_OR_CONN(conn);
    // Taken out of the map while ext_or_conn_id still exists, since the identifier is freed on the
    // next line.
    connection_hooks()->connection_or_remove_from_ext_or_id_map(or_conn);
    zub_free(or_conn->ext_or_conn_id);
    if (or_conn->ext_or_auth_correct_client_hash) {
      memwipe(or_conn->ext_or_auth_correct_client_hash, 0, EXT_OR_PORT_AUTH_HASH_LEN);
      zub_free(or_conn->ext_or_auth_correct_client_hash);
    }
    zub_free(or_conn->ext_or_transport);
  }

  // Overwrites the whole variant, magic included, so the contents do not linger in freed memory
  // and a stale pointer no longer finds the old magic.
  memwipe(conn, 0xCC, memlen);
  zub_free(conn);
}

// The full free: detaches the connection from its peer and from the modules that track it, then
// releases the record. The caller must first have taken it off the closeable list and out of the
// connection array; finding it on either is fatal. Null is ignored.
void connection_free_(connection_t *conn)
{
  if (!conn)
    return;
  zub_require(!connection_is_on_closeable_list(conn));
  zub_require(!connection_in_array(conn));
  // The two ends should have been parted before this point. A peer still attached is reported and
  // its pointer cleared, so that it cannot reach the freed record. If it was reading from this end
  // and is not marked, its reading is started again so that it does not wait forever.
  if (zub_bug_if(conn->linked_conn)) {
    conn->linked_conn->linked_conn = nullptr;
    if (!conn->linked_conn->marked_for_close && conn->linked_conn->reading_from_linked_conn)
      connection_start_reading(conn->linked_conn);
    conn->linked_conn = nullptr;
  }
  // Must come before connection_free_minimal, which warns about an identity that is still set.
  if (conn->type == CONN_TYPE_OR && !zub_digest_is_zero(TO_OR_CONN(conn)->identity_digest))
    connection_hooks()->connection_or_clear_identity(TO_OR_CONN(conn));
  if (conn->type == CONN_TYPE_CONTROL)
    connection_hooks()->connection_control_closed(TO_CONTROL_CONN(conn));
  // Runs before the release, as do the hooks around it, because they are handed the connection and
  // need its fields intact.
  if (conn->type == CONN_TYPE_AP)
    connection_hooks()->connection_ap_warn_and_unmark_if_pending_circ(TO_ENTRY_CONN(conn),
                                                                      "connection_free");
  if (conn->type == CONN_TYPE_OR)
    connection_hooks()->dos_close_client_conn(TO_OR_CONN(conn));
  // Done before the release so that the event loop cannot call back with a pointer to a freed
  // record.
  connection_unregister_events(conn);
  connection_free_minimal(conn);
}
