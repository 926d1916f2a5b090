#pragma once
// GETINFO's text forms, for their tests.

#include "feature/control/control_getinfo.h"

struct download_status_t;
struct signed_descriptor_t;

// The descriptor `ri_body` (of `ri`) with the first read-history and
// write-history lines of the extra-info document `ei` put before its
// router-signature line; the descriptor unchanged when it has none. A new
// text.
[[nodiscard]] char *munge_extrainfo_into_routerinfo(const char *ri_body,
                                                    const signed_descriptor_t *ri,
                                                    const signed_descriptor_t *ei);
// The nine lines of a download status: a new text.
[[nodiscard]] char *download_status_to_string(const download_status_t *dl);
