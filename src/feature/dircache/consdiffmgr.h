#pragma once
// The cache of consensus diffs a directory server keeps.

struct sandbox_cfg_t;

// Adds the diff cache's files to a sandbox configuration. 0 or -1.
int consdiffmgr_register_with_sandbox(sandbox_cfg_t **cfg);

struct networkstatus_t;

// Hands an accepted consensus text and its parsed form to the diff cache.
// Both stay the caller's.
void consdiffmgr_add_consensus(const char *consensus, const networkstatus_t *as_parsed);
