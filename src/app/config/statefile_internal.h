#pragma once
// State-file pieces that tests reach directly.

struct or_state_t;

// Moves a broken state file aside as "<fname>.<n>", or deletes it when all
// hundred names are taken.
void or_state_save_broken(const char *fname);

namespace statefile_testing {
// Installs `state` (or null) as the loaded record without telling the
// section owners; the previous record is freed.
void set_state(or_state_t *state);
// A new record holding the defaults.
or_state_t *new_default_state(void);
}  // namespace statefile_testing
