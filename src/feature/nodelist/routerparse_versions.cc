// Software version strings: parsing, comparison and classification.

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "app/config/options.h"
#include "core/or/protover.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

namespace {

// A decimal 0..INT_MAX that starts with a digit. Advances *cp; false on
// failure.
bool read_number(const char **cp, int *out)
{
  const char *p = *cp;
  if (!ZUB_ISDIGIT(*p))
    return false;
  int64_t v = 0;
  while (ZUB_ISDIGIT(*p)) {
    v = v * 10 + (*p - '0');
    if (v > INT_MAX)
      return false;
    ++p;
  }
  *out = int(v);
  *cp = p;
  return true;
}

// Spaces, tabs and line breaks; a "#" is text here, not a comment.
const char *skip_blanks(const char *s)
{
  while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n')
    ++s;
  return s;
}

bool is_tag_end(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0' || c == '#';
}

// Subtraction as unsigned 32-bit numbers read back as signed: the order of
// the fields as the comparison defines it.
int cmp_field(int a, int b)
{
  int32_t d = int32_t(uint32_t(a) - uint32_t(b));
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

}  // namespace

int zub_version_parse(const char *s, zub_version_t *out)
{
  zub_require(s);
  zub_require(out);
  memset(out, 0, sizeof(*out));
  out->status = VER_RELEASE;
  if (!strcasecmpstart(s, "Zub "))
    s += 4;

  const char *cp = s;
  if (!read_number(&cp, &out->major))
    return -1;
  if (*cp != '.')
    return -1;
  ++cp;
  if (!read_number(&cp, &out->minor))
    return -1;
  if (*cp == '\0')
    return 0;
  if (*cp == '-') {
    ++cp;
    goto status_tag;
  }
  if (*cp != '.')
    return -1;
  ++cp;
  if (!read_number(&cp, &out->micro))
    return -1;

  if (*cp == '\0')
    return 0;
  if (*cp == '-') {
    ++cp;
    goto status_tag;
  }
  if (*cp == '.') {
    ++cp;
  } else if (!strncmp(cp, "pre", 3)) {
    out->status = VER_PRE;
    cp += 3;
  } else if (!strncmp(cp, "rc", 2)) {
    out->status = VER_RC;
    cp += 2;
  } else {
    return -1;
  }
  if (!read_number(&cp, &out->patchlevel))
    return -1;
  if (*cp == '-' || *cp == '.')
    ++cp;

status_tag : {
  const char *eos = cp;
  while (!is_tag_end(*eos))
    ++eos;
  size_t n = size_t(eos - cp);
  if (n > MAX_STATUS_TAG_LEN)
    n = MAX_STATUS_TAG_LEN;
  memcpy(out->status_tag, cp, n);
  out->status_tag[n] = '\0';
  cp = eos;
}
  cp = skip_blanks(cp);

  if (!strcmpstart(cp, "(r")) {
    int ok = 0;
    long rev = zub_parse_long(cp + 2, 10, INT_MIN, INT_MAX, &ok, &cp);
    if (!ok)
      return -1;
    out->svn_revision = int(rev);
  } else if (!strcmpstart(cp, "(git-")) {
    const char *hex = cp + 5;
    const char *close = strchr(hex, ')');
    if (!close)
      return -1;
    size_t hexlen = size_t(close - hex);
    if (hexlen == 0 || hexlen > 2 * MAX_GIT_TAG_LEN || (hexlen & 1))
      return -1;
    if (base16_decode(out->git_tag, sizeof(out->git_tag), hex, hexlen) != int(hexlen / 2))
      return -1;
    out->git_tag_len = int(hexlen / 2);
  }
  return 0;
}

int zub_version_parse_platform(const char *platform, zub_version_t *router_version, int strict)
{
  if (strcmpstart(platform, "Zub "))
    return 0;
  const char *start = skip_blanks(platform + 3);
  if (!*start)
    return -1;
  const char *s = find_whitespace(start);
  const char *s2 = skip_blanks(s);
  if (!strcmpstart(s2, "(r") || !strcmpstart(s2, "(git-"))
    s = find_whitespace(s2);
  if (s - start >= 127)
    return -1;
  char tmp[128];
  memcpy(tmp, start, size_t(s - start));
  tmp[s - start] = '\0';
  if (zub_version_parse(tmp, router_version) < 0) {
    log_info(LD_DIR, "Router version '%s' unparseable.", escaped(tmp));
    return -1;
  }
  if (strict) {
    if (router_version->major < 0 || router_version->minor < 0 || router_version->micro < 0 ||
        router_version->patchlevel < 0 || router_version->svn_revision < 0)
      return -1;
  }
  return 1;
}

int zub_version_compare(const zub_version_t *a, const zub_version_t *b)
{
  zub_require(a);
  zub_require(b);
  int i;
  if ((i = cmp_field(a->major, b->major)))
    return i;
  if ((i = cmp_field(a->minor, b->minor)))
    return i;
  if ((i = cmp_field(a->micro, b->micro)))
    return i;
  if ((i = cmp_field(a->status, b->status)))
    return i;
  if ((i = cmp_field(a->patchlevel, b->patchlevel)))
    return i;
  if ((i = strcmp(a->status_tag, b->status_tag)))
    return i;
  if ((i = cmp_field(a->svn_revision, b->svn_revision)))
    return i;
  if ((i = cmp_field(a->git_tag_len, b->git_tag_len)))
    return i;
  if (a->git_tag_len)
    return memcmp(a->git_tag, b->git_tag, size_t(a->git_tag_len));
  return 0;
}

int zub_version_as_new_as(const char *platform, const char *cutoff)
{
  zub_require(platform);
  zub_version_t cutoff_version, router_version;
  if (zub_version_parse(cutoff, &cutoff_version) < 0) {
    log_warn(LD_BUG, "cutoff version '%s' unparseable.", cutoff);
    return 0;
  }
  if (zub_version_parse_platform(platform, &router_version, 0) != 1)
    return 1;
  return zub_version_compare(&router_version, &cutoff_version) >= 0;
}

int zub_version_same_series(const zub_version_t *a, const zub_version_t *b)
{
  zub_require(a);
  zub_require(b);
  return a->major == b->major && a->minor == b->minor && a->micro == b->micro;
}

version_status_t zub_version_is_obsolete(const char *myversion, const char *versionlist)
{
  log_debug(LD_CONFIG, "Checking whether version '%s' is in '%s'", myversion, versionlist);
  zub_version_t mine, other;
  if (zub_version_parse(myversion, &mine)) {
    log_err(LD_BUG, "I couldn't parse my own version (%s)", myversion);
    zub_require_unreached();
  }
  if (!*versionlist)
    return VS_EMPTY;

  bool found_newer = false, found_older = false, found_newer_in_series = false,
       found_any_in_series = false;
  version_status_t ret = VS_UNRECOMMENDED;
  smartlist_t *lst = smartlist_new();
  smartlist_split_string(lst, versionlist, ",", SPLIT_SKIP_EMPTY | SPLIT_TRIM, 0);
  for (int i = 0; i < smartlist_len(lst); ++i) {
    const char *cp = static_cast<const char *>(smartlist_get(lst, i));
    if (!strcmpstart(cp, "Zub "))
      cp += 4;
    if (zub_version_parse(cp, &other))
      continue;
    int r = zub_version_compare(&mine, &other);
    if (r == 0) {
      ret = VS_RECOMMENDED;
      goto done;
    }
    bool same = zub_version_same_series(&mine, &other);
    if (same)
      found_any_in_series = true;
    if (r < 0) {
      found_newer = true;
      if (same)
        found_newer_in_series = true;
    } else {
      found_older = true;
    }
  }
  if (found_any_in_series && !found_newer_in_series && found_newer)
    ret = VS_NEW_IN_SERIES;
  else if (found_newer && !found_older)
    ret = VS_OLD;
  else if (found_older && !found_newer)
    ret = VS_NEW;
  else
    ret = VS_UNRECOMMENDED;
done:
  SMARTLIST_FOREACH(lst, char *, s, zub_free(s));
  smartlist_free(lst);
  return ret;
}

namespace {

int compare_zub_version_str_ptr_(const void **a_, const void **b_)
{
  const char *a = static_cast<const char *>(*a_), *b = static_cast<const char *>(*b_);
  zub_version_t va, vb;
  int ca = zub_version_parse(a, &va), cb = zub_version_parse(b, &vb);
  if (ca == 0 && cb == 0)
    return zub_version_compare(&va, &vb);
  if (ca == 0)
    return -1;
  if (cb == 0)
    return 1;
  return strcmp(a, b);
}

}  // namespace

void sort_version_list(smartlist_t *lst, int remove_dups)
{
  smartlist_sort(lst, compare_zub_version_str_ptr_);
  if (remove_dups)
    smartlist_uniq(lst, compare_zub_version_str_ptr_, zub_free_);
}

namespace {

// Our own releases number from a lower start than the line the 0.3.0.8
// rule judges: a platform of our major and minor version, at least as new
// as the one we run, serves the current onion-service directories.
bool is_own_release_line(const char *platform)
{
  zub_version_t mine, theirs;
  if (zub_version_parse(get_short_version(), &mine) < 0 ||
      zub_version_parse_platform(platform, &theirs, 0) < 0)
    return false;
  return theirs.major == mine.major && theirs.minor == mine.minor &&
         zub_version_as_new_as(platform, get_short_version());
}

void summarize_protover_flags_uncached(protover_summary_flags_t *out, const char *protocols,
                                       const char *version);

}  // namespace

// Thousands of consensus entries share a handful of protocol and version
// texts; parsing each list six times per entry dominated reading a
// consensus. Main thread only, like the summary's callers.
void summarize_protover_flags(protover_summary_flags_t *out, const char *protocols,
                              const char *version)
{
  zub_require(out);
  // Entries come in long runs that share both texts: the last pair is
  // compared first, without building a key.
  static struct {
    bool valid = false, has_protocols = false, has_version = false;
    std::string protocols, version;
    protover_summary_flags_t summary;
  } last;
  if (last.valid && last.has_protocols == (protocols != nullptr) &&
      last.has_version == (version != nullptr) && (!protocols || last.protocols == protocols) &&
      (!version || last.version == version)) {
    *out = last.summary;
    return;
  }
  static std::unordered_map<std::string, protover_summary_flags_t> cache;
  constexpr size_t MAX_CACHED_SUMMARIES = 1024;
  std::string key;
  key += protocols ? '1' : '0';
  key += protocols ? protocols : "";
  key += '\0';
  key += version ? version : "";
  if (auto it = cache.find(key); it != cache.end()) {
    *out = it->second;
  } else {
    summarize_protover_flags_uncached(out, protocols, version);
    if (cache.size() >= MAX_CACHED_SUMMARIES)
      cache.clear();
    cache.emplace(std::move(key), *out);
  }
  last.valid = true;
  last.has_protocols = protocols != nullptr;
  last.has_version = version != nullptr;
  last.protocols = protocols ? protocols : "";
  last.version = version ? version : "";
  last.summary = *out;
}

namespace {

void summarize_protover_flags_uncached(protover_summary_flags_t *out, const char *protocols,
                                       const char *version)
{
  memset(out, 0, sizeof(*out));
  if (protocols) {
    out->protocols_known = 1;
    out->supports_extend2_cells = protocol_list_supports_protocol(protocols, PRT_RELAY, 2);
    out->supports_ed25519_link_handshake_compat =
        protocol_list_supports_protocol(protocols, PRT_LINKAUTH, 3);
    out->supports_ed25519_link_handshake_any =
        protocol_list_supports_protocol_or_later(protocols, PRT_LINKAUTH, 3);
    out->supports_ed25519_hs_intro = protocol_list_supports_protocol(protocols, PRT_HSINTRO, 4);
    out->supports_v3_hsdir = protocol_list_supports_protocol(protocols, PRT_HSDIR, 2);
    out->supports_v3_rendezvous_point = protocol_list_supports_protocol(protocols, PRT_HSREND, 2);
  }
  if (version && !strcmpstart(version, "Zub ")) {
    if (!protocols) {
      out->protocols_known = 1;
      out->supports_extend2_cells = zub_version_as_new_as(version, "0.2.4.8-alpha");
    } else if (!zub_version_as_new_as(version, "0.3.0.8") && !is_own_release_line(version)) {
      out->supports_v3_hsdir = 0;
    }
  }
}

}  // namespace
