// Stream isolation on origin circuits and exit suitability for client
// streams: the questions asked of every candidate circuit for a stream, and
// of every candidate exit when a circuit is built for waiting streams.

#include "core/or/stream_isolation.h"

#include <strings.h>

#include <cstring>

#include "app/config/options.h"
#include "core/or/policies.h"
#include "core/or/port_cfg_st.h"
#include "core/or/socks_request.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerset.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

// Both functions compare the destination as the client gave it; a stream
// that reaches them without one is a bug, mended with the request's.
void ensure_original_dest(const entry_connection_t *conn, const char *warning)
{
  // After this call the address can be compared and copied without a null check. The repair
  // allocates a copy that stays with the stream, so later calls return here at once.
  if (conn->original_dest_address)
    return;
  log_warn(LD_BUG, "%s", warning);
  // The stream is not const to its owner; only this repair writes to it.
  const_cast<entry_connection_t *>(conn)->original_dest_address =
      zub_strdup(conn->socks_request->address);
}

// Both absent, or both present with the same length and bytes.
bool same_credential(const char *a, size_t alen, const char *b, size_t blen)
{
  // An absent credential and an empty one are different: null against a present string of length 0
  // does not match. Comparing by length also handles names and passwords that contain zero bytes.
  if (!a || !b)
    return !a && !b;
  return alen == blen && zub_memeq(a, b, alen);
}

bool same_socks_auth(const socks_request_t *sr, const origin_circuit_t *circ)
{
  return same_credential(sr->username, sr->usernamelen, circ->socks_username,
                         circ->socks_username_len) &&
         same_credential(sr->password, sr->passwordlen, circ->socks_password,
                         circ->socks_password_len);
}

const zub_addr_t *stream_addr(const entry_connection_t *conn)
{
  return &conn->edge_.base_.addr;
}

uint64_t stream_id(const entry_connection_t *conn)
{
  return conn->edge_.base_.global_identifier;
}

}  // namespace

// Only the fields named in the stream's own isolation flags are compared, so a stream without
// flags fits any circuit. Apart from the repair of a missing destination, nothing is changed;
// connection_edge_update_circuit_isolation does the recording.
int connection_edge_compatible_with_circuit(const entry_connection_t *conn,
                                            const origin_circuit_t *circ)
{
  ensure_original_dest(conn,
                       "Reached connection_edge_compatible_with_circuit without having set "
                       "conn->original_dest_address");
  const uint8_t iso = conn->entry_cfg.isolation_flags;
  const socks_request_t *sr = conn->socks_request;
  // No stream has left its values on the circuit yet, so there is nothing to conflict with.
  if (!circ->isolation_values_set)
    return 1;
  // Once a field is mixed, the stored value describes only the first stream. If streams for ports
  // 80 and 443 share the circuit, a third that isolates by port is refused, even for port 80.
  if (iso & circ->isolation_flags_mixed)
    return 0;
  // The identifier belongs to the stream that first set the values, so a stream with this flag
  // fits such a circuit only if it is that same stream.
  if ((iso & ISOLATE_STREAM) && stream_id(conn) != circ->associated_isolated_stream_global_id)
    return 0;
  if ((iso & ISOLATE_DEST_PORT) && sr->port != circ->dest_port)
    return 0;
  // Host names do not depend on case, so two spellings of one name count as the same destination.
  if ((iso & ISOLATE_DEST_ADDR) &&
      strcasecmp(conn->original_dest_address, circ->dest_address ? circ->dest_address : ""))
    return 0;
  if ((iso & ISOLATE_SOCKS_AUTH) && !same_socks_auth(sr, circ))
    return 0;
  if ((iso & ISOLATE_CLIENT_PROTOCOL) && (sr->listener_type != circ->client_proto_type ||
                                          sr->socks_version != circ->client_proto_socksver))
    return 0;
  if ((iso & ISOLATE_CLIENT_ADDR) &&
      zub_addr_compare(stream_addr(conn), &circ->client_addr, CMP_EXACT))
    return 0;
  if ((iso & ISOLATE_SESSION_GROUP) && conn->entry_cfg.session_group != circ->session_group)
    return 0;
  if ((iso & ISOLATE_NYM_EPOCH) && conn->nym_epoch != circ->nym_epoch)
    return 0;
  return 1;
}

// The first stream stores its values; later ones only add flags for the fields where they differ.
// A dry run changes nothing on the circuit and returns -1 if no values are set, or else the mask
// of fields this stream would mix, where 0 means a full match. A real run returns 0.
int connection_edge_update_circuit_isolation(entry_connection_t *conn, origin_circuit_t *circ,
                                             int dry_run)
{
  ensure_original_dest(conn,
                       "Reached connection_update_circuit_isolation without having set "
                       "conn->original_dest_address");
  const socks_request_t *sr = conn->socks_request;
  if (!circ->isolation_values_set) {
    if (dry_run)
      return -1;
    // The circuit takes its own copies of the strings, so it does not depend on the stream's
    // lifetime. The old pointers are overwritten without being freed, which relies on
    // circuit_clear_isolation having released them when it reset isolation_values_set.
    circ->associated_isolated_stream_global_id = stream_id(conn);
    circ->dest_port = sr->port;
    circ->dest_address = zub_strdup(conn->original_dest_address);
    circ->client_proto_type = sr->listener_type;
    circ->client_proto_socksver = sr->socks_version;
    zub_addr_copy(&circ->client_addr, stream_addr(conn));
    circ->session_group = conn->entry_cfg.session_group;
    circ->nym_epoch = conn->nym_epoch;
    circ->socks_username =
        sr->username ? static_cast<char *>(zub_memdup(sr->username, sr->usernamelen)) : nullptr;
    // The length follows the pointer, so an absent name is stored as null and 0 whatever length
    // the request held.
    circ->socks_username_len = sr->username ? sr->usernamelen : 0;
    // Passwords come from RFC 1929 or the tunnel's header, both at most 255
    // bytes; a longer one is kept cut, so that it never matches again.
    size_t passwordlen = sr->password ? sr->passwordlen : 0;
    zub_expect_once(passwordlen <= UINT8_MAX);
    if (passwordlen > UINT8_MAX)
      passwordlen = UINT8_MAX;
    circ->socks_password =
        sr->password ? static_cast<char *>(zub_memdup(sr->password, passwordlen)) : nullptr;
    circ->socks_password_len = uint8_t(passwordlen);
    circ->isolation_values_set = 1;
    return 0;
  }

  // Every field is compared, whether or not this stream isolates by it, because a later stream
  // may. ISOLATE_STREAM gets no bit here; the stored stream identifier covers it.
  uint8_t mixed = 0;
  if (sr->port != circ->dest_port)
    mixed |= ISOLATE_DEST_PORT;
  if (strcasecmp(conn->original_dest_address, circ->dest_address ? circ->dest_address : ""))
    mixed |= ISOLATE_DEST_ADDR;
  if (!same_socks_auth(sr, circ))
    mixed |= ISOLATE_SOCKS_AUTH;
  if (sr->listener_type != circ->client_proto_type ||
      sr->socks_version != circ->client_proto_socksver)
    mixed |= ISOLATE_CLIENT_PROTOCOL;
  if (zub_addr_compare(stream_addr(conn), &circ->client_addr, CMP_EXACT))
    mixed |= ISOLATE_CLIENT_ADDR;
  if (conn->entry_cfg.session_group != circ->session_group)
    mixed |= ISOLATE_SESSION_GROUP;
  if (conn->nym_epoch != circ->nym_epoch)
    mixed |= ISOLATE_NYM_EPOCH;

  if (dry_run)
    return mixed;
  // Reached when a stream was attached although connection_edge_compatible_with_circuit would have
  // refused it. The flags are still recorded, since the mixing has taken place.
  if (mixed & conn->entry_cfg.isolation_flags)
    log_warn(LD_BUG, "Updating a circuit with seemingly incompatible isolation flags.");
  // Flags accumulate and are never removed one by one; only circuit_clear_isolation resets them.
  circ->isolation_flags_mixed |= mixed;
  return 0;
}

// Returns an open circuit that has carried no stream to the state where any stream fits. In every
// other case it logs a bug and leaves the circuit untouched.
void circuit_clear_isolation(origin_circuit_t *circ)
{
  // Forgetting the values of a circuit already in use would let streams that must be kept apart
  // share it.
  if (circ->isolation_any_streams_attached) {
    log_warn(LD_BUG, "Tried to clear the isolation status of a dirty circuit");
    return;
  }
  if (circ->base_.state != CIRCUIT_STATE_OPEN) {
    log_warn(LD_BUG, "Tried to clear the isolation status of a non-open circuit");
    return;
  }
  circ->isolation_values_set = 0;
  circ->isolation_flags_mixed = 0;
  circ->associated_isolated_stream_global_id = 0;
  circ->client_proto_type = 0;
  circ->client_proto_socksver = 0;
  circ->dest_port = 0;
  zub_addr_make_unspec(&circ->client_addr);
  zub_free(circ->dest_address);
  circ->session_group = -1;
  circ->nym_epoch = 0;
  if (circ->socks_username) {
    // Wiping needs the stored lengths, so they are set to zero only after both credentials are
    // gone.
    memwipe(circ->socks_username, 0x11, circ->socks_username_len);
    zub_free(circ->socks_username);
  }
  if (circ->socks_password) {
    memwipe(circ->socks_password, 0x05, circ->socks_password_len);
    zub_free(circ->socks_password);
  }
  circ->socks_username_len = 0;
  circ->socks_password_len = 0;
}

// The order of the checks matters: a requested exit is enforced even for directory tunnels, while
// the refused list, the exit policy and the excluded set apply only to traffic that leaves the
// network.
int connection_ap_can_use_exit(const entry_connection_t *conn, const node_t *exit_node)
{
  zub_require(conn);
  zub_require(conn->socks_request);
  zub_require(exit_node);
  const socks_request_t *sr = conn->socks_request;

  if (conn->chosen_exit_name) {
    const node_t *chosen = node_get_by_nickname(conn->chosen_exit_name, 0);
    // The name is resolved to a node and compared by identity digest, so a name that resolves to
    // nothing rules out every exit.
    if (!chosen || !zub_memeq(chosen->identity, exit_node->identity, DIGEST_LEN))
      return 0;
  }

  // A tunnelled directory request does not leave the network.
  if (conn->use_begindir)
    return 1;

  if (conn->exits_refused && smartlist_contains_digest(conn->exits_refused, exit_node->identity))
    return 0;

  if (SOCKS_COMMAND_IS_CONNECT(sr->command)) {
    // No exit connects to port 0, and no summary can be asked about it.
    if (sr->port == 0)
      return 0;
    zub_addr_t addr;
    // The result may point into the local addr or be null when the address family is open, so it
    // is used only within this block.
    const zub_addr_t *test = connection_ap_exit_policy_address(conn, &addr);
    const addr_policy_result_t r = compare_zub_addr_to_node_policy(test, sr->port, exit_node);
    if (r == ADDR_POLICY_REJECTED)
      return 0;
    // An uncertain rejection rules out an exit picked automatically, but one the client asked for
    // by name is still tried. A definite rejection rules out both.
    if (r == ADDR_POLICY_PROBABLY_REJECTED && !conn->chosen_exit_name)
      return 0;
  } else if (SOCKS_COMMAND_IS_RESOLVE(sr->command)) {
    // A lookup has no port to test, so the exit is refused only if its policy rejects everything,
    // and not even then if the client named it.
    if (!conn->chosen_exit_name && node_exit_policy_rejects_all(exit_node))
      return 0;
  }

  // Unlike the softer policy checks above, this one makes no exception for an exit the client
  // named.
  if (routerset_contains_node(get_options()->ExcludeExitNodesUnion_, exit_node))
    return 0;
  return 1;
}

// Gives the address to test against an exit's policy. A literal address is used as it is. For a
// host name, the listener's allowed families decide: with only one allowed, the null address of
// that family stands for the unknown destination. The result is either the caller's buffer or
// null, so the buffer must outlive its use.
const zub_addr_t *connection_ap_exit_policy_address(const entry_connection_t *conn,
                                                    zub_addr_t *addr)
{
  if (zub_addr_parse(addr, conn->socks_request->address) >= 0)
    return addr;
  if (conn->entry_cfg.ipv6_traffic && !conn->entry_cfg.ipv4_traffic) {
    zub_addr_make_null(addr, AF_INET6);
    return addr;
  }
  if (conn->entry_cfg.ipv4_traffic && !conn->entry_cfg.ipv6_traffic) {
    zub_addr_make_null(addr, AF_INET);
    return addr;
  }
  // With both families allowed, or neither, the name does not settle the family. The caller must
  // then use the null result and not the buffer.
  return nullptr;
}
