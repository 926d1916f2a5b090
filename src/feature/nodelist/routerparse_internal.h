#pragma once
// The dump store, visible to its tests, and the digest routine of the
// network-status parser.

#include <cstdint>
#include <ctime>

#include "lib/crypt_ops/crypto_digest.h"

struct memarea_t;
struct smartlist_t;
struct token_rule_t;

// One dumped document.
struct dumped_desc_t {
  char *filename;  // owned full path
  size_t len;
  uint8_t digest_sha256[DIGEST256_LEN];
  time_t when;
};

// The entries, oldest first, and their total length.
const smartlist_t *dump_desc_fifo_entries_(void);
uint64_t dump_desc_fifo_total_len_(void);

// router_get_networkstatus_v3_hashes() of the first `len` bytes of s, for a
// caller that already knows the length of the text.
int router_get_networkstatus_v3_hashes_len(const char *s, size_t len, common_digests_t *digests);

// The start of the last two days read from times of the usual shape
// ("YYYY-MM-DD" and "HH:MM:SS") within one document. Its entries were
// published within a day or two, so a date's checks and day count are
// done once; within a known day a time is that day's start plus its clock.
class iso_day_cache_t {
 public:
  // The time of `date` (ten characters, then `date_end`) and `clock` (eight,
  // then the NUL), when both have the usual shape, the clock is in range and
  // the date is one remembered. `clock` is read only once the date matched.
  bool find(const char *date, char date_end, const char *clock, time_t *out) const;
  // After the general reading accepted them as `t`.
  void remember(const char *date, char date_end, const char *clock, time_t t);
  // A "<date> <clock>" text, as above.
  bool find(const char *datetime, time_t *out) const { return find(datetime, ' ', nullptr, out); }
  void remember(const char *datetime, time_t t) { remember(datetime, ' ', nullptr, t); }

 private:
  struct day_t {
    char date[10];
    time_t midnight;
  } days_[2];
  int n_days_ = 0, next_day_ = 0;
};

// The items of the consensus or vote entry [s, eos) read without the
// tokenizer into `tokens` (empty), where the entry has the usual shape (see
// routerparse_ns.cc), as tokenize_string with routerstatus_entry_table_()
// reads them; false, with nothing added, for any other text. Bytes of
// [s, readable) may be read. For tests that compare the two readings.
bool routerstatus_read_plain_entry_(memarea_t *area, const char *s, const char *eos,
                                    const char *readable, smartlist_t *tokens);
const token_rule_t *routerstatus_entry_table_(void);
