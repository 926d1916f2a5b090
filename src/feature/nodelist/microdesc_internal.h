#pragma once
// The microdescriptor cache's decisions, open to its tests.

#include <cstddef>

#include "lib/log/hook.h"

struct open_file_t;

// Whether files of these sizes, with `bytes_dropped` of dead bodies, are
// worth rewriting: never under 16 KiB of journal; then when a third of
// everything is dead or the journal is over half the cache file.
bool microdesc_cache_should_rebuild_(size_t cache_file_size, size_t journal_len,
                                     size_t bytes_dropped);

struct microdesc_hooks_t {
  // Closes the journal after an append; tests make it fail. Unset,
  // finish_writing_to_file.
  zub_hook<int(open_file_t *journal)> journal_finish;
};
microdesc_hooks_t *microdesc_hooks(void);
void microdesc_hooks_reset(void);
