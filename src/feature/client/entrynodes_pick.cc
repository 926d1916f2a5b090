// Choosing guards for circuits: the primary list, the order in which guards
// are handed out, what the outcome of an attempt does to its guard, retries,
// and when a circuit through a lesser guard may be used after all.
#include <climits>
#include <cstring>

#include "app/config/or_options_st.h"
#include "app/config/options.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/extend_info.h"
#include "feature/client/entrynodes.h"
#include "feature/client/entrynodes_internal.h"
#include "feature/dircommon/directory.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/wallclock/wallclock.h"

namespace {

// The guard a state was given, or null when it had none or it is gone.
entry_guard_t *state_guard(const circuit_guard_state_t *state)
{
  return state->guard ? entry_guard_handle_get(state->guard) : nullptr;
}

}  // namespace

// ---- Retries ----

int get_retry_schedule(time_t failing_since, time_t now, int is_primary)
{
  struct row {
    time_t maximum;
    int primary_delay;
    int nonprimary_delay;
  };
  static constexpr row delays[] = {
      {6 * 60 * 60, 10 * 60, 60 * 60},
      {4 * 24 * 60 * 60, 90 * 60, 4 * 60 * 60},
      {7 * 24 * 60 * 60, 4 * 60 * 60, 18 * 60 * 60},
      {INT_MAX, 9 * 60 * 60, 36 * 60 * 60},
  };
  const time_t failing_for = now > failing_since ? now - failing_since : 0;
  for (const row &r : delays) {
    if (failing_for <= r.maximum)
      return is_primary ? r.primary_delay : r.nonprimary_delay;
  }
  const row &last = delays[sizeof(delays) / sizeof(delays[0]) - 1];
  return is_primary ? last.primary_delay : last.nonprimary_delay;
}

namespace {

void mark_maybe_reachable(entry_guard_t *guard)
{
  guard->is_reachable = GUARD_REACH_MAYBE;
  if (guard->is_filtered_guard)
    guard->is_usable_filtered_guard = 1;
}

}  // namespace

void entry_guard_consider_retry(entry_guard_t *guard)
{
  if (guard->is_reachable != GUARD_REACH_NO)
    return;
  const time_t now = approx_time();
  const int delay = get_retry_schedule(guard->failing_since, now, guard->is_primary);
  const time_t last_attempt = guard->last_tried_to_connect;
  zub_expect(last_attempt != 0);
  if (last_attempt + delay > now)
    return;
  mark_maybe_reachable(guard);
  char tbuf[ISO_TIME_LEN + 1];
  format_local_iso_time(tbuf, last_attempt);
  log_info(LD_GUARD,
           "Marked %s%sguard %s for possible retry, since we haven't tried to use it since %s.",
           guard->is_primary ? "primary " : "", guard->confirmed_idx >= 0 ? "confirmed " : "",
           entry_guard_describe(guard), tbuf);
}

void mark_primary_guards_maybe_reachable(guard_selection_t *gs)
{
  if (!gs->primary_guards_up_to_date)
    entry_guards_update_primary(gs);
  SMARTLIST_FOREACH_BEGIN (gs->primary_entry_guards, entry_guard_t *, guard) {
    if (guard->is_reachable == GUARD_REACH_NO)
      mark_maybe_reachable(guard);
  } SMARTLIST_FOREACH_END(guard);
}

// ---- The primary list ----

void entry_guards_update_primary(guard_selection_t *gs)
{
  zub_require(gs);
  static int running = 0;
  zub_require(!running);
  running = 1;
  gs->primary_guards_up_to_date = 1;

  const int n_primary = get_n_primary_guards();
  smartlist_t *new_primary = smartlist_new();
  smartlist_t *old_primary = smartlist_new();
  smartlist_add_all(old_primary, gs->primary_entry_guards);

  SMARTLIST_FOREACH_BEGIN (gs->confirmed_entry_guards, entry_guard_t *, guard) {
    if (smartlist_len(new_primary) >= n_primary)
      break;
    if (!guard->is_filtered_guard)
      continue;
    guard->is_primary = 1;
    smartlist_add(new_primary, guard);
  } SMARTLIST_FOREACH_END(guard);

  SMARTLIST_FOREACH_BEGIN (old_primary, entry_guard_t *, guard) {
    if (smartlist_contains(new_primary, guard))
      continue;
    if (smartlist_len(new_primary) < n_primary && guard->is_filtered_guard) {
      guard->is_primary = 1;
      smartlist_add(new_primary, guard);
    } else {
      guard->is_primary = 0;
    }
  } SMARTLIST_FOREACH_END(guard);

  while (smartlist_len(new_primary) < n_primary) {
    entry_guard_t *guard = sample_reachable_filtered_entry_guards(
        gs, nullptr, SMP_SKIP_CONFIRMED | SMP_SKIP_PRIMARY | SMP_KEEP_PRIMARY_LIST);
    if (!guard)
      break;
    guard->is_primary = 1;
    smartlist_add(new_primary, guard);
  }

  SMARTLIST_FOREACH_BEGIN (gs->sampled_entry_guards, entry_guard_t *, guard) {
    zub_expect(!!guard->is_primary == smartlist_contains(new_primary, guard));
  } SMARTLIST_FOREACH_END(guard);

  if (!smartlist_ptrs_eq(gs->primary_entry_guards, new_primary)) {
    log_info(LD_GUARD, "Primary entry guards have changed. New primary guard list is: ");
    const int n = smartlist_len(new_primary);
    SMARTLIST_FOREACH_BEGIN (new_primary, entry_guard_t *, guard) {
      log_info(LD_GUARD, "  %d/%d: %s%s%s", guard_sl_idx + 1, n, entry_guard_describe(guard),
               guard->confirmed_idx >= 0 ? " (confirmed)" : "",
               guard->is_filtered_guard ? "" : " (excluded by filter)");
    } SMARTLIST_FOREACH_END(guard);
  }

  smartlist_free(old_primary);
  smartlist_free(gs->primary_entry_guards);
  gs->primary_entry_guards = new_primary;
  gs->primary_guards_up_to_date = 1;
  running = 0;
}

// ---- Picking ----

circuit_guard_state_t *circuit_guard_state_new(entry_guard_t *guard, uint8_t state,
                                               entry_guard_restriction_t *rst)
{
  auto *result = zub_new_zero<circuit_guard_state_t>();
  result->guard = entry_guard_handle_new(guard);
  result->state = state;
  result->state_set_at = approx_time();
  result->restrictions = rst;
  return result;
}

void entry_guard_restriction_free_(entry_guard_restriction_t *rst)
{
  zub_free(rst);
}

namespace {

entry_guard_t *select_primary_guard_for_circuit(guard_selection_t *gs, guard_usage_t usage,
                                                const entry_guard_restriction_t *rst)
{
  const int need_descriptor = usage == GUARD_USAGE_TRAFFIC;
  const int n_to_use = get_n_primary_guards_to_use(usage);
  smartlist_t *candidates = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (gs->primary_entry_guards, entry_guard_t *, guard) {
    entry_guard_consider_retry(guard);
    if (!entry_guard_obeys_restriction(guard, rst))
      continue;
    if (guard->is_reachable == GUARD_REACH_NO)
      continue;
    if (need_descriptor && !entry_guard_has_usable_descriptor(guard))
      continue;
    guard->last_tried_to_connect = approx_time();
    smartlist_add(candidates, guard);
    if (smartlist_len(candidates) >= n_to_use)
      break;
  } SMARTLIST_FOREACH_END(guard);
  entry_guard_t *chosen = nullptr;
  if (smartlist_len(candidates)) {
    chosen = static_cast<entry_guard_t *>(smartlist_choose(candidates));
    log_info(LD_GUARD, "Selected primary guard %s for circuit.", entry_guard_describe(chosen));
  }
  smartlist_free(candidates);
  return chosen;
}

// A guard outside the primary list is handed out for one attempt at a time.
entry_guard_t *hand_out_nonprimary(entry_guard_t *guard, const char *how)
{
  guard->is_pending = 1;
  guard->last_tried_to_connect = approx_time();
  log_info(LD_GUARD, "%s %s for circuit. Will try other guards before using this circuit.", how,
           entry_guard_describe(guard));
  return guard;
}

entry_guard_t *select_confirmed_guard_for_circuit(guard_selection_t *gs, guard_usage_t usage,
                                                  const entry_guard_restriction_t *rst)
{
  const int need_descriptor = usage == GUARD_USAGE_TRAFFIC;
  SMARTLIST_FOREACH_BEGIN (gs->confirmed_entry_guards, entry_guard_t *, guard) {
    if (guard->is_primary || !entry_guard_obeys_restriction(guard, rst))
      continue;
    entry_guard_consider_retry(guard);
    if (!guard->is_usable_filtered_guard || guard->is_pending)
      continue;
    if (need_descriptor && !entry_guard_has_usable_descriptor(guard))
      continue;
    return hand_out_nonprimary(guard, "No primary guards available. Selected confirmed guard");
  } SMARTLIST_FOREACH_END(guard);
  return nullptr;
}

entry_guard_t *select_random_guard_for_circuit(guard_selection_t *gs, guard_usage_t usage,
                                               const entry_guard_restriction_t *rst)
{
  unsigned flags = SMP_SKIP_CONFIRMED | SMP_SKIP_PRIMARY | SMP_SKIP_PENDING;
  if (usage == GUARD_USAGE_TRAFFIC)
    flags |= SMP_NEED_DESCRIPTOR;
  entry_guard_t *guard = sample_reachable_filtered_entry_guards(gs, rst, flags);
  if (!guard)
    return nullptr;
  return hand_out_nonprimary(
      guard, "No primary or confirmed guards available. Selected random guard");
}

}  // namespace

int entry_guard_pick_for_circuit(guard_selection_t *gs, guard_usage_t usage,
                                 entry_guard_restriction_t *rst, const node_t **chosen_node_out,
                                 circuit_guard_state_t **guard_state_out)
{
  zub_require(gs && chosen_node_out && guard_state_out);
  *chosen_node_out = nullptr;
  *guard_state_out = nullptr;
  if (!gs->primary_guards_up_to_date)
    entry_guards_update_primary(gs);

  uint8_t state = CGS_USE_WHEN_BUILT;
  entry_guard_t *guard = select_primary_guard_for_circuit(gs, usage, rst);
  if (!guard) {
    state = CGS_USE_IF_NONE_BETTER;
    guard = select_confirmed_guard_for_circuit(gs, usage, rst);
    if (!guard)
      guard = select_random_guard_for_circuit(gs, usage, rst);
  }
  if (!guard) {
    log_info(LD_GUARD,
             "Absolutely no sampled guards were available. Marking all guards for retry and "
             "starting from top again.");
    SMARTLIST_FOREACH_BEGIN (gs->sampled_entry_guards, entry_guard_t *, g) {
      if (g->is_reachable == GUARD_REACH_NO)
        mark_maybe_reachable(g);
    } SMARTLIST_FOREACH_END(g);
    entry_guard_restriction_free(rst);
    return -1;
  }

  const node_t *node = entry_guard_find_node(guard);
  if (!node || (usage == GUARD_USAGE_TRAFFIC &&
                zub_bug_if(!node_has_preferred_descriptor(node, 1)))) {
    entry_guard_restriction_free(rst);
    return -1;
  }
  *chosen_node_out = node;
  *guard_state_out = circuit_guard_state_new(guard, state, rst);
  return 0;
}

const node_t *guards_choose_guard(cpath_build_state_t *state, uint8_t purpose,
                                  circuit_guard_state_t **guard_state_out)
{
  entry_guard_restriction_t *rst = nullptr;
  if (state && !circuit_should_use_vanguards(purpose) && state->chosen_exit) {
    rst = zub_new_zero<entry_guard_restriction_t>();
    rst->type = RST_EXIT_NODE;
    memcpy(rst->exclude_id, state->chosen_exit->identity_digest, DIGEST_LEN);
  }
  const node_t *r = nullptr;
  if (entry_guard_pick_for_circuit(get_guard_selection_info(), GUARD_USAGE_TRAFFIC, rst, &r,
                                   guard_state_out) < 0)
    return nullptr;
  return r;
}

const node_t *guards_choose_dirguard(uint8_t dir_purpose,
                                     circuit_guard_state_t **guard_state_out)
{
  guard_selection_t *gs = get_guard_selection_info();
  entry_guard_restriction_t *rst = nullptr;
  if (dir_purpose == DIR_PURPOSE_FETCH_MICRODESC) {
    const int n_usable = num_reachable_filtered_guards(gs, nullptr);
    if (n_usable >= 10) {
      rst = zub_new_zero<entry_guard_restriction_t>();
      rst->type = RST_OUTDATED_MD_DIRSERVER;
    } else {
      log_info(LD_GUARD, "Not setting md restriction: only %d usable guards.", n_usable);
      log_debug(LD_GUARD, "Not setting md restriction: too few filtered guards.");
    }
  }
  const node_t *r = nullptr;
  if (entry_guard_pick_for_circuit(gs, GUARD_USAGE_DIRGUARD, rst, &r, guard_state_out) < 0)
    return nullptr;
  return r;
}

// ---- Outcomes ----

void make_guard_confirmed(guard_selection_t *gs, entry_guard_t *guard)
{
  if (zub_bug_if(smartlist_contains(gs->confirmed_entry_guards, guard)))
    return;
  const int guard_lifetime = get_guard_lifetime();
  guard->confirmed_on_date = randomize_time(approx_time(), guard_lifetime / 10);
  log_info(LD_GUARD, "Marking %s as a confirmed guard (index %d)", entry_guard_describe(guard),
           gs->next_confirmed_idx);
  guard->confirmed_idx = gs->next_confirmed_idx++;
  smartlist_add(gs->confirmed_entry_guards, guard);
  gs->primary_guards_up_to_date = 0;
  entry_guards_changed_for_guard_selection(gs);
}

namespace {

// The state's guard, or null when it is gone; a guard outside every
// context is reported.
entry_guard_t *guard_of_state(const circuit_guard_state_t *state)
{
  entry_guard_t *guard = state_guard(state);
  if (!guard)
    return nullptr;
  if (zub_bug_if(!guard->in_selection))
    return nullptr;
  return guard;
}

}  // namespace

guard_usable_t entry_guard_succeeded(circuit_guard_state_t **guard_state_p)
{
  if (zub_bug_if(!guard_state_p || !*guard_state_p))
    return GUARD_USABLE_NEVER;
  circuit_guard_state_t *state = *guard_state_p;
  entry_guard_t *guard = guard_of_state(state);
  if (!guard)
    return GUARD_USABLE_NEVER;
  guard_selection_t *gs = guard->in_selection;
  const time_t now = approx_time();
  const time_t last_time_on_internet = gs->last_time_on_internet;
  gs->last_time_on_internet = now;

  guard->is_reachable = GUARD_REACH_YES;
  guard->failing_since = 0;
  guard->is_pending = 0;
  if (guard->is_filtered_guard)
    guard->is_usable_filtered_guard = 1;

  if (guard->confirmed_idx < 0) {
    make_guard_confirmed(gs, guard);
    if (!gs->primary_guards_up_to_date)
      entry_guards_update_primary(gs);
  }

  uint8_t new_state;
  switch (state->state) {
    case CGS_USE_WHEN_BUILT:
    case CGS_COMPLETE:
      new_state = CGS_COMPLETE;
      break;
    default:
      zub_unreachable();
      [[fallthrough]];
    case CGS_USE_IF_NONE_BETTER:
      new_state = guard->is_primary ? CGS_COMPLETE : CGS_WAIT_FOR_BETTER;
      break;
  }

  if (!guard->is_primary && last_time_on_internet + get_internet_likely_down_interval() < now)
    mark_primary_guards_maybe_reachable(gs);

  log_info(LD_GUARD, "Recorded success for %s%sguard %s", guard->is_primary ? "primary " : "",
           guard->confirmed_idx >= 0 ? "confirmed " : "", entry_guard_describe(guard));
  state->state = new_state;
  state->state_set_at = now;
  return new_state == CGS_COMPLETE ? GUARD_USABLE_NOW : GUARD_MAYBE_USABLE_LATER;
}

void entry_guard_failed(circuit_guard_state_t **guard_state_p)
{
  if (zub_bug_if(!guard_state_p || !*guard_state_p))
    return;
  circuit_guard_state_t *state = *guard_state_p;
  entry_guard_t *guard = guard_of_state(state);
  if (!guard)
    return;
  guard->is_reachable = GUARD_REACH_NO;
  guard->is_usable_filtered_guard = 0;
  guard->is_pending = 0;
  if (guard->failing_since == 0)
    guard->failing_since = approx_time();
  log_info(LD_GUARD, "Recorded failure for %s%sguard %s", guard->is_primary ? "primary " : "",
           guard->confirmed_idx >= 0 ? "confirmed " : "", entry_guard_describe(guard));
  state->state = CGS_DEAD;
  state->state_set_at = approx_time();
}

void entry_guard_cancel(circuit_guard_state_t **guard_state_p)
{
  if (!guard_state_p || !*guard_state_p)
    return;
  if (entry_guard_t *guard = state_guard(*guard_state_p))
    guard->is_pending = 0;
  circuit_guard_state_free(*guard_state_p);
}

void circuit_guard_state_free_(circuit_guard_state_t *state)
{
  if (!state)
    return;
  entry_guard_restriction_free(state->restrictions);
  entry_guard_handle_free_(state->guard);
  zub_free(state);
}

void entry_guard_chan_failed(channel_t *chan)
{
  if (!chan)
    return;
  smartlist_t *pending = smartlist_new();
  circuit_get_all_pending_on_channel(pending, chan);
  SMARTLIST_FOREACH_BEGIN (pending, circuit_t *, circ) {
    if (!CIRCUIT_IS_ORIGIN(circ))
      continue;
    origin_circuit_t *origin_circ = TO_ORIGIN_CIRCUIT(circ);
    if (origin_circ->guard_state)
      entry_guard_failed(&origin_circ->guard_state);
  } SMARTLIST_FOREACH_END(circ);
  smartlist_free(pending);
}

// ---- Circuits waiting for a better guard ----

int circ_state_has_higher_priority(const circuit_guard_state_t *a,
                                   const entry_guard_restriction_t *rst,
                                   const circuit_guard_state_t *b)
{
  const entry_guard_t *guard_a = state_guard(a);
  const entry_guard_t *guard_b = state_guard(b);
  if (!guard_a)
    return 0;
  if (!guard_b)
    return 1;
  if (!entry_guard_obeys_restriction(guard_a, rst))
    return 0;
  if (guard_a == guard_b)
    return 0;
  const int a_confirmed = guard_a->confirmed_idx >= 0;
  const int b_confirmed = guard_b->confirmed_idx >= 0;
  if (a_confirmed && !b_confirmed)
    return 1;
  if (b_confirmed && !a_confirmed)
    return 0;
  if (a_confirmed)
    return guard_a->confirmed_idx < guard_b->confirmed_idx;
  if (guard_a->is_pending && !guard_b->is_pending)
    return 1;
  if (guard_a->is_pending && guard_b->is_pending)
    return guard_a->last_tried_to_connect < guard_b->last_tried_to_connect;
  return 0;
}

int entry_guards_upgrade_waiting_circuits(guard_selection_t *gs, const smartlist_t *all_circuits,
                                          smartlist_t *newly_complete_out)
{
  zub_require(gs && all_circuits && newly_complete_out);
  if (!gs->primary_guards_up_to_date)
    entry_guards_update_primary(gs);
  SMARTLIST_FOREACH_BEGIN (gs->primary_entry_guards, entry_guard_t *, guard) {
    entry_guard_consider_retry(guard);
    if (guard->is_reachable != GUARD_REACH_NO) {
      log_debug(LD_GUARD,
                "Considered upgrading guard-stalled circuits, but not all primary guards were "
                "definitely down.");
      return 0;
    }
  } SMARTLIST_FOREACH_END(guard);

  smartlist_t *circs = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(all_circuits), origin_circuit_t *, circ) {
    if (!circ->guard_state)
      continue;
    const entry_guard_t *guard = state_guard(circ->guard_state);
    if (guard && guard->in_selection == gs)
      smartlist_add(circs, circ);
  } SMARTLIST_FOREACH_END(circ);

  origin_circuit_t *best_waiting = nullptr;
  SMARTLIST_FOREACH_BEGIN (circs, origin_circuit_t *, circ) {
    if (circ->guard_state->state != CGS_WAIT_FOR_BETTER)
      continue;
    if (!best_waiting ||
        circ_state_has_higher_priority(circ->guard_state, nullptr, best_waiting->guard_state))
      best_waiting = circ;
  } SMARTLIST_FOREACH_END(circ);

  int result = 0;
  if (!best_waiting) {
    log_debug(LD_GUARD, "Considered upgrading guard-stalled circuits, but didn't find any.");
    smartlist_free(circs);
    return 0;
  }
  const entry_guard_restriction_t *rst_on_best = best_waiting->guard_state->restrictions;

  int n_waiting = 0, n_complete = 0, n_complete_blocking = 0;
  SMARTLIST_FOREACH_BEGIN (circs, origin_circuit_t *, circ) {
    if (circ->guard_state->state == CGS_WAIT_FOR_BETTER)
      ++n_waiting;
    if (circ->guard_state->state != CGS_COMPLETE)
      continue;
    ++n_complete;
    if (circ_state_has_higher_priority(circ->guard_state, rst_on_best, best_waiting->guard_state))
      ++n_complete_blocking;
  } SMARTLIST_FOREACH_END(circ);
  if (n_complete_blocking) {
    log_debug(LD_GUARD,
              "Considered upgrading guard-stalled circuits: found %d complete and %d "
              "guard-stalled. At least one complete circuit had higher priority, so not "
              "upgrading.",
              n_complete, n_waiting);
    smartlist_free(circs);
    return 0;
  }

  const time_t until = approx_time() - get_nonprimary_guard_connect_timeout();
  int n_blockers_found = 0;
  SMARTLIST_FOREACH_BEGIN (circs, origin_circuit_t *, circ) {
    if (circ->guard_state->state != CGS_USE_IF_NONE_BETTER)
      continue;
    if (circ->guard_state->state_set_at <= until)
      continue;
    if (circ_state_has_higher_priority(circ->guard_state, rst_on_best, best_waiting->guard_state))
      ++n_blockers_found;
  } SMARTLIST_FOREACH_END(circ);
  if (n_blockers_found) {
    log_debug(LD_GUARD,
              "Considered upgrading guard-stalled circuits: found %d guard-stalled, but %d "
              "pending circuit(s) had higher guard priority, so not upgrading.",
              n_waiting, n_blockers_found);
    smartlist_free(circs);
    return 0;
  }

  int n_succeeded = 0;
  SMARTLIST_FOREACH_BEGIN (circs, origin_circuit_t *, circ) {
    if (circ->guard_state->state != CGS_WAIT_FOR_BETTER)
      continue;
    if (circ_state_has_higher_priority(best_waiting->guard_state, nullptr, circ->guard_state))
      continue;
    if (rst_on_best && circ != best_waiting)
      continue;
    circ->guard_state->state = CGS_COMPLETE;
    circ->guard_state->state_set_at = approx_time();
    smartlist_add(newly_complete_out, circ);
    ++n_succeeded;
  } SMARTLIST_FOREACH_END(circ);
  log_info(LD_GUARD,
           "Considered upgrading guard-stalled circuits: found %d guard-stalled, %d complete. "
           "%d of the guard-stalled circuit(s) had high enough priority to upgrade.",
           n_waiting, n_complete, n_succeeded);
  zub_expect(n_succeeded != 0);
  result = 1;
  smartlist_free(circs);
  return result;
}

int entry_guard_state_should_expire(circuit_guard_state_t *guard_state)
{
  if (!guard_state)
    return 0;
  return guard_state->state == CGS_WAIT_FOR_BETTER &&
         guard_state->state_set_at < approx_time() - get_nonprimary_guard_idle_timeout();
}

int entry_guard_could_succeed(const circuit_guard_state_t *guard_state)
{
  if (!get_options()->UseEntryGuards || !guard_state)
    return 1;
  const entry_guard_t *guard = state_guard(guard_state);
  return guard && guard->in_selection;
}

void entry_guards_note_internet_connectivity(guard_selection_t *gs)
{
  if (zub_bug_if(!gs))
    return;
  gs->last_time_on_internet = approx_time();
}

int entry_list_is_constrained(const or_options_t *options)
{
  return options->EntryNodes || options->UseBridges;
}

int guards_retry_optimistic(const or_options_t *options)
{
  if (!entry_list_is_constrained(options))
    return 0;
  mark_primary_guards_maybe_reachable(get_guard_selection_info());
  return 1;
}

circuit_guard_state_t *get_guard_state_for_bridge_desc_fetch(const char *digest)
{
  if (!digest)
    return nullptr;
  entry_guard_t *guard = entry_guard_get_by_id_digest(reinterpret_cast<const uint8_t *>(digest));
  if (!guard)
    return nullptr;
  guard->last_tried_to_connect = approx_time();
  return circuit_guard_state_new(guard, CGS_USE_WHEN_BUILT, nullptr);
}

// ---- Refresh ----

int entry_guards_update_all(guard_selection_t *gs)
{
  sampled_guards_update_from_consensus(gs);
  entry_guards_update_filtered_sets(gs);
  entry_guards_update_confirmed(gs);
  entry_guards_update_primary(gs);
  return 0;
}

int guards_update_all(void)
{
  const int changed = update_guard_selection_choice(get_options());
  entry_guards_update_all(get_guard_selection_info());
  return changed;
}
