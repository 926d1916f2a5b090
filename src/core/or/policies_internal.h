#pragma once
// What the policy files share among themselves and with their tests.

#include "core/or/policies.h"

// The networks a "private" rule stands for, in the order they expand.
inline constexpr const char *private_nets[] = {
    "0.0.0.0/8",   "169.254.0.0/16", "127.0.0.0/8", "192.168.0.0/16",
    "10.0.0.0/8",  "172.16.0.0/12",  "[::]/8",      "[fc00::]/7",
    "[fe80::]/10", "[fec0::]/10",    "[ff00::]/8",  "[::]/127",
};
inline constexpr int N_PRIVATE_NETS = sizeof(private_nets) / sizeof(private_nets[0]);

// The address and mask of private_nets[i]; a table entry that does not
// parse is fatal.
void private_net_get(int i, zub_addr_t *addr, maskbits_t *maskbits);

// 1 when the two rules are the same key of the canonical map.
int single_addr_policy_eq(const addr_policy_t *a, const addr_policy_t *b);
// Whether rule a covers rule b (b's addresses and ports all within a's),
// and whether they share an address and port.
int addr_policy_covers(const addr_policy_t *a, const addr_policy_t *b);
int addr_policy_intersects(const addr_policy_t *a, const addr_policy_t *b);

// The records of the canonical map, and the reference count of the one
// equal to `e` (0 when there is none).
unsigned policy_canonical_count(void);
int policy_canonical_refcnt(const addr_policy_t *e);
// Calls fn on every canonical record, in map order.
void policy_canonical_foreach(void (*fn)(const addr_policy_t *p, void *arg), void *arg);
// Forgets every canonical record; what still points at one dangles.
void policy_canonical_clear(void);

// Appends a heap copy of the address unless it is null or the null
// address; the outbound bind addresses of the kinds exit, OR, and
// exit-and-OR, each IPv4 before IPv6.
void policies_copy_addr_to_smartlist(smartlist_t *addr_list, const zub_addr_t *addr);
void policies_copy_outbound_addresses_to_smartlist(smartlist_t *addr_list,
                                                   const or_options_t *or_options);
// Frees the five filter policies.
void policies_filter_free_all(void);

// The non-exit notice of option validation may be logged again.
void policies_reset_non_exit_notice_for_testing(void);
