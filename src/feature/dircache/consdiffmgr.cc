#include "feature/dircache/consdiffmgr.h"

// The diff cache does not exist in this build yet, so it has no files.
int consdiffmgr_register_with_sandbox(sandbox_cfg_t **cfg)
{
  (void)cfg;
  return 0;
}

// With no diff cache there is nothing to diff against or store.
void consdiffmgr_add_consensus(const char *, const networkstatus_t *) {}
