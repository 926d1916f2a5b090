#pragma once
// The consensus globals, for the manager and tests.

#include "feature/nodelist/networkstatus.h"

// The accepted consensus of each flavour (owned), or null.
extern networkstatus_t *current_ns_consensus;
extern networkstatus_t *current_md_consensus;
// The version warnings were given; cleared by networkstatus_reset_warnings.
extern int have_warned_about_old_version;
extern int have_warned_about_new_version;
