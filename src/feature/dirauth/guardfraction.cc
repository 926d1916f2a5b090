/*
 * Reads a guardfraction file, made of lines with a key and a value, and copies the percentages it
 * gives for guards onto the matching entries of a vote. The file reader loads the text and hands
 * it to the string parser, which dispatches on each key and leaves the values of input and guard
 * lines to helpers. Entries are found by binary search, so the parser sorts the caller's list by
 * identity before reading any line. A bad version or date ends the parse with -1, while a bad
 * input or guard line is logged and passed over. Without a list the file is only checked and
 * counted.
 */
#include "feature/dirauth/guardfraction.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "feature/dirauth/dirauth_hooks.h"
#include "feature/dirauth/guardfraction_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/time_fmt.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/parse_int.h"
#include "lib/string/printf.h"

namespace {

#define GUARDFRACTION_VERSION "guardfraction-file-version"
#define GUARDFRACTION_DATE_STR "written-at"
#define GUARDFRACTION_INPUTS "n-inputs"
#define GUARDFRACTION_GUARD "guard-seen"

// The value's fields split at spaces, empty ones dropped, at most three (the
// third holds the rest).
smartlist_t *split_fields(const char *value)
{
  // "a b c d" gives "a", "b" and "c d". The list and its strings belong to the caller, who
  // releases both with free_fields.
  smartlist_t *sl = smartlist_new();
  smartlist_split_string(sl, value, " ", SPLIT_TRIM | SPLIT_SKIP_EMPTY, 3);
  return sl;
}

void free_fields(smartlist_t *sl)
{
  SMARTLIST_FOREACH(sl, char *, cp, zub_free(cp));
  smartlist_free(sl);
}

// "n-inputs <consensuses> <days>": 0, or -1 with an owned message.
int parse_inputs_line(const char *value, int *total_consensuses, int *total_days, char **err_msg)
{
  smartlist_t *sl = split_fields(value);
  int r = -1;
  int ok = 0;
  // Fields after the second are ignored. The outputs are written only once both numbers have
  // parsed, so a failed line leaves the caller's totals as they were.
  if (smartlist_len(sl) < 2) {
    zub_asprintf(err_msg, "incomplete line '%s'", escaped(value));
  } else {
    const char *c = static_cast<const char *>(smartlist_get(sl, 0));
    const char *d = static_cast<const char *>(smartlist_get(sl, 1));
    const long consensuses = zub_parse_long(c, 10, 0, INT_MAX, &ok, nullptr);
    if (!ok) {
      zub_asprintf(err_msg, "unparseable consensus '%s'", escaped(c));
    } else {
      const long days = zub_parse_long(d, 10, 0, INT_MAX, &ok, nullptr);
      if (!ok) {
        zub_asprintf(err_msg, "unparseable days '%s'", escaped(d));
      } else {
        *total_consensuses = int(consensuses);
        *total_days = int(days);
        r = 0;
      }
    }
  }
  free_fields(sl);
  return r;
}

// Sets the guard fraction on the entry with identity `guard_id`; 1 when
// there was one, else 0.
int guardfraction_line_apply(const char *guard_id, uint32_t guardfraction_percentage,
                             smartlist_t *vote_routerstatuses)
{
  // The search relies on the list being in the identity order set by the parser's sort; on an
  // unsorted list it could miss entries that are there.
  auto *vrs = static_cast<vote_routerstatus_t *>(smartlist_bsearch(
      vote_routerstatuses, guard_id, compare_digest_to_vote_routerstatus_entry));
  if (!vrs)
    return 0;
  // A later line for the same identity overwrites the earlier percentage.
  vrs->status.has_guardfraction = 1;
  vrs->status.guardfraction_percentage = guardfraction_percentage;
  return 1;
}

// "guard-seen <hex identity> <percentage> <appearances>": 1 when applied to
// an entry, 0 when well formed, or -1 with an owned message.
int parse_guard_line(const char *value, smartlist_t *vote_routerstatuses, char **err_msg)
{
  smartlist_t *sl = split_fields(value);
  int r = -1;
  char guard_id[DIGEST_LEN];
  int ok = 0;
  // The third field has to be present, but its content is not read.
  if (smartlist_len(sl) < 3) {
    zub_asprintf(err_msg, "bad line '%s'", escaped(value));
  } else {
    const char *hex = static_cast<const char *>(smartlist_get(sl, 0));
    const char *pct = static_cast<const char *>(smartlist_get(sl, 1));
    // The length is tested first because the decoder is told to read exactly HEX_DIGEST_LEN
    // characters, and a shorter string would be read past its end.
    if (strlen(hex) != HEX_DIGEST_LEN ||
        base16_decode(guard_id, DIGEST_LEN, hex, HEX_DIGEST_LEN) != DIGEST_LEN) {
      zub_asprintf(err_msg, "bad digest '%s'", escaped(hex));
    } else {
      // Both ends of the range are allowed: 0 and 100 pass, 101 is refused.
      const long percentage = zub_parse_long(pct, 10, 0, 100, &ok, nullptr);
      if (!ok)
        zub_asprintf(err_msg, "wrong percentage '%s'", escaped(pct));
      else if (vote_routerstatuses)
        r = guardfraction_line_apply(guard_id, uint32_t(percentage), vote_routerstatuses);
      else
        r = 0;
    }
  }
  // The fields are freed last because the error messages above are formatted from them.
  free_fields(sl);
  return r;
}

}  // namespace

// Returns the number of well-formed guard lines, or -1. Of three guard lines, one with a bad
// digest and one for a relay not in the list, two are read, one is applied, and the result is 2.
int dirserv_read_guardfraction_file_from_str(const char *guardfraction_file_str,
                                             smartlist_t *vote_routerstatuses)
{
  config_line_t *front = nullptr;
  if (config_get_lines(guardfraction_file_str, &front, 0) < 0) {
    log_warn(LD_CONFIG, "Error reading from guardfraction file");
    return -1;
  }
  // This reorders the caller's own list, which stays sorted by identity afterwards.
  if (vote_routerstatuses)
    smartlist_sort(vote_routerstatuses, compare_vote_routerstatus_entries);

  // Starts as failure so that each jump to `done` reports -1; only a loop that runs to its end
  // sets it to 0. C++ forbids a goto past an initialised variable in the same scope, so new ones
  // belong up here and not between the loop and the label.
  int retval = -1;
  int current_line_n = 0;
  int total_consensuses = 0, total_days = 0;
  int guards_read_n = 0, guards_applied_to_vote_n = 0;
  for (const config_line_t *line = front; line; line = line->next) {
    ++current_line_n;
    if (!strcmp(line->key, GUARDFRACTION_VERSION)) {
      int ok = 0;
      const long version = zub_parse_long(line->value, 10, 0, INT_MAX, &ok, nullptr);
      if (!ok || version != 1) {
        log_warn(LD_GENERAL, "Got unknown guardfraction version %d.", ok ? int(version) : 0);
        goto done;
      }
    } else if (!strcmp(line->key, GUARDFRACTION_DATE_STR)) {
      time_t written_at = 0;
      if (parse_iso_time(line->value, &written_at) < 0) {
        log_warn(LD_CONFIG, "Guardfraction:%d: Bad date '%s'. Ignoring", current_line_n,
                 escaped(line->value));
        goto done;
      }
      // Only an age beyond the limit is refused: a file exactly at the limit passes, and so does
      // one dated in the future.
      if (written_at < dirauth_now() - MAX_GUARDFRACTION_FILE_AGE) {
        log_warn(LD_CONFIG, "Guardfraction:%d: was written very long ago '%s'", current_line_n,
                 escaped(line->value));
        goto done;
      }
    } else if (!strcmp(line->key, GUARDFRACTION_INPUTS)) {
      char *err_msg = nullptr;
      // Not fatal, since the totals are used only in the closing log message.
      if (parse_inputs_line(line->value, &total_consensuses, &total_days, &err_msg) < 0) {
        log_warn(LD_CONFIG, "Guardfraction:%d: %s", current_line_n, err_msg);
        zub_free(err_msg);
      }
    } else if (!strcmp(line->key, GUARDFRACTION_GUARD)) {
      char *err_msg = nullptr;
      const int r = parse_guard_line(line->value, vote_routerstatuses, &err_msg);
      if (r < 0) {
        log_warn(LD_CONFIG, "Guardfraction:%d: %s", current_line_n, err_msg);
        zub_free(err_msg);
        continue;
      }
      // Counts each well-formed line, whether or not its relay is in the list.
      ++guards_read_n;
      if (r > 0)
        ++guards_applied_to_vote_n;
    } else {
      // An unknown key is logged and does not stop the parse. The escaped key is an allocated
      // string, hence the free after the message.
      char *key = esc_for_log(line->key);
      log_warn(LD_CONFIG, "Unknown guardfraction line %d (%s %s)", current_line_n, key,
               escaped(line->value));
      zub_free(key);
    }
  }
  retval = 0;
  log_info(LD_CONFIG,
           "Successfully parsed guardfraction file with %d consensuses over %d days. Parsed %d "
           "nodes and applied %d of them%s.",
           total_consensuses, total_days, guards_read_n, guards_applied_to_vote_n,
           vote_routerstatuses ? "" : " (no routerstatus provided)");
// Success and failure both come through here, so the parsed lines are freed exactly once.
done:
  config_free_lines(front);
  return retval < 0 ? retval : guards_read_n;
}

int dirserv_read_guardfraction_file(const char *fname, smartlist_t *vote_routerstatuses)
{
  // The whole file is read into an owned string, which has to outlive the parse and is freed
  // whatever the result.
  char *text = read_file_to_str(fname, RFTS_BINARY | RFTS_QUIET_MISSING, nullptr);
  if (!text) {
    log_warn(LD_FS, "Cannot open guardfraction file '%s'. Failing.", fname);
    return -1;
  }
  const int r = dirserv_read_guardfraction_file_from_str(text, vote_routerstatuses);
  zub_free(text);
  return r;
}
