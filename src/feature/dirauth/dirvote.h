#pragma once
// The authority's vote handling, as the network view calls it.

struct networkstatus_t;

// Frees the shared-random commit list of a document and its records.
void dirvote_clear_commits(networkstatus_t *ns);
