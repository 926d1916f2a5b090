#pragma once
// An approximate set of network addresses: the node list records every relay
// address in one, so that connection handling can ask "might this peer be a
// relay?" in constant time and without allocating. Answers may be false
// positives, never false negatives; nothing can be removed.

#include <cstdint>

#include "lib/container/bloomfilt.h"

struct zub_addr_t;

typedef bloomfilt_t address_set_t;

// zub_addr_keyed_hash of the zub_addr_t at item under key.
uint64_t bloomfilt_addr_hash(const struct sipkey *key, const void *item);

// A new empty set sized for about max_addresses_guess addresses, under fresh
// random keys. The caller owns it and releases it with bloomfilt_free.
[[nodiscard]] address_set_t *address_set_new(int max_addresses_guess);
void address_set_add(address_set_t *set, const zub_addr_t *addr);
// The same for an IPv4 address in host order.
void address_set_add_ipv4h(address_set_t *set, uint32_t addr);
// 1 when the address may have been added, 0 when it certainly was not.
int address_set_probably_contains(const address_set_t *set, const zub_addr_t *addr);
