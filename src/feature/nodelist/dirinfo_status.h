#pragma once
// Whether this process holds enough directory information to build
// circuits, why not, and how far descriptor loading has come.

#include <ctime>

#include "lib/log/hook.h"

struct networkstatus_t;
struct or_options_t;
struct routerset_t;
struct routerstatus_t;
struct smartlist_t;

enum consensus_path_type_t : int {
  CONSENSUS_PATH_UNKNOWN = -1,
  // The consensus has no usable exits: only internal paths can be built.
  CONSENSUS_PATH_INTERNAL = 0,
  CONSENSUS_PATH_EXIT = 1,
};

// What counts_usable_descriptors requires of an entry.
enum usable_descriptor_t : int {
  USABLE_DESCRIPTOR_ALL = 0,
  USABLE_DESCRIPTOR_EXIT_POLICY = 1,  // its exit policy accepts something
  USABLE_DESCRIPTOR_EXIT_FLAG = 2,    // it has the Exit flag
  USABLE_DESCRIPTOR_EXIT_POLICY_AND_FLAG = 3,
};

// What sufficiency asks of other modules: whether the descriptor an entry
// names is held (by flavour), the guard subsystem's reason that directory
// information is missing (or null), and telling the onion-service host and
// client that directory information changed.
struct dirinfo_status_hooks_t {
  zub_hook<int(const routerstatus_t *rs)> have_microdesc;
  zub_hook<int(const routerstatus_t *rs)> have_serverdesc;
  zub_hook<char *(int using_mds, int num_present, int num_usable)> guard_dir_info_missing;  // owned
  zub_hook<void()> hs_dir_info_changed;
};
dirinfo_status_hooks_t *dirinfo_status_hooks(void);
void dirinfo_status_hooks_reset(void);
// Whether the microdescriptor cache holds the entry's microdescriptor; and,
// until the router list answers lookups by descriptor digest, whether the
// node carries the server descriptor the entry names.
int cached_microdesc(const routerstatus_t *rs);
int node_has_serverdesc(const routerstatus_t *rs);
// Forgets every cached answer.
void dirinfo_status_free_all(void);

// 1 when circuits may be built; the answer is cached until directory
// information changes.
int router_have_minimum_dir_info(void);
// Marks the cached answer stale and tells the onion-service code that
// directory information changed. Never fails.
void router_dir_info_changed(void);
// How many times directory information has changed since start-up: what
// was decided under one network view can be told from the next.
unsigned router_dir_info_generation(void);
consensus_path_type_t router_have_consensus_path(void);
// The "check_expired_networkstatus" periodic event: once the newest
// consensus expired a day ago, the cached answer above is recomputed.
// Returns 120 (seconds).
int check_expired_networkstatus_callback(time_t now, const or_options_t *options);
// Why the last answer was no; empty before any. Static storage.
const char *get_dir_info_status_string(void);
// A bootstrap percentage from 50 to 79 while descriptors hold bootstrapping
// back, else 0.
int count_loading_descriptors_progress(void);
// The fraction in [0, 1] of likely paths that can be built with the
// descriptors held. *num_present_out and *num_usable_out get the middle-node
// counts; with status_out, a new text of the three fractions.
double compute_frac_paths_available(const networkstatus_t *consensus,
                                    const or_options_t *options, time_t now,
                                    int *num_present_out, int *num_usable_out,
                                    char **status_out);
// Counts the consensus entries a client would use (optionally only those in
// `in_set`) and those of them whose descriptor is held; appends their nodes
// to `descs_out` when given.
void count_usable_descriptors(int *num_present, int *num_usable, smartlist_t *descs_out,
                              const networkstatus_t *consensus, time_t now,
                              const routerset_t *in_set, usable_descriptor_t exit_only);
