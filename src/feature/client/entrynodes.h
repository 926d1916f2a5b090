#pragma once
// Entry guards: the few long-lived relays a client uses as the first hop of
// its circuits. Guards live in selection contexts ("default", "restricted",
// "bridges"); each context keeps a sample grown on demand, the confirmed
// guards in the order they first worked, and a short primary list tried
// first. Circuits and directory requests hold a circuit guard state that
// reports how the attempt through their guard went.

#include <cstdint>
#include <ctime>

#include "lib/container/handles.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/log/hook.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

struct channel_t;
struct control_connection_t;
struct cpath_build_state_t;
struct networkstatus_t;
struct node_t;
struct or_options_t;
struct or_state_t;
struct smartlist_t;

// Per-guard path-bias flags and counters; the rates that judge them belong
// to path bias, the counters are kept with the guard in the state file.
struct guard_pathbias_t {
  unsigned int path_bias_noticed : 1;
  unsigned int path_bias_warned : 1;
  unsigned int path_bias_extreme : 1;
  unsigned int path_bias_disabled : 1;
  unsigned int path_bias_use_noticed : 1;
  unsigned int path_bias_use_extreme : 1;
  double circ_attempts;
  double circ_successes;
  double successful_circuits_closed;
  double collapsed_circuits;
  double unusable_circuits;
  double timeouts;
  double use_attempts;
  double use_successes;
};

enum guard_reachable_t : unsigned {
  GUARD_REACH_NO = 0,     // known down
  GUARD_REACH_YES = 1,    // reached
  GUARD_REACH_MAYBE = 2,  // unknown, or due for a retry
};

struct guard_selection_t;
struct entry_guard_t;
ZUB_HANDLE_TYPES(entry_guard, entry_guard_t)

struct entry_guard_t {
  entry_guard_handle_head_t *handle_head;
  // Written to the state file.
  char nickname[42];            // empty for bridges added from the configuration
  char identity[DIGEST_LEN];    // all zero: not known yet (a bridge without fingerprint)
  ed25519_public_key_t ed_id;   // carried, never set nor compared
  time_t sampled_on_date;
  char *sampled_by_version;
  time_t unlisted_since_date;   // 0 while listed
  unsigned int currently_listed : 1;
  time_t confirmed_on_date;     // 0 if never
  int confirmed_idx;            // -1 if not confirmed
  char *selection_name;
  zub_addr_port_t *bridge_addr; // bridge guards only
  char *extra_state_fields;     // words of its state line we did not understand

  // Run-time only.
  time_t last_tried_to_connect;
  unsigned int is_reachable : 2;  // guard_reachable_t
  unsigned int is_pending : 1;
  unsigned int is_persistent : 1;
  time_t failing_since;           // 0 when not failing
  unsigned int is_filtered_guard : 1;
  unsigned int is_usable_filtered_guard : 1;
  unsigned int is_primary : 1;
  guard_selection_t *in_selection;
  guard_pathbias_t pb;
};
ZUB_HANDLE_FUNCS(entry_guard, entry_guard_t, handle_head)

enum guard_selection_type_t {
  GS_TYPE_INFER = 0,  // a request: derive the type from the name
  GS_TYPE_NORMAL = 1,
  GS_TYPE_BRIDGE = 2,
  GS_TYPE_RESTRICTED = 3,
};

struct guard_selection_t {
  char *name;
  guard_selection_type_t type;
  int primary_guards_up_to_date;
  smartlist_t *sampled_entry_guards;    // entry_guard_t, owned, in sample order
  smartlist_t *confirmed_entry_guards;  // by confirmed_idx
  smartlist_t *primary_entry_guards;    // in priority order
  time_t last_time_on_internet;
  int next_confirmed_idx;
};

enum guard_restriction_type_t {
  RST_EXIT_NODE = 0,             // not the exit, nor in its family
  RST_OUTDATED_MD_DIRSERVER = 1, // not a directory serving outdated microdescriptors
};
struct entry_guard_restriction_t {
  guard_restriction_type_t type;
  uint8_t exclude_id[DIGEST_LEN];
};
void entry_guard_restriction_free_(entry_guard_restriction_t *rst);
#define entry_guard_restriction_free(r) FREE_AND_NULL(entry_guard_restriction_free_, (r))

// What a circuit's guard may do for it.
enum : uint8_t {
  CGS_USE_WHEN_BUILT = 1,     // primary guard: use the circuit once built
  CGS_USE_IF_NONE_BETTER = 2, // non-primary guard, attempt under way
  CGS_WAIT_FOR_BETTER = 3,    // built through a non-primary guard, waiting
  CGS_COMPLETE = 4,           // may carry traffic
  CGS_DEAD = 5,               // the attempt through the guard failed
};

// The guard a circuit or directory fetch depends on.
struct circuit_guard_state_t {
  entry_guard_handle_t *guard;  // owned; reads null once the guard is freed
  time_t state_set_at;
  uint8_t state;
  entry_guard_restriction_t *restrictions;  // owned, or null
};

enum guard_usage_t {
  GUARD_USAGE_TRAFFIC = 0,   // circuits: the node needs a usable descriptor
  GUARD_USAGE_DIRGUARD = 1,  // one-hop directory requests
};
enum guard_usable_t {
  GUARD_USABLE_NEVER = -1,
  GUARD_MAYBE_USABLE_LATER = 0,
  GUARD_USABLE_NOW = 1,
};

// What the guards ask of the configuration above them.
struct entrynodes_hooks_t {
  zub_hook<int()> or_state_loaded;
  zub_hook<void(or_state_t *state, time_t when)> or_state_mark_dirty;
  zub_hook<or_state_t *()> get_or_state;
};
entrynodes_hooks_t *entrynodes_hooks(void);
void entrynodes_hooks_reset(void);

// ---- Contexts and the sample ----

// The context in force, chosen and created on first use.
guard_selection_t *get_guard_selection_info(void);
// The first context called `name`; with create_if_absent, a new one (its
// type from `type`, or from the name for GS_TYPE_INFER) when none exists.
guard_selection_t *get_guard_selection_by_name(const char *name, guard_selection_type_t type,
                                               int create_if_absent);
// Re-chooses the context in force; 1 when it changed or was created.
int update_guard_selection_choice(const or_options_t *options);

entry_guard_t *entry_guard_get_by_id_digest_for_guard_selection(guard_selection_t *gs,
                                                                const uint8_t *digest);
entry_guard_t *entry_guard_get_by_id_digest(const uint8_t *digest);
const node_t *entry_guard_find_node(const entry_guard_t *guard);
const char *entry_guard_get_rsa_id_digest(const entry_guard_t *guard);
guard_pathbias_t *entry_guard_get_pathbias_state(entry_guard_t *guard);
// "nickname ($HEX)" in a static buffer the next call overwrites.
const char *entry_guard_describe(const entry_guard_t *guard);

void entry_guard_set_filtered_flags(const or_options_t *options, guard_selection_t *gs,
                                    entry_guard_t *guard);
void entry_guards_update_filtered_sets(guard_selection_t *gs);
int entry_guard_obeys_restriction(const entry_guard_t *guard,
                                  const entry_guard_restriction_t *rst);
int num_reachable_filtered_guards(const guard_selection_t *gs,
                                  const entry_guard_restriction_t *rst);

// Guard state must be saved: the state file is due in 30 s (600 s with
// AvoidDiskWrites).
void entry_guards_changed(void);
void entry_guards_changed_for_guard_selection(guard_selection_t *gs);

// Shutdown: every context with its guards, and the build-time estimator's
// recorded timeouts.
void entry_guards_free_all(void);

// ---- Choosing guards ----

// The first hop of a new circuit (the exit in `state`, if chosen, and its
// family are avoided), or null; on success *guard_state_out is new.
const node_t *guards_choose_guard(cpath_build_state_t *state, uint8_t purpose,
                                  circuit_guard_state_t **guard_state_out);
// The same for a one-hop directory request of `dir_purpose`.
const node_t *guards_choose_dirguard(uint8_t dir_purpose,
                                     circuit_guard_state_t **guard_state_out);
// The common picker; takes the restriction (freed on failure, kept in the
// state on success). 0 with both outputs set, or -1 with both null.
int entry_guard_pick_for_circuit(guard_selection_t *gs, guard_usage_t usage,
                                 entry_guard_restriction_t *rst, const node_t **chosen_node_out,
                                 circuit_guard_state_t **guard_state_out);

// Outcomes reported through a circuit's guard state.
guard_usable_t entry_guard_succeeded(circuit_guard_state_t **guard_state_p);
void entry_guard_failed(circuit_guard_state_t **guard_state_p);
// Releases a pending guard state that will not be used, neither crediting
// nor blaming the guard, and clears the caller's pointer.
void entry_guard_cancel(circuit_guard_state_t **guard_state_p);
// Every origin circuit waiting on `chan` counts as failed through its guard.
void entry_guard_chan_failed(channel_t *chan);

void circuit_guard_state_free_(circuit_guard_state_t *state);
#define circuit_guard_state_free(s) FREE_AND_NULL(circuit_guard_state_free_, (s))

// Moves circuits waiting on non-primary guards (among `all_circuits`, the
// origin circuits) that may now go on to `newly_complete_out`; 1 when it
// moved any, else 0.
int entry_guards_upgrade_waiting_circuits(guard_selection_t *gs, const smartlist_t *all_circuits,
                                          smartlist_t *newly_complete_out);
// 1 when the state has waited for a better guard longer than allowed.
int entry_guard_state_should_expire(circuit_guard_state_t *guard_state);
// Whether a circuit through the state's guard could still be used: 1
// without a state or without UseEntryGuards, else when its guard still
// exists in a selection.
int entry_guard_could_succeed(const circuit_guard_state_t *guard_state);
// A cell arrived on a link: the network works.
void entry_guards_note_internet_connectivity(guard_selection_t *gs);

// With EntryNodes or UseBridges, marks the primary guards known down as
// worth retrying and returns 1; otherwise 0.
int guards_retry_optimistic(const or_options_t *options);
int entry_list_is_constrained(const or_options_t *options);

// Full refresh of a context after new directory information; 0.
int entry_guards_update_all(guard_selection_t *gs);
// Re-chooses the context in force and refreshes it; 1 when it changed.
int guards_update_all(void);

// A guard state for fetching a bridge's descriptor from it directly, or null.
circuit_guard_state_t *get_guard_state_for_bridge_desc_fetch(const char *digest);

// ---- Bridge guards ----

// The sampled guards of the bridge context that are reachable (or, with
// use_maybe_reachable, not known down), of known identity and with a
// descriptor. Asked without UseBridges, or in another context, a bug: 0.
int num_bridges_usable(int use_maybe_reachable);
// The bridge at `addrport` showed the identity: its sampled guard of
// unknown identity takes it and is saved from now on; a guard that knew
// another one keeps it.
void entry_guard_learned_bridge_identity(const zub_addr_port_t *addrport,
                                         const uint8_t *rsa_id_digest);
// The identity the bridge guard at `addrport` knows, or null; the bridge
// context is not created for the question.
const uint8_t *entry_guard_get_bridge_identity(const zub_addr_port_t *addrport);

// ---- State file and controller ----

// Reads the Guard lines of the state; with set 0 only checks them. 0, or -1
// with "parsing error" in *msg (when given and empty).
int entry_guards_parse_state(or_state_t *state, int set, char **msg);
// Writes the Guard lines of every context into the state.
void entry_guards_update_state(or_state_t *state);
// GETINFO "entry-guards" (and its older name "helper-nodes").
int getinfo_helper_entry_guards(control_connection_t *conn, const char *question, char **answer,
                                const char **errmsg);
// Forgets every guard of the context in force.
void remove_all_entry_guards(void);

// Whether guard fractions from the consensus are applied: the option
// UseGuardFraction unless "auto", else the consensus parameter (default 0).
// Null asks about the latest consensus.
int should_apply_guardfraction(const networkstatus_t *ns);

// A guard-flagged relay's bandwidth split by the share of time it served
// as a guard.
struct guardfraction_bandwidth_t {
  int guard_bw;      // the share, rounded to nearest
  int non_guard_bw;  // the rest
};
// Splits `orig_bandwidth` by `guardfraction_percentage` (0 to 100; above is
// fatal).
void guard_get_guardfraction_bandwidth(guardfraction_bandwidth_t *guardfraction_bw,
                                       int orig_bandwidth, uint32_t guardfraction_percentage);

// Why the primary guards keep circuits from being built for lack of their
// descriptors (owned text), or null.
char *entry_guards_get_err_str_if_dir_info_missing(int using_mds, int num_present,
                                                   int num_usable);
