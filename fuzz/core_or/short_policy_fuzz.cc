// Port summaries as consensus entries and microdescriptors carry them, over
// arbitrary text. What parses must write back to a text that parses to the
// same entries and writes back to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/or/policies.h"
#include "lib/malloc/malloc.h"

#include "../quiet_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool quiet = (fuzz_quiet_start(), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char *>(data), size);
  short_policy_t *p = parse_short_policy(text.c_str());
  if (!p)
    return 0;
  if (p->n_entries == 0 || p->n_entries > 1000)
    abort();
  for (unsigned i = 0; i < p->n_entries; ++i)
    if (p->entries[i].min_port == 0 || p->entries[i].min_port > p->entries[i].max_port)
      abort();
  char *written = write_short_policy(p);
  short_policy_t *again = parse_short_policy(written);
  if (!again || again->is_accept != p->is_accept || again->n_entries != p->n_entries ||
      memcmp(again->entries, p->entries, p->n_entries * sizeof(short_policy_entry_t)))
    abort();
  char *rewritten = write_short_policy(again);
  if (strcmp(written, rewritten))
    abort();
  // A summary says nothing of addresses: no port is ever exactly accepted.
  for (uint16_t port : {uint16_t(1), p->entries[0].min_port, uint16_t(65535)})
    if (compare_zub_addr_to_short_policy(nullptr, port, p) == ADDR_POLICY_ACCEPTED)
      abort();
  zub_free(written);
  zub_free(rewritten);
  short_policy_free(p);
  short_policy_free(again);
  return 0;
}
