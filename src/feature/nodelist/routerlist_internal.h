#pragma once
// Shared between the router list and its store files.

struct routerlist_t;

// The list when it exists; never creates it.
routerlist_t *router_get_routerlist_if_exists(void);
// Length of [s, s + len) up to the end of its last whole document (the
// newline after its final signature): what survives of a journal whose last
// append was cut short.
size_t desc_journal_whole_len(const char *s, size_t len);
