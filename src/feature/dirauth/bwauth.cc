/*
 * Turns each relay line of a bandwidth file into a cache entry and, when a vote's list is given,
 * into a measurement on the matching vote entry. The file's first line dates the whole file; that
 * time, not the time of reading, is stored with each measurement and decides which one is kept and
 * when it expires. The cache and the count of measured routers are shared by the whole process.
 * The count changes only in dirserv_count_measured_bws, so run that after the cache changes and
 * before asking for credible bandwidths.
 */
#include "feature/dirauth/bwauth.h"

#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/bwauth_internal.h"
#include "feature/dirauth/dirauth_hooks.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/kvline.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/parse_int.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

// One relay's measurement, with the time of the file it came from.
struct mbw_cache_entry_t {
  long mbw_kb;
  time_t as_of;
};

// Identity digest -> owned mbw_cache_entry_t; null while empty.
digestmap_t *mbw_cache = nullptr;
// A snapshot: filling, expiring or clearing the cache leaves it as it was until the next count.
int routers_with_measured_bw = 0;

// The escaped text of a line as read, for a log message.
std::string for_log(std::string_view line)
{
  // The escaped text is copied into a std::string so that callers can pass the temporary's c_str()
  // to a log call with nothing to free.
  char *esc = esc_for_log_len(line.data(), line.size());
  std::string out(esc);
  zub_free(esc);
  return out;
}

void free_cache_entry(void *e)
{
  zub_free_(e);
}

// The measured bandwidths as a vote carries them: in 32 bits, a larger
// measurement kept at the largest rather than wrapped to a small one.
uint32_t bw_kb_u32(long bw_kb)
{
  // Where long has 64 bits, 5000000000 becomes 4294967295; a bare cast would make it 705032704.
  return bw_kb > long(UINT32_MAX) ? UINT32_MAX : uint32_t(bw_kb);
}

// The time on the first line of the file; -1 (logged) when there is none.
int read_file_time(FILE *fp, time_t now, time_t *file_time_out)
{
  char *line = nullptr;
  size_t cap = 0;
  const ssize_t n = getline(&line, &cap, fp);
  int r = -1;
  // A line without its newline may have lost digits, and an embedded NUL would hide whatever
  // follows it from the number parser, so both are refused.
  if (n < 0) {
    log_warn(LD_CONFIG, "Empty bandwidth file");
  } else if (n == 0 || line[n - 1] != '\n' || memchr(line, '\0', size_t(n))) {
    log_warn(LD_CONFIG, "Long or truncated time in bandwidth file: %s",
             for_log(std::string_view(line, size_t(n))).c_str());
  } else {
    line[n - 1] = '\0';
    int ok = 0;
    // Digits only: strtoul would read a sign or blanks as well.
    const unsigned long t =
        ZUB_ISDIGIT(line[0]) ? zub_parse_ulong(line, 10, 0, LONG_MAX, &ok, nullptr) : 0;
    if (!ok) {
      log_warn(LD_CONFIG, "Non-integer time in bandwidth file: %s", escaped(line));
    } else if (now - time_t(t) > MAX_MEASUREMENT_AGE) {
      // Reached from an age of 259201 seconds; a file exactly 259200 seconds old is still taken.
      log_warn(LD_CONFIG, "Bandwidth measurement file stale. Age: %u",
               unsigned(now - time_t(t)));
    } else {
      *file_time_out = time_t(t);
      r = 0;
    }
  }
  // getline allocates with the C library's malloc, even when it then fails, so plain free releases
  // the buffer.
  free(line);
  return r;
}

}  // namespace

// Reads tokens parted by blanks or tabs: bw= and node_id=$ may come in either order, and unknown
// tokens are passed over. Fields of `out` are written as their tokens are met, so after -1 it may
// be partly filled and must not be used.
int measured_bw_line_parse(measured_bw_line_t *out, const char *line, size_t len,
                           int line_is_after_headers)
{
  const std::string_view orig(line, len);
  if (orig.empty()) {
    log_warn(LD_DIRSERV, "Empty line in bandwidth file");
    return -1;
  }
  // `rest` is consumed token by token, while `orig` keeps the whole line for the newline check and
  // the log messages.
  std::string_view rest = orig;
  if (rest.back() == '\n')
    rest.remove_suffix(1);
  constexpr std::string_view seps = " \t";
  if (rest.find_first_not_of(seps) == std::string_view::npos) {
    log_warn(LD_DIRSERV, "Invalid line in bandwidth file: %s", for_log(orig).c_str());
    return -1;
  }
  // A line cut short could still parse, with bw=1234 reduced to bw=12, so a missing newline is
  // refused before any token is read.
  if (orig.back() != '\n') {
    log_warn(LD_DIRSERV, "Incomplete line in bandwidth file: %s", for_log(orig).c_str());
    return -1;
  }
  bool got_bw = false, got_node_id = false;
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(seps);
    if (start == std::string_view::npos)
      break;
    rest.remove_prefix(start);
    // For the last token find_first_of gives npos, which std::min turns into the length that is
    // left.
    const size_t end = std::min(rest.find_first_of(seps), rest.size());
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    if (token.starts_with("bw=")) {
      if (got_bw) {
        log_warn(LD_DIRSERV, "Double bw= in bandwidth file line: %s", for_log(orig).c_str());
        return -1;
      }
      // The copy gives the parser a NUL-terminated string. A bare "bw=" leaves it empty, so
      // number[0] is the NUL, no conversion runs and `ok` stays 0.
      const std::string number(token.substr(3));
      const char *endptr = number.c_str();
      int ok = 0;
      // Digits first: the conversion would skip blanks and read a sign.
      const long bw = ZUB_ISDIGIT(number[0])
                          ? zub_parse_long(number.c_str(), 10, 0, LONG_MAX, &ok, &endptr)
                          : 0;
      const size_t used = size_t(endptr - number.c_str());
      // Tokens end only at blanks and tabs, so other white space, such as a carriage return, can
      // still follow the digits and is let through; bw=12x is refused.
      if (!ok || (used < number.size() && !ZUB_ISSPACE(number[used]))) {
        log_warn(LD_DIRSERV, "Invalid bandwidth in bandwidth file line: %s",
                 for_log(orig).c_str());
        return -1;
      }
      out->bw_kb = bw;
      got_bw = true;
    } else if (token.starts_with("node_id=$")) {
      if (got_node_id) {
        log_warn(LD_DIRSERV, "Double node_id= in bandwidth file line: %s",
                 for_log(orig).c_str());
        return -1;
      }
      // Drops the 9 bytes of "node_id=$". The exact length is required before decoding, which also
      // keeps the fixed-size copy into node_hex within the token.
      const std::string_view hex = token.substr(9);
      if (hex.size() != HEX_DIGEST_LEN ||
          base16_decode(out->node_id, DIGEST_LEN, hex.data(), hex.size()) != DIGEST_LEN) {
        log_warn(LD_DIRSERV, "Invalid node_id in bandwidth file line: %s",
                 for_log(orig).c_str());
        return -1;
      }
      memcpy(out->node_hex, hex.data(), HEX_DIGEST_LEN);
      out->node_hex[HEX_DIGEST_LEN] = '\0';
      got_node_id = true;
    }
  }
  if (got_bw && got_node_id)
    return 0;
  if (!line_is_after_headers) {
    // Perhaps a header line.
    log_debug(LD_DIRSERV, "Missing bw or node_id in bandwidth file line: %s",
              for_log(orig).c_str());
  } else {
    log_warn(LD_DIRSERV, "Incomplete line in bandwidth file: %s", for_log(orig).c_str());
  }
  return -1;
}

int measured_bw_line_apply(const measured_bw_line_t *parsed_line, smartlist_t *routerstatuses)
{
  if (!routerstatuses)
    return 0;
  // The binary search relies on the sort done before the file's lines are read; in an unsorted
  // list it could miss entries that are there.
  auto *rs = static_cast<vote_routerstatus_t *>(smartlist_bsearch(
      routerstatuses, parsed_line->node_id, compare_digest_to_vote_routerstatus_entry));
  if (!rs) {
    log_info(LD_DIRSERV, "Node ID %s not found in routerstatus list", parsed_line->node_hex);
    return 0;
  }
  rs->has_measured_bw = 1;
  rs->measured_bw_kb = bw_kb_u32(parsed_line->bw_kb);
  return 1;
}

void dirserv_cache_measured_bw(const measured_bw_line_t *parsed_line, time_t as_of)
{
  if (!mbw_cache)
    mbw_cache = digestmap_new();
  auto *e = static_cast<mbw_cache_entry_t *>(digestmap_get(mbw_cache, parsed_line->node_id));
  // Only a strictly later file replaces a value. Two lines for one relay in the same file share
  // `as_of`, so the cache keeps the first: 100 then 200 leaves 100.
  if (e) {
    if (as_of > e->as_of) {
      e->mbw_kb = parsed_line->bw_kb;
      e->as_of = as_of;
    }
    return;
  }
  e = zub_new_zero<mbw_cache_entry_t>();
  e->mbw_kb = parsed_line->bw_kb;
  e->as_of = as_of;
  // The map now holds the entry, which is freed on expiry or when the cache is cleared.
  digestmap_set(mbw_cache, parsed_line->node_id, e);
}

void dirserv_expire_measured_bw_cache(time_t now)
{
  if (!mbw_cache)
    return;
  for (digestmap_iter_t it = digestmap_iter_init(mbw_cache); !digestmap_iter_done(it);) {
    const char *key;
    void *val;
    digestmap_iter_get(it, &key, &val);
    auto *e = static_cast<mbw_cache_entry_t *>(val);
    // An entry exactly MAX_MEASUREMENT_AGE old stays; one second more and it goes. The value is
    // freed here because removal drops only the map's pointer, and the removing step also advances
    // the iterator, so the loop has no step of its own.
    if (e->as_of + MAX_MEASUREMENT_AGE < now) {
      zub_free(e);
      it = digestmap_iter_next_rmv(mbw_cache, it);
    } else {
      it = digestmap_iter_next(mbw_cache, it);
    }
  }
  // Restores the rule that `mbw_cache` is null while it has no entries.
  if (digestmap_size(mbw_cache) == 0)
    digestmap_free(mbw_cache, free_cache_entry);
}

int dirserv_read_measured_bandwidths(const char *from_file, smartlist_t *routerstatuses,
                                     smartlist_t *bw_file_headers)
{
  FILE *fp = zub_fopen_cloexec(from_file, "r");
  if (!fp) {
    log_warn(LD_CONFIG, "Can't open bandwidth file at configured location: %s", from_file);
    return -1;
  }
  const time_t now = dirauth_now();
  time_t file_time = 0;
  if (read_file_time(fp, now, &file_time) < 0) {
    fclose(fp);
    return -1;
  }
  if (bw_file_headers) {
    char *ts = nullptr;
    zub_asprintf(&ts, "timestamp=%lu", static_cast<unsigned long>(file_time));
    // This entry counts towards MAX_BW_FILE_HEADER_COUNT_IN_VOTE, so a list that starts empty
    // takes at most 49 of the file's own header lines.
    smartlist_add(bw_file_headers, ts);
  }
  if (routerstatuses)
    smartlist_sort(routerstatuses, compare_vote_routerstatus_entries);

  int applied = 0;
  int line_is_after_headers = 0;
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, fp)) >= 0) {
    // The view spans embedded NUL bytes, so the header test can refuse them before
    // string_is_key_value reads the line as a C string.
    const std::string_view text(line, size_t(n));
    measured_bw_line_t parsed;
    // Each line is tried as a relay line first. One that fails can be kept as a header only until
    // the first good relay line or the "=====" line, so a file without that separator works as
    // well.
    if (measured_bw_line_parse(&parsed, line, size_t(n), line_is_after_headers) == 0) {
      line_is_after_headers = 1;
      dirserv_cache_measured_bw(&parsed, file_time);
      applied += measured_bw_line_apply(&parsed, routerstatuses);
    } else if (text == "=====\n") {
      line_is_after_headers = 1;
    } else if (bw_file_headers && !line_is_after_headers &&
               text.find('\0') == std::string_view::npos &&
               text.find(' ') == std::string_view::npos &&
               string_is_key_value(LOG_DEBUG, line) &&
               smartlist_len(bw_file_headers) < MAX_BW_FILE_HEADER_COUNT_IN_VOTE) {
      // A last line without its newline loses nothing.
      const size_t keep = text.ends_with('\n') ? text.size() - 1 : text.size();
      smartlist_add(bw_file_headers, zub_strndup(line, keep));
    }
  }
  free(line);
  fclose(fp);

  // Runs once the new values are in, so a relay measured again has its new time and only those
  // whose last measurement has aged out are dropped.
  dirserv_expire_measured_bw_cache(now);
  log_info(LD_DIRSERV, "Bandwidth measurement file successfully read. Applied %d measurements.",
           applied);
  return 0;
}

int dirserv_get_last_n_measured_bws(void)
{
  return routers_with_measured_bw;
}

void dirserv_count_measured_bws(const smartlist_t *routers)
{
  // Starts afresh and counts entries of `routers`, not of the cache: a cached relay that is not in
  // the list adds nothing.
  routers_with_measured_bw = 0;
  for (int i = 0; i < smartlist_len(routers); ++i) {
    const auto *ri = static_cast<const routerinfo_t *>(smartlist_get(routers, i));
    if (dirserv_has_measured_bw(ri->cache_info.identity_digest))
      ++routers_with_measured_bw;
  }
}

int dirserv_has_measured_bw(const char *node_id)
{
  return dirserv_query_measured_bw_cache_kb(node_id, nullptr, nullptr);
}

int dirserv_query_measured_bw_cache_kb(const char *node_id, long *bw_kb_out, time_t *as_of_out)
{
  // Whenever the answer is 0 the outputs are left untouched.
  if (!mbw_cache)
    return 0;
  const auto *e = static_cast<const mbw_cache_entry_t *>(digestmap_get(mbw_cache, node_id));
  if (!e)
    return 0;
  if (bw_kb_out)
    *bw_kb_out = e->mbw_kb;
  if (as_of_out)
    *as_of_out = e->as_of;
  return 1;
}

int dirserv_get_measured_bw_cache_size(void)
{
  return mbw_cache ? digestmap_size(mbw_cache) : 0;
}

void dirserv_clear_measured_bw_cache(void)
{
  digestmap_free(mbw_cache, free_cache_entry);
}

uint32_t dirserv_get_credible_bandwidth_kb(const routerinfo_t *ri)
{
  long mbw_kb = 0;
  if (dirserv_query_measured_bw_cache_kb(ri->cache_info.identity_digest, &mbw_kb, nullptr))
    return bw_kb_u32(mbw_kb);
  // With the option at 500, a count of 501 gives an unmeasured relay 0, while a count of 500 still
  // lets its advertised figure through, 1500000 becoming 1500.
  if (routers_with_measured_bw > get_options()->MinMeasuredBWsForAuthToIgnoreAdvertised)
    return 0;
  return router_get_advertised_bandwidth_capped(ri) / 1000;
}
