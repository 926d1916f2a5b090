#pragma once
// The guard logic's internals, shared by its files and reached by tests.

#include <ctime>

#include "feature/client/entrynodes.h"

struct bridge_info_t;
struct networkstatus_t;
struct node_t;
struct or_options_t;
struct smartlist_t;

// Flags of sample_reachable_filtered_entry_guards.
enum : unsigned {
  SMP_SKIP_CONFIRMED = 1,
  SMP_SKIP_PRIMARY = 2,
  SMP_SKIP_PENDING = 4,
  SMP_KEEP_PRIMARY_LIST = 8,
  SMP_NEED_DESCRIPTOR = 16,
};

// Tunables: the option when it applies, else the consensus parameter.
int get_guard_lifetime(void);
int get_guard_confirmed_min_lifetime(void);
int get_remove_unlisted_guards_after_days(void);
int get_min_filtered_sample_size(void);
int get_max_sample_threshold(void);  // percent
int get_max_sample_size_absolute(void);
double get_meaningful_restriction_threshold(void);
double get_extreme_restriction_threshold(void);
int get_n_primary_guards(void);
int get_n_primary_guards_to_use(guard_usage_t usage);
int get_nonprimary_guard_connect_timeout(void);
int get_nonprimary_guard_idle_timeout(void);
int get_internet_likely_down_interval(void);

// The list of every context (created on first need) and the one in force.
smartlist_t *get_guard_contexts(void);
smartlist_t *get_guard_contexts_if_any(void);  // null before the first need
guard_selection_t *get_curr_guard_context(void);
// The next guard operation chooses the context in force afresh.
void entry_guards_forget_current_context(void);

// The context kind the options and the consensus ask for; `name_out`
// points at a static name. `old` may be null.
void choose_guard_selection(const or_options_t *options, const networkstatus_t *live_ns,
                            const guard_selection_t *old, guard_selection_type_t *type_out,
                            const char **name_out);
guard_selection_t *guard_selection_new(const char *name, guard_selection_type_t type);
void guard_selection_free_(guard_selection_t *gs);
#define guard_selection_free(g) FREE_AND_NULL(guard_selection_free_, (g))
void entry_guard_free_(entry_guard_t *guard);
#define entry_guard_free(g) FREE_AND_NULL(entry_guard_free_, (g))

// A uniform time in [max(now - max_backdate, 1), now), never now itself.
time_t randomize_time(time_t now, time_t max_backdate);

int node_is_possible_guard(const node_t *node);
// A new sampled guard with the identity (or none yet) and the bridge
// address (or none); one with neither is a bug and gives null.
entry_guard_t *entry_guard_add_to_sample_impl(guard_selection_t *gs, const uint8_t *rsa_id,
                                              const char *nickname,
                                              const zub_addr_port_t *bridge_addrport);

// Bridge guards: the sampled guard at a bridge address, the one of a
// configured bridge (same identity, or the bridge's unknown), the bridge
// of a guard, whether a bridge may be used, the bridges with no guard yet.
entry_guard_t *get_sampled_guard_with_bridge_addr(guard_selection_t *gs,
                                                  const zub_addr_port_t *addrport);
entry_guard_t *get_sampled_guard_for_bridge(guard_selection_t *gs, const bridge_info_t *bridge);
bridge_info_t *get_bridge_info_for_guard(const entry_guard_t *guard);
int bridge_passes_guard_filter(const or_options_t *options, const bridge_info_t *bridge);
[[nodiscard]] smartlist_t *get_eligible_bridges(guard_selection_t *gs);
entry_guard_t *entry_guard_add_bridge_to_sample(guard_selection_t *gs,
                                                const bridge_info_t *bridge);
int node_passes_guard_filter(const or_options_t *options, const node_t *node);
entry_guard_t *entry_guard_add_to_sample(guard_selection_t *gs, const node_t *node);
entry_guard_t *entry_guards_expand_sample(guard_selection_t *gs);
entry_guard_t *sample_reachable_filtered_entry_guards(guard_selection_t *gs,
                                                      const entry_guard_restriction_t *rst,
                                                      unsigned flags);
void sampled_guards_update_from_consensus(guard_selection_t *gs);
void entry_guards_update_confirmed(guard_selection_t *gs);
// Takes a guard out of every list of its context; the caller frees it.
void remove_guard_from_lists(guard_selection_t *gs, entry_guard_t *guard);
int entry_guard_has_usable_descriptor(const entry_guard_t *guard);

// Choosing.
void entry_guards_update_primary(guard_selection_t *gs);
void entry_guard_consider_retry(entry_guard_t *guard);
int get_retry_schedule(time_t failing_since, time_t now, int is_primary);
void make_guard_confirmed(guard_selection_t *gs, entry_guard_t *guard);
void mark_primary_guards_maybe_reachable(guard_selection_t *gs);
// Whether circuit state a outranks b under rst.
int circ_state_has_higher_priority(const circuit_guard_state_t *a,
                                   const entry_guard_restriction_t *rst,
                                   const circuit_guard_state_t *b);
circuit_guard_state_t *circuit_guard_state_new(entry_guard_t *guard, uint8_t state,
                                               entry_guard_restriction_t *rst);

// The state file.
entry_guard_t *entry_guard_parse_from_state(const char *s);
char *entry_guard_encode_for_state(entry_guard_t *guard);
// Whether the key of a "key=value" word is one the Guard line reader knows.
int entry_guard_state_word_is_known(const char *word);
char *guard_selection_get_err_str_if_dir_info_missing(guard_selection_t *gs, int using_mds,
                                                      int num_present, int num_usable);
