#pragma once
// The authority's vote handling, as the network view calls it.

struct networkstatus_t;
struct smartlist_t;

// Frees the shared-random commit list of a document and its records.
void dirvote_clear_commits(networkstatus_t *ns);
// Reads the shared-random participation and commit lines of a vote's
// header tokens into its sr_info.
void dirvote_parse_sr_commits(networkstatus_t *ns, smartlist_t *tokens);

#include <ctime>

struct or_options_t;

// Runs the voting schedule; the next time to wake, or the largest time
// value when there is none.
time_t dirvote_act(const or_options_t *options, time_t now);
// Tests the reachability of the next slice of known relays.
void dirserv_test_reachability(time_t now);
