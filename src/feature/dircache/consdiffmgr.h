#pragma once
// The cache of consensus diffs a directory server keeps.

struct sandbox_cfg_t;

// Adds the diff cache's files to a sandbox configuration. 0 or -1.
int consdiffmgr_register_with_sandbox(sandbox_cfg_t **cfg);
