#pragma once
// The microdescriptor cache's decisions, open to its tests.

#include <cstddef>

struct open_file_t;

// Whether files of these sizes, with `bytes_dropped` of dead bodies, are
// worth rewriting: never under 16 KiB of journal; then when a third of
// everything is dead or the journal is over half the cache file.
bool microdesc_cache_should_rebuild_(size_t cache_file_size, size_t journal_len,
                                     size_t bytes_dropped);

// Closes the journal after an append; tests make it fail. Null restores
// finish_writing_to_file.
void microdesc_set_journal_finish_for_testing(int (*fn)(open_file_t *));
