#pragma once
// Relays as log lines and controllers name them: "$" and the upper-case hex
// identity, then "=" (a relay the consensus names) or "~" and the
// nickname, then " at " and the address (IPv6 without brackets).

#include <cstdint>

#include "feature/nodelist/nodelist.h"
#include "lib/net/address.h"

struct routerinfo_t;
struct routerstatus_t;

// Room for the longest description, with its NUL: the verbose nickname,
// " at " and an address.
#define NODE_DESC_BUF_LEN (MAX_VERBOSE_NICKNAME_LEN + 4 + ZUB_ADDR_BUF_LEN)
static_assert(NODE_DESC_BUF_LEN == 113);

// Writes the description into `buf` (NODE_DESC_BUF_LEN bytes; without an
// address MAX_VERBOSE_NICKNAME_LEN + 1 are enough) and returns it. A null
// or empty nickname is left out, and so is the address when neither
// `addr` (IPv4 or IPv6) nor a non-zero `addr32h` (IPv4, host order) gives
// one. A null `buf` gives "<NULL BUFFER>".
const char *format_node_description(char *buf, const char *id_digest, int is_named,
                                    const char *nickname, const zub_addr_t *addr,
                                    uint32_t addr32h);

// Each returns a static buffer of its own, overwritten by its next call,
// so one line may describe a descriptor, a consensus entry, a node and an
// extend-info side by side; "<null>" for null. Main thread.
const char *router_describe(const routerinfo_t *ri);
const char *routerstatus_describe(const routerstatus_t *rs);

// "$", the hex identity, "~" and the nickname of a descriptor, into
// MAX_VERBOSE_NICKNAME_LEN + 1 bytes.
void router_get_verbose_nickname(char *buf, const routerinfo_t *router);
