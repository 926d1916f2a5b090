#pragma once
// Short printable descriptions of relays for log lines:
// "$" and the upper-case hex identity, "~" (or "=" when the consensus names
// the relay) and the nickname, then " at " and the IPv4 address.

#include <cstdint>

#include "feature/nodelist/nodelist.h"

struct routerinfo_t;
struct routerstatus_t;

// Room for the longest description, with its NUL.
#define NODE_DESC_BUF_LEN (MAX_VERBOSE_NICKNAME_LEN + 1 + 4 + 16)

// Writes the description into `buf` (NODE_DESC_BUF_LEN bytes) and returns
// it. A null or empty nickname and a zero address are left out.
const char *format_node_description(char *buf, const char *id_digest, int is_named,
                                    const char *nickname, uint32_t addr);

// Each returns a static buffer, overwritten by the next call; main thread.
const char *router_describe(const routerinfo_t *ri);
const char *routerstatus_describe(const routerstatus_t *rs);
