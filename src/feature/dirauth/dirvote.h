#pragma once
// The authority's vote handling, as the network view calls it.

#include <cstddef>

struct networkstatus_t;
struct pending_vote_t;
struct smartlist_t;

// Frees the shared-random commit list of a document and its records.
void dirvote_clear_commits(networkstatus_t *ns);
// Reads the shared-random participation and commit lines of a vote's
// header tokens into its sr_info.
void dirvote_parse_sr_commits(networkstatus_t *ns, smartlist_t *tokens);

#include <ctime>

struct or_options_t;

// Runs the voting schedule; the next time to wake.
time_t dirvote_act(const or_options_t *options, time_t now);
// Takes the votes in `vote_body`: the vote last added, or null, with a
// static message and an HTTP-style status (200 or 400). Until votes are
// collected every vote is refused.
pending_vote_t *dirvote_add_vote(const char *vote_body, const char **msg_out, int *status_out);
// Appends what the status-vote URL `url` names to serve: plain texts to
// `items`, cached_dir_t objects to `dir_items`. 0. Until votes are kept
// nothing is found.
int dirvote_dirreq_get_status_vote(const char *url, smartlist_t *items, smartlist_t *dir_items);
// Takes a detached-signatures document from `source`: the number of
// signatures added, 0 when queued, -1 (with a static message) when
// refused, as every one is until consensuses are signed here.
int dirvote_add_signatures(const char *detached_signatures_body, const char *source,
                           const char **msg_out);
