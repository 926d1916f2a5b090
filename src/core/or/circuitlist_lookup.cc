// Finding circuits in the registry: by controller number, stream and
// onion-service role, those waiting for a channel or for better guards, the
// hops of a ring, the open circuit a new launch may take over, and the dump
// of the circuits a connection uses.
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"

#include "app/config/options.h"
#include "core/mainloop/connection.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/edge_connection_st.h"
#include "core/or/extend_info.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerset.h"
#include "feature/rend/rendcommon.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"

namespace {

// The first circuit after `start` (from the beginning with null) in the
// registry's order that `wanted` accepts, or null.
template <class Pred>
origin_circuit_t *next_origin_circuit_after(origin_circuit_t *start, Pred wanted)
{
  smartlist_t *lst = circuit_get_global_list();
  // Each circuit stores its own position in the global list, so the walk resumes without
  // searching: a `start` at index 4 continues at 5. This holds only while `start` is still
  // registered and the list has not been reordered between calls.
  const int first = start ? start->base_.global_circuitlist_idx + 1 : 0;
  for (int idx = first; idx < smartlist_len(lst); ++idx) {
    auto *circ = static_cast<circuit_t *>(smartlist_get(lst, idx));
    // The circuit is cast to an origin circuit as soon as `wanted` accepts it, so a predicate must
    // accept only purposes that origin circuits have. Relay-side circuits share this list and are
    // kept out by nothing else.
    if (!circ->marked_for_close && wanted(circ))
      return TO_ORIGIN_CIRCUIT(circ);
  }
  return nullptr;
}

// Whether any hop of the ring satisfies `pred`.
template <class Pred>
bool any_hop(const crypt_path_t *cpath, Pred pred)
{
  const crypt_path_t *hop = cpath;
  if (!hop)
    return false;
  // The test comes after the body because the walk starts on the very hop that ends it; a one-hop
  // ring, whose `next` is itself, still gets its one visit. A null `next` also ends the walk, so a
  // ring not yet closed is tolerated.
  do {
    if (pred(hop))
      return true;
    hop = hop->next;
  } while (hop && hop != cpath);
  return false;
}

// Whether the circuit's last hop could serve as a current-generation
// rendezvous point.
bool circuit_can_be_cannibalized_for_v3_rp(const origin_circuit_t *circ)
{
  // `build_state` is read without a check here: circuit_find_to_cannibalize has already skipped
  // circuits that have none. A missing chosen exit is reported as a bug and the circuit is
  // refused.
  if (zub_bug_if(!circ->build_state->chosen_exit))
    return false;
  const node_t *rp_node = node_get_by_id(
      reinterpret_cast<const char *>(circ->build_state->chosen_exit->identity_digest));
  // A last hop that the node list does not know counts as unsuitable, since its support cannot be
  // established.
  return rp_node && node_supports_v3_rendezvous_point(rp_node);
}

// Whether the circuit's ring keeps clear of the new hop `info` (itself and
// its family) and of ExcludeNodes.
bool ring_allows(const origin_circuit_t *circ, const extend_info_t *info,
                 const or_options_t *options)
{
  // With no new hop there is nothing to clash with, but the ExcludeNodes test below still applies.
  if (info) {
    // The target may be absent from the node list. Then `target` is null, the family test is
    // skipped for every hop, and only an identical identity digest counts as a clash.
    const node_t *target = node_get_by_id(reinterpret_cast<const char *>(info->identity_digest));
    const bool clash = any_hop(circ->cpath, [&](const crypt_path_t *hop) {
      const char *hop_id = reinterpret_cast<const char *>(hop->extend_info->identity_digest);
      if (zub_memeq(hop->extend_info->identity_digest, info->identity_digest, DIGEST_LEN))
        return true;
      const node_t *hop_node = target ? node_get_by_id(hop_id) : nullptr;
      return hop_node && nodes_in_same_family(target, hop_node);
    });
    if (clash)
      return false;
  }
  // The whole ring is tested again here because the circuit may have been built before the present
  // ExcludeNodes value was configured.
  if (options->ExcludeNodes &&
      any_hop(circ->cpath, [&](const crypt_path_t *hop) {
        return routerset_contains_extendinfo(options->ExcludeNodes, hop->extend_info);
      }))
    return false;
  return true;
}

void circuit_dump_conn_details(int severity, const circuit_t *circ, int conn_array_index,
                               const char *type, circid_t this_circid, circid_t other_circid)
{
  log_fn(severity, LD_CIRC,
         "Conn %d has %s circuit: circID %u (other side %u), state %d (%s), born %ld:",
         conn_array_index, type, unsigned(this_circid), unsigned(other_circid), circ->state,
         circuit_state_to_string(circ->state), long(circ->timestamp_began.tv_sec));
  if (CIRCUIT_IS_ORIGIN(circ))
    circuit_log_path(severity, LD_CIRC, TO_ORIGIN_CIRCUIT(const_cast<circuit_t *>(circ)));
}

// Compares the address of the embedded base, so a connection of any type can be passed without
// casting it to an edge connection first; one that is no edge stream simply matches nothing.
bool stream_list_contains(const edge_connection_t *streams, const connection_t *conn)
{
  for (; streams; streams = streams->next_stream) {
    if (&streams->base_ == conn)
      return true;
  }
  return false;
}

}  // namespace

origin_circuit_t *circuit_get_by_global_id(uint32_t id)
{
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, circ) {
    // The first match ends the search even when it is marked for close; the result is then null
    // and no later circuit is tried.
    if (CIRCUIT_IS_ORIGIN(circ) && TO_ORIGIN_CIRCUIT(circ)->global_identifier == id)
      return circ->marked_for_close ? nullptr : TO_ORIGIN_CIRCUIT(circ);
  } SMARTLIST_FOREACH_END(circ);
  return nullptr;
}

circuit_t *circuit_get_by_edge_conn(const edge_connection_t *conn)
{
  circuit_t *circ = conn->on_circuit;
  // The circuit's kind and its magic number must agree; a mismatch means the stream's pointer does
  // not lead to a proper circuit, and it is fatal. A stream without a circuit passes and yields
  // null.
  zub_require(!circ || (CIRCUIT_IS_ORIGIN(circ) ? circ->magic == ORIGIN_CIRCUIT_MAGIC
                                                : circ->magic == OR_CIRCUIT_MAGIC));
  return circ;
}

origin_circuit_t *circuit_get_ready_rend_circ_by_rend_data(const rend_data_t *rend_data)
{
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, circ) {
    if (circ->marked_for_close || circ->purpose != CIRCUIT_PURPOSE_C_REND_READY)
      continue;
    origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
    // A ready circuit may carry no `rend_data`; it has to be skipped before the address and cookie
    // comparisons read through the pointer.
    if (!ocirc->rend_data)
      continue;
    // Both must match: several circuits can wait for the same service, and the cookie tells them
    // apart.
    if (circuitlist_hooks()->rend_cmp_service_ids(rend_data_get_address(rend_data),
                                                  rend_data_get_address(ocirc->rend_data)) == 0 &&
        zub_memeq(ocirc->rend_data->rend_cookie, rend_data->rend_cookie, REND_COOKIE_LEN))
      return ocirc;
  } SMARTLIST_FOREACH_END(circ);
  return nullptr;
}

origin_circuit_t *circuit_get_next_service_intro_circ(origin_circuit_t *start)
{
  return next_origin_circuit_after(start, [](const circuit_t *circ) {
    return circ->state == CIRCUIT_STATE_OPEN && (circ->purpose == CIRCUIT_PURPOSE_S_ESTABLISH_INTRO ||
                                                 circ->purpose == CIRCUIT_PURPOSE_S_INTRO);
  });
}

origin_circuit_t *circuit_get_next_service_rp_circ(origin_circuit_t *start)
{
  return next_origin_circuit_after(start, [](const circuit_t *circ) {
    return circ->state == CIRCUIT_STATE_OPEN && (circ->purpose == CIRCUIT_PURPOSE_S_CONNECT_REND ||
                                                 circ->purpose == CIRCUIT_PURPOSE_S_REND_JOINED);
  });
}

origin_circuit_t *circuit_get_next_by_pk_and_purpose(origin_circuit_t *start,
                                                     const uint8_t *digest, uint8_t purpose)
{
  // The helper casts whatever the predicate accepts to an origin circuit, so a relay-side purpose
  // must be stopped here.
  zub_require(CIRCUIT_PURPOSE_IS_ORIGIN(purpose));
  // The purpose is compared first, so the cast for the digest hook is reached only by circuits of
  // an origin purpose.
  return next_origin_circuit_after(start, [&](circuit_t *circ) {
    return circ->purpose == purpose &&
           (!digest ||
            circuitlist_hooks()->rend_circuit_pk_digest_eq(TO_ORIGIN_CIRCUIT(circ), digest));
  });
}

void circuit_get_all_pending_on_channel(smartlist_t *out, channel_t *chan)
{
  zub_require(out);
  zub_require(chan);
  SMARTLIST_FOREACH_BEGIN (circuit_get_pending_chans_list(), circuit_t *, circ) {
    // This skip must precede the state check below: a marked circuit, or one without a next hop,
    // is passed over whatever its state, while any other listed circuit must be in CHAN_WAIT or
    // the process stops.
    if (circ->marked_for_close || !circ->n_hop)
      continue;
    zub_require(circ->state == CIRCUIT_STATE_CHAN_WAIT);
    if (zub_mem_is_zero(circ->n_hop->identity_digest, DIGEST_LEN)) {
      // No key was expected: the address must match.
      if (!channel_matches_extend_info(chan, circ->n_hop))
        continue;
    } else if (!zub_memeq(chan->identity_digest, circ->n_hop->identity_digest, DIGEST_LEN)) {
      continue;
    }
    // The list only borrows the circuit; the registry remains its owner.
    smartlist_add(out, circ);
  } SMARTLIST_FOREACH_END(circ);
}

int circuit_count_pending_on_channel(channel_t *chan)
{
  zub_require(chan);
  smartlist_t *sl = smartlist_new();
  circuit_get_all_pending_on_channel(sl, chan);
  const int cnt = smartlist_len(sl);
  // Frees the temporary list alone, not the circuits in it.
  smartlist_free(sl);
  log_debug(LD_CIRC, "or_conn to %s, %d pending circs", channel_get_canonical_remote_descr(chan),
            cnt);
  return cnt;
}

smartlist_t *circuit_find_circuits_to_upgrade_from_guard_wait(void)
{
  // The waiting list serves only as a quick test for work; the hook below is handed every origin
  // circuit and picks from those itself.
  if (smartlist_len(circuit_get_pending_other_guards_list()) == 0)
    return nullptr;
  smartlist_t *result = smartlist_new();
  const int upgraded = circuitlist_hooks()->entry_guards_upgrade_waiting_circuits(
      circuit_get_global_origin_circuit_list(), result);
  if (upgraded && smartlist_len(result) > 0)
    return result;
  // Nothing moved, so the list is released here and the caller sees null, never an empty list.
  smartlist_free(result);
  return nullptr;
}

int circuit_get_cpath_len(origin_circuit_t *circ)
{
  int n = 0;
  // The predicate never accepts a hop, which makes any_hop visit the whole ring; its result is
  // ignored and only the count matters.
  if (circ && circ->cpath)
    any_hop(circ->cpath, [&](const crypt_path_t *) {
      ++n;
      return false;
    });
  return n;
}

int circuit_get_cpath_opened_len(const origin_circuit_t *circ)
{
  int n = 0;
  if (circ && circ->cpath)
    any_hop(circ->cpath, [&](const crypt_path_t *hop) {
      if (hop->state != CPATH_STATE_OPEN)
        return true;
      ++n;
      return false;
    });
  return n;
}

crypt_path_t *circuit_get_cpath_hop(origin_circuit_t *circ, int hopnum)
{
  if (!circ || !circ->cpath || hopnum <= 0)
    return nullptr;
  crypt_path_t *found = nullptr;
  // Counts `hopnum` down, one per hop: for 3, the first hop leaves 2, the second 1, and the third
  // reaches 0 and is taken. A number beyond the ring's length runs out of hops and leaves `found`
  // null.
  any_hop(circ->cpath, [&](const crypt_path_t *hop) {
    if (--hopnum > 0)
      return false;
    found = const_cast<crypt_path_t *>(hop);
    return true;
  });
  return found;
}

origin_circuit_t *circuit_find_to_cannibalize(uint8_t purpose_to_produce, extend_info_t *info,
                                              int flags)
{
  const int need_uptime = (flags & CIRCLAUNCH_NEED_UPTIME) != 0;
  const int need_capacity = (flags & CIRCLAUNCH_NEED_CAPACITY) != 0;
  const int internal = (flags & CIRCLAUNCH_IS_INTERNAL) != 0;
  const or_options_t *options = get_options();
  // A one-hop tunnel is direct by design; no circuit can stand in for it.
  zub_require(!(flags & CIRCLAUNCH_ONEHOP_TUNNEL));

  // The purpose searched for is that of the spare circuits, not the one to be produced; changing
  // the purpose of the circuit found is left to the caller.
  const uint8_t purpose_to_search_for = circuit_should_use_vanguards(purpose_to_produce)
                                            ? CIRCUIT_PURPOSE_HS_VANGUARDS
                                            : CIRCUIT_PURPOSE_C_GENERAL;
  log_debug(LD_CIRC,
            "Hunting for a circ to cannibalize: purpose %d, uptime %d, capacity %d, internal %d",
            purpose_to_produce, need_uptime, need_capacity, internal);
  const int routelen = route_len_for_purpose(purpose_to_search_for, nullptr);

  // A pick without uptime is final, and so is the first pick when uptime is needed. Otherwise each
  // later candidate replaces an uptime pick: with candidates uptime, uptime, plain, plain, the
  // third is returned.
  origin_circuit_t *best = nullptr;
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, circ_) {
    if (!CIRCUIT_IS_ORIGIN(circ_) || circ_->state != CIRCUIT_STATE_OPEN ||
        circ_->marked_for_close || circ_->purpose != purpose_to_search_for ||
        circ_->timestamp_dirty)
      continue;
    origin_circuit_t *circ = TO_ORIGIN_CIRCUIT(circ_);
    const cpath_build_state_t *bs = circ->build_state;
    // This also guards every later use of the build state, including those in the helpers and in
    // the comparison with `best`.
    if (!bs || bs->desired_path_len != routelen)
      continue;
    if (!circuitlist_hooks()->entry_guard_could_succeed(circ->guard_state))
      continue;
    // Uptime and capacity are one-way: a circuit built with them also serves a launch that does
    // not ask for them. Internal must match exactly, so an internal circuit never stands in for an
    // exit one or the reverse.
    if ((need_uptime && !bs->need_uptime) || (need_capacity && !bs->need_capacity) ||
        internal != int(bs->is_internal))
      continue;
    // Extending a circuit takes a RELAY_EARLY cell, so one with none left could not be carried on
    // to a new hop. A circuit with isolation values set is already bound to particular streams.
    if (circ->unusable_for_new_conns || !circ->remaining_relay_early_cells ||
        bs->onehop_tunnel || circ->isolation_values_set)
      continue;
    if (!ring_allows(circ, info, options))
      continue;
    if ((flags & CIRCLAUNCH_IS_V3_RP) && !circuit_can_be_cannibalized_for_v3_rp(circ)) {
      log_debug(LD_GENERAL, "Skipping uncannibalizable circuit for v3 rendezvous point.");
      continue;
    }
    // Without a need for uptime, keep the uptime circuits for those who
    // need it.
    if (!best || (best->build_state->need_uptime && !need_uptime))
      best = circ;
  } SMARTLIST_FOREACH_END(circ_);
  return best;
}

void circuit_dump_by_conn(connection_t *conn, int severity)
{
  if (!conn)
    return;
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, circ) {
    if (circ->marked_for_close)
      continue;
    if (CIRCUIT_IS_ORIGIN(circ)) {
      // An origin circuit has no previous hop, hence the 0 as its own ID; its next-hop ID is shown
      // as the other side.
      if (stream_list_contains(TO_ORIGIN_CIRCUIT(circ)->p_streams, conn))
        circuit_dump_conn_details(severity, circ, conn->conn_array_index, "App-ward", 0,
                                  circ->n_circ_id);
    } else {
      const or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
      if (stream_list_contains(or_circ->n_streams, conn))
        circuit_dump_conn_details(severity, circ, conn->conn_array_index, "Exit-ward",
                                  circ->n_circ_id, or_circ->p_circ_id);
    }
  } SMARTLIST_FOREACH_END(circ);
}
