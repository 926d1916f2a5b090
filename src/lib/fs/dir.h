#pragma once
// Private directories (keys, state, caches) and directory listings.

struct smartlist_t;

// Flags of check_private_dir, combined freely.
typedef unsigned cpd_check_t;
#define CPD_NONE 0
#define CPD_MAKE_IF_MISSING (1u << 0)
#define CPD_ALLOW_MISSING (1u << 1)
// The group may be the user's group; group read and search are allowed.
#define CPD_GROUP_MAY_OWN (1u << 2)
// As CPD_GROUP_MAY_OWN, and made or repaired with group read and search.
#define CPD_GROUP_READABLE (1u << 3)
// Report a too-permissive mode instead of repairing it.
#define CPD_REPORT_MODE_ONLY (1u << 4)
// Only group and other write bits count as too permissive.
#define CPD_WRITE_BITS_ONLY (1u << 5)

// Checks that `dirname` is a directory owned by the running user (or by
// `effective_user` when given) and closed to others, creating or repairing
// it as `check` says. A symbolic link is refused. 0 or -1.
[[nodiscard]] int check_private_dir(const char *dirname, cpd_check_t check,
                                    const char *effective_user);

// A new list of new strings: every entry but "." and "..", in the system's
// order; null when the directory cannot be opened.
[[nodiscard]] smartlist_t *zub_listdir(const char *dirname);
