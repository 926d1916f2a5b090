#pragma once
// Switching to the configured user, with checks that the old identity
// cannot be regained.

// Flags of switch_id.
#define SWITCH_ID_KEEP_BINDLOW (1u << 0)
#define SWITCH_ID_WARN_IF_NO_CAPS (1u << 1)

// Logs the real, effective and saved user and group ids and the
// supplementary groups at info severity. 0, or -1 (logged).
int log_credential_status(void);
// 0: Linux capabilities are not built in, so SWITCH_ID_KEEP_BINDLOW has no
// effect.
int have_capability_support(void);
// Becomes `user` (supplementary groups: its primary group only). The
// process stays non-dumpable afterwards. 0 (also when already switched), or
// -1 (logged).
[[nodiscard]] int switch_id(const char *user, unsigned flags);
