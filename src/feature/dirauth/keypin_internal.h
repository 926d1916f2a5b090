#pragma once
// Inside the key pins, for tests, fuzzing and benchmarks.

#include <cstddef>
#include <cstdint>

#include "lib/container/ht.h"

// One pin, linked into both tables, which own it.
struct keypin_ent_t {
  HT_ENTRY(keypin_ent_t) rsamap_node;
  HT_ENTRY(keypin_ent_t) edmap_node;
  uint8_t rsa_id[20];
  uint8_t ed25519_key[32];
};

// The pin of one 71-character journal line, or null when it is not one.
[[nodiscard]] keypin_ent_t *keypin_parse_journal_line(const char *cp);
// Inserts `ent` (taken over): 1, 0 when the same pin was already there (the
// new one is freed), or -1 when it replaced the pins of either key.
int keypin_add_or_replace_entry_in_map(keypin_ent_t *ent);
// Loads the journal text of `size` bytes (the last line may lack its
// newline) and logs the counts. Returns 0.
int keypin_load_journal_impl(const char *data, size_t size);
// The descriptor of the open journal, or -1.
int keypin_journal_fd_for_tests(void);
// The number of pins held.
int keypin_count(void);
