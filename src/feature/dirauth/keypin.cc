/*
 * Pins relay key pairs in two hash tables, one by RSA digest and one by Ed25519 key, that share
 * the same entries. A check looks in both tables; a new pair is inserted and then, if the journal
 * is open, appended to it as one line. Loading feeds such lines through the same insertion,
 * without writing. There a later pin displaces older ones that share either key, so the order of
 * lines decides conflicts.
 */
#include "feature/dirauth/keypin.h"
#include "feature/dirauth/keypin_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/crypt_ops/crypto_format.h"
#include "lib/ctime/siphash_global.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/fs/files.h"
#include "lib/fs/mmap.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"

namespace {

constexpr size_t RSA_LEN = sizeof(keypin_ent_t::rsa_id);
constexpr size_t ED_LEN = sizeof(keypin_ent_t::ed25519_key);
// A journal line without its newline: both keys in unpadded base64 and a
// space between them.
constexpr size_t JOURNAL_LINE_LEN = BASE64_DIGEST_LEN + 1 + BASE64_DIGEST256_LEN;
// 20 bytes take 27 unpadded base64 digits and 32 bytes take 43, so a line is 27 + 1 + 43 = 71
// characters.
static_assert(JOURNAL_LINE_LEN == 71);

uint64_t keypin_ent_hash_rsa(const keypin_ent_t *e)
{
  return siphash24g(e->rsa_id, RSA_LEN);
}
bool keypin_ents_eq_rsa(const keypin_ent_t *a, const keypin_ent_t *b)
{
  return !memcmp(a->rsa_id, b->rsa_id, RSA_LEN);
}
uint64_t keypin_ent_hash_ed(const keypin_ent_t *e)
{
  return siphash24g(e->ed25519_key, ED_LEN);
}
bool keypin_ents_eq_ed(const keypin_ent_t *a, const keypin_ent_t *b)
{
  return !memcmp(a->ed25519_key, b->ed25519_key, ED_LEN);
}

struct rsamap
    : ht_head<keypin_ent_t, &keypin_ent_t::rsamap_node, keypin_ent_hash_rsa, keypin_ents_eq_rsa> {
};
struct edmap
    : ht_head<keypin_ent_t, &keypin_ent_t::edmap_node, keypin_ent_hash_ed, keypin_ents_eq_ed> {};

rsamap the_rsa_map;
edmap the_ed_map;
int keypin_journal_fd = -1;

keypin_ent_t *find_rsa(const uint8_t *rsa_id)
{
  // Just the RSA field is filled in, since the hash and equality of the_rsa_map read nothing else.
  // The other key stays uninitialised, so this entry must not be used on the_ed_map.
  keypin_ent_t search;
  memcpy(search.rsa_id, rsa_id, RSA_LEN);
  return HT_FIND(&the_rsa_map, &search);
}

keypin_ent_t *find_ed(const uint8_t *ed_key)
{
  keypin_ent_t search;
  memcpy(search.ed25519_key, ed_key, ED_LEN);
  return HT_FIND(&the_ed_map, &search);
}

// Both insertions belong together, since removal and keypin_clear() expect an entry in both
// tables. Pins that share either key must be gone first, or a key would have two partners.
void keypin_add_entry_to_map(keypin_ent_t *ent)
{
  HT_INSERT(&the_rsa_map, ent);
  HT_INSERT(&the_ed_map, ent);
}

void remove_and_free(keypin_ent_t *ent)
{
  HT_REMOVE(&the_rsa_map, ent);
  HT_REMOVE(&the_ed_map, ent);
  zub_free(ent);
}

// The journal line of `ent` with its newline: 72 bytes into `line`.
void format_journal_line(const keypin_ent_t *ent, char line[JOURNAL_LINE_LEN + 2])
{
  char rsa[BASE64_DIGEST_LEN + 1], ed[BASE64_DIGEST256_LEN + 1];
  digest_to_base64(rsa, reinterpret_cast<const char *>(ent->rsa_id));
  digest256_to_base64(ed, reinterpret_cast<const char *>(ent->ed25519_key));
  memcpy(line, rsa, BASE64_DIGEST_LEN);
  line[BASE64_DIGEST_LEN] = ' ';
  memcpy(line + BASE64_DIGEST_LEN + 1, ed, BASE64_DIGEST256_LEN);
  line[JOURNAL_LINE_LEN] = '\n';
  line[JOURNAL_LINE_LEN + 1] = '\0';
}

// A pin the journal could not take still holds for this run; no later pin
// is journalled until the next start.
void keypin_journal_append_entry(const keypin_ent_t *ent)
{
  if (keypin_journal_fd < 0)
    return;
  char line[JOURNAL_LINE_LEN + 2];
  format_journal_line(ent, line);
  if (write_all_to_fd(keypin_journal_fd, line, JOURNAL_LINE_LEN + 1) < 0) {
    log_warn(LD_DIRSERV, "Error while adding a line to the key-pinning journal: %s",
             strerror(errno));
    keypin_close_journal();
  }
}

// Shared body of the check and the add. With A pinned to 1, the pair (A,1) is found, (A,2) and
// (B,1) are mismatches, and (B,2) is new. With `replace` and `do_add`, the two mismatches are
// pinned instead.
int keypin_check_and_add_impl(const uint8_t *rsa_id_digest, const uint8_t *ed25519_id_key,
                              bool do_add, bool replace)
{
  if (const keypin_ent_t *ent = find_rsa(rsa_id_digest)) {
    if (!memcmp(ent->ed25519_key, ed25519_id_key, ED_LEN))
      return KEYPIN_FOUND;
    if (!replace)
      return KEYPIN_MISMATCH;
  }
  // Without `replace`, an RSA identity that has a pin has already returned, so a pin found here
  // belongs to a different RSA identity.
  if (!replace && find_ed(ed25519_id_key))
    return KEYPIN_MISMATCH;
  if (!do_add)
    return KEYPIN_NOT_FOUND;
  // The tables take the entry over. An exact duplicate would be freed there, but that pair has
  // returned KEYPIN_FOUND above, so `ent` is still alive for the journal line.
  auto *ent = zub_new_zero<keypin_ent_t>();
  memcpy(ent->rsa_id, rsa_id_digest, RSA_LEN);
  memcpy(ent->ed25519_key, ed25519_id_key, ED_LEN);
  (void)keypin_add_or_replace_entry_in_map(ent);
  keypin_journal_append_entry(ent);
  return KEYPIN_ADDED;
}

bool is_blank(const char *s, size_t n)
{
  for (size_t i = 0; i < n; ++i)
    if (s[i] != ' ' && s[i] != '\t' && s[i] != '\r' && s[i] != '\v' && s[i] != '\f')
      return false;
  return true;
}

}  // namespace

int keypin_check_and_add(const uint8_t *rsa_id_digest, const uint8_t *ed25519_id_key,
                         int replace_existing_entry)
{
  return keypin_check_and_add_impl(rsa_id_digest, ed25519_id_key, true, replace_existing_entry);
}

int keypin_check(const uint8_t *rsa_id_digest, const uint8_t *ed25519_id_key)
{
  return keypin_check_and_add_impl(rsa_id_digest, ed25519_id_key, false, false);
}

int keypin_check_lone_rsa(const uint8_t *rsa_id_digest)
{
  return find_rsa(rsa_id_digest) ? KEYPIN_MISMATCH : KEYPIN_NOT_FOUND;
}

int keypin_add_or_replace_entry_in_map(keypin_ent_t *ent)
{
  keypin_ent_t *by_rsa = HT_FIND(&the_rsa_map, ent);
  keypin_ent_t *by_ed = HT_FIND(&the_ed_map, ent);
  int r = 1;
  if (by_rsa && by_rsa == by_ed) {
    zub_free(ent);
    return 0;
  }
  // From here the two results are different entries or at least one is null, so nothing is freed
  // twice. With pins (A,1) and (B,2), adding (A,2) removes both and leaves one pin.
  if (by_rsa) {
    remove_and_free(by_rsa);
    r = -1;
  }
  if (by_ed) {
    remove_and_free(by_ed);
    r = -1;
  }
  keypin_add_entry_to_map(ent);
  return r;
}

// The caller must supply 71 readable characters, as fixed offsets are read without a length. On
// success the caller owns the entry.
keypin_ent_t *keypin_parse_journal_line(const char *cp)
{
  auto *ent = zub_new_zero<keypin_ent_t>();
  if (base64_decode(ent->rsa_id, RSA_LEN, cp, BASE64_DIGEST_LEN) != int(RSA_LEN) ||
      cp[BASE64_DIGEST_LEN] != ' ' ||
      base64_decode(ent->ed25519_key, ED_LEN, cp + BASE64_DIGEST_LEN + 1,
                    BASE64_DIGEST256_LEN) != int(ED_LEN)) {
    zub_free(ent);
    return nullptr;
  }
  return ent;
}

int keypin_load_journal_impl(const char *data, size_t size)
{
  const char *cp = data, *end = data + size;
  int n_corrupt = 0, n_entries = 0, n_duplicates = 0, n_conflicts = 0;
  while (cp < end) {
    const char *eol = static_cast<const char *>(memchr(cp, '\n', size_t(end - cp)));
    const char *next = eol ? eol + 1 : end;
    if (!eol)
      eol = end;
    const size_t len = size_t(eol - cp);
    const char *line = cp;
    // Advanced before the tests, so that each `continue` below moves on to the next line.
    cp = next;
    if (len == 0 || *line == '@' || *line == '#')
      continue;
    // The parser reads fixed offsets, so the length is settled first. A pin followed by a carriage
    // return has 72 characters and counts as corrupt; a line of blanks does not.
    if (len != JOURNAL_LINE_LEN) {
      if (!is_blank(line, len))
        ++n_corrupt;
      continue;
    }
    keypin_ent_t *ent = keypin_parse_journal_line(line);
    if (!ent) {
      ++n_corrupt;
      continue;
    }
    const int r = keypin_add_or_replace_entry_in_map(ent);
    if (r == 0)
      ++n_duplicates;
    else if (r == -1)
      ++n_conflicts;
    // Counts well-formed pin lines, duplicates and conflicts included, so it can exceed the number
    // of pins held.
    ++n_entries;
  }
  log_fn(n_corrupt || n_duplicates ? LOG_NOTICE : LOG_INFO, LD_DIRSERV,
         "Loaded %d entries from keypin journal. Found %d corrupt lines (ignored), %d "
         "duplicates (harmless), and %d conflicts (resolved in favor or more recent entry).",
         n_entries, n_corrupt, n_duplicates, n_conflicts);
  return 0;
}

int keypin_load_journal(const char *fname)
{
  zub_mmap_t *map = zub_mmap_file(fname);
  if (!map) {
    // A journal made just before a crash, or on a full disk, is empty: it
    // holds no pins, which is no reason to stop.
    if (errno == ENOENT || errno == ERANGE)
      return 0;
    return -1;
  }
  const int r = keypin_load_journal_impl(map->data, map->size);
  zub_munmap_file(map);
  return r;
}

int keypin_open_journal(const char *fname)
{
  // The file is not truncated, so older pins stay, and the lseek below moves writing to its end.
  // O_SYNC makes a write wait for the disk.
  const int fd = zub_open_cloexec(fname, O_WRONLY | O_CREAT | O_SYNC, 0600);
  if (fd < 0)
    return -1;
  // The newline ends a line a crash may have cut short, so that it never
  // runs into the first line of this run.
  char opened[ISO_TIME_LEN + 1];
  format_iso_time(opened, approx_time());
  char buf[64];
  const int n = snprintf(buf, sizeof(buf), "\n@opened-at %s\n", opened);
  if (lseek(fd, 0, SEEK_END) < 0 || write_all_to_fd(fd, buf, size_t(n)) < 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  keypin_close_journal();
  keypin_journal_fd = fd;
  return 0;
}

void keypin_close_journal(void)
{
  if (keypin_journal_fd >= 0)
    close(keypin_journal_fd);
  keypin_journal_fd = -1;
}

void keypin_clear(void)
{
  int bad_entries = 0;
  for (keypin_ent_t **it = HT_START(&the_rsa_map); it;) {
    keypin_ent_t *ent = *it;
    // Unlinks this entry while stepping to the next, which has to happen before the free.
    it = HT_NEXT_RMV(&the_rsa_map, it);
    if (HT_REMOVE(&the_ed_map, ent) != ent)
      ++bad_entries;
    zub_free(ent);
  }
  // Takes entries that the first loop could not reach through the RSA table; with the tables in
  // step there are none.
  for (keypin_ent_t **it = HT_START(&the_ed_map); it;) {
    keypin_ent_t *ent = *it;
    it = HT_NEXT_RMV(&the_ed_map, it);
    ++bad_entries;
    zub_free(ent);
  }
  HT_CLEAR(&the_rsa_map);
  HT_CLEAR(&the_ed_map);
  if (bad_entries)
    log_warn(LD_BUG, "Found %d discrepencies in the keypin database.", bad_entries);
}

int keypin_journal_fd_for_tests(void)
{
  return keypin_journal_fd;
}

int keypin_count(void)
{
  return int(HT_SIZE(&the_rsa_map));
}
