#include "core/or/protover.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/compat_ctype.h"
#include <strings.h>
#include "lib/string/printf.h"

namespace {

constexpr const char *PROTOCOL_NAMES[N_PROTOCOL_TYPES] = {
    "Link", "LinkAuth", "Relay", "DirCache", "HSDir",
    "HSIntro", "HSRend", "Desc", "Microdesc", "Cons",
};

constexpr const char SUPPORTED_PROTOCOLS[] =
    "Cons=1-2 Desc=1-2 DirCache=1-2 HSDir=1-2 HSIntro=3-4 HSRend=1-2 Link=1-5 LinkAuth=1,3 "
    "Microdesc=1-2 Relay=1-2";

// Parsed on first use; main thread only.
smartlist_t *supported_protocol_list = nullptr;

void free_entry_list(smartlist_t *&lst)
{
  if (!lst)
    return;
  SMARTLIST_FOREACH(lst, proto_entry_t *, e, proto_entry_free(e));
  smartlist_free(lst);
}

// A decimal 0..MAX_PROTOCOL_VERSION filling exactly [s, end).
bool parse_version_number(const char *s, const char *end, uint32_t *out)
{
  if (s == end || !ZUB_ISDIGIT(*s))
    return false;
  uint64_t v = 0;
  for (; s < end; ++s) {
    if (!ZUB_ISDIGIT(*s))
      return false;
    v = v * 10 + uint64_t(*s - '0');
    if (v > MAX_PROTOCOL_VERSION)
      return false;
  }
  *out = uint32_t(v);
  return true;
}

// "N" or "N-M" filling exactly [s, end), with N <= M.
bool parse_version_range(const char *s, const char *end, proto_range_t *out)
{
  const char *dash = static_cast<const char *>(memchr(s, '-', size_t(end - s)));
  if (!dash) {
    if (!parse_version_number(s, end, &out->low))
      return false;
    out->high = out->low;
    return true;
  }
  if (!parse_version_number(s, dash, &out->low) || !parse_version_number(dash + 1, end, &out->high))
    return false;
  return out->low <= out->high;
}

const proto_entry_t *find_entry(const smartlist_t *protos, protocol_type_t pr)
{
  const char *name = protocol_type_to_str(pr);
  for (int i = 0; i < smartlist_len(protos); ++i) {
    auto *e = static_cast<const proto_entry_t *>(smartlist_get(protos, i));
    if (!strcasecmp(e->name, name))
      return e;
  }
  return nullptr;
}

const smartlist_t *get_supported_protocol_list(void)
{
  if (!supported_protocol_list)
    supported_protocol_list = parse_protocol_list(SUPPORTED_PROTOCOLS);
  return supported_protocol_list;
}

int find_protocol_type_exact(const char *name)
{
  for (int i = 0; i < N_PROTOCOL_TYPES; ++i)
    if (!strcmp(name, PROTOCOL_NAMES[i]))
      return i;
  return -1;
}

proto_entry_t *entry_new(const char *name)
{
  auto *e = zub_new_zero<proto_entry_t>();
  e->name = zub_strdup(name);
  e->ranges = smartlist_new();
  return e;
}

void entry_add_range(proto_entry_t *e, uint64_t low, uint64_t high)
{
  auto *r = zub_new_zero<proto_range_t>();
  r->low = uint32_t(low);
  r->high = uint32_t(high);
  smartlist_add(e->ranges, r);
}

proto_entry_t *entry_dup(const proto_entry_t *src)
{
  proto_entry_t *e = entry_new(src->name);
  SMARTLIST_FOREACH(src->ranges, const proto_range_t *, r, entry_add_range(e, r->low, r->high));
  return e;
}

}  // namespace

void proto_entry_free_(proto_entry_t *entry)
{
  if (!entry)
    return;
  zub_free(entry->name);
  SMARTLIST_FOREACH(entry->ranges, proto_range_t *, r, zub_free(r));
  smartlist_free(entry->ranges);
  zub_free(entry);
}

proto_entry_t *parse_single_entry(const char *s, const char *end)
{
  const char *equals = static_cast<const char *>(memchr(s, '=', size_t(end - s)));
  if (!equals || equals == s)
    return nullptr;
  if (equals - s > MAX_PROTOCOL_NAME_LENGTH) {
    char *offending = zub_strndup(s, size_t(end - s));
    log_warn(LD_NET,
             "When parsing a protocol entry, I got a very large protocol name. This is possibly an "
             "attack or a bug, unless the Zub network truly supports protocol names larger than "
             "%ud characters. The offending string was: %s",
             unsigned(MAX_PROTOCOL_NAME_LENGTH), escaped(offending));
    zub_free(offending);
    return nullptr;
  }
  proto_entry_t *e = zub_new_zero<proto_entry_t>();
  e->name = zub_strndup(s, size_t(equals - s));
  e->ranges = smartlist_new();
  const char *cp = equals + 1;
  while (cp < end) {
    const char *comma = static_cast<const char *>(memchr(cp, ',', size_t(end - cp)));
    if (!comma)
      comma = end;
    proto_range_t range;
    if (!parse_version_range(cp, comma, &range)) {
      proto_entry_free(e);
      return nullptr;
    }
    entry_add_range(e, range.low, range.high);
    cp = comma;
    while (cp < end && *cp == ',')
      ++cp;
  }
  return e;
}

smartlist_t *parse_protocol_list(const char *s)
{
  smartlist_t *entries = smartlist_new();
  while (*s) {
    const char *end = strchr(s, ' ');
    if (!end)
      end = s + strlen(s);
    proto_entry_t *e = parse_single_entry(s, end);
    if (!e) {
      free_entry_list(entries);
      return nullptr;
    }
    smartlist_add(entries, e);
    s = end;
    while (*s == ' ')
      ++s;
  }
  return entries;
}

void proto_entry_encode_into(smartlist_t *chunks, const proto_entry_t *entry)
{
  smartlist_add_asprintf(chunks, "%s=", entry->name);
  for (int i = 0; i < smartlist_len(entry->ranges); ++i) {
    auto *r = static_cast<const proto_range_t *>(smartlist_get(entry->ranges, i));
    if (i)
      smartlist_add_strdup(chunks, ",");
    if (r->low == r->high)
      smartlist_add_asprintf(chunks, "%lu", (unsigned long)r->low);
    else
      smartlist_add_asprintf(chunks, "%lu-%lu", (unsigned long)r->low, (unsigned long)r->high);
  }
}

char *encode_protocol_list(const smartlist_t *entries)
{
  smartlist_t *chunks = smartlist_new();
  for (int i = 0; i < smartlist_len(entries); ++i) {
    if (i)
      smartlist_add_strdup(chunks, " ");
    proto_entry_encode_into(chunks, static_cast<const proto_entry_t *>(smartlist_get(entries, i)));
  }
  char *out = smartlist_join_strings(chunks, "", 0, nullptr);
  SMARTLIST_FOREACH(chunks, char *, c, zub_free(c));
  smartlist_free(chunks);
  return out;
}

const char *protocol_type_to_str(protocol_type_t pr)
{
  if (int(pr) >= 0 && int(pr) < N_PROTOCOL_TYPES)
    return PROTOCOL_NAMES[pr];
  zub_unreachable_once();
  return "UNKNOWN";
}

int protocol_list_contains(const smartlist_t *protos, protocol_type_t pr, uint32_t ver)
{
  if (zub_bug_if(protos == nullptr))
    return 0;
  const char *name = protocol_type_to_str(pr);
  for (int i = 0; i < smartlist_len(protos); ++i) {
    auto *e = static_cast<const proto_entry_t *>(smartlist_get(protos, i));
    if (strcasecmp(e->name, name))
      continue;
    SMARTLIST_FOREACH(e->ranges, const proto_range_t *, r, {
      if (r->low <= ver && ver <= r->high)
        return 1;
    });
  }
  return 0;
}

int protocol_list_supports_protocol(const char *list, protocol_type_t tp, uint32_t version)
{
  smartlist_t *protocols = parse_protocol_list(list);
  if (!protocols)
    return 0;
  int r = protocol_list_contains(protocols, tp, version);
  free_entry_list(protocols);
  return r;
}

int protocol_list_supports_protocol_or_later(const char *list, protocol_type_t tp,
                                             uint32_t version)
{
  smartlist_t *protocols = parse_protocol_list(list);
  if (!protocols)
    return 0;
  const char *name = protocol_type_to_str(tp);
  int found = 0;
  SMARTLIST_FOREACH_BEGIN (protocols, const proto_entry_t *, e) {
    if (strcasecmp(e->name, name))
      continue;
    SMARTLIST_FOREACH(e->ranges, const proto_range_t *, r, {
      if (r->high >= version)
        found = 1;
    });
  } SMARTLIST_FOREACH_END(e);
  free_entry_list(protocols);
  return found;
}

const char *protover_get_supported_protocols(void) { return SUPPORTED_PROTOCOLS; }

int protover_is_supported_here(protocol_type_t pr, uint32_t ver)
{
  return protocol_list_contains(get_supported_protocol_list(), pr, ver);
}

int protover_all_supported(const char *s, char **missing_out)
{
  if (missing_out)
    *missing_out = nullptr;
  if (!s)
    return 1;
  smartlist_t *entries = parse_protocol_list(s);
  if (!entries) {
    zub_unreachable();
    log_warn(LD_NET, "Received an unparseable protocol list %s from the consensus", escaped(s));
    return 1;
  }

  smartlist_t *missing_some = smartlist_new();
  smartlist_t *missing_completely = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (entries, const proto_entry_t *, ent) {
    int type = find_protocol_type_exact(ent->name);
    if (type < 0) {
      if (smartlist_len(ent->ranges))
        smartlist_add(missing_completely, entry_dup(ent));
      continue;
    }
    // What we speak of this protocol, as sorted ranges.
    std::vector<std::pair<uint64_t, uint64_t>> ours;
    const proto_entry_t *sup = find_entry(get_supported_protocol_list(), protocol_type_t(type));
    if (sup)
      SMARTLIST_FOREACH(sup->ranges, const proto_range_t *, r, ours.emplace_back(r->low, r->high));
    std::sort(ours.begin(), ours.end());

    proto_entry_t *missing = entry_new(ent->name);
    // Each requested range minus ours, by range arithmetic: a range may span
    // four billion versions.
    SMARTLIST_FOREACH_BEGIN (ent->ranges, const proto_range_t *, req) {
      uint64_t cur = req->low;
      const uint64_t high = req->high;
      for (const auto &[lo, hi] : ours) {
        if (cur > high)
          break;
        if (hi < cur)
          continue;
        if (lo > high)
          break;
        if (lo > cur)
          entry_add_range(missing, cur, lo - 1);
        cur = hi + 1;
      }
      if (cur <= high)
        entry_add_range(missing, cur, high);
    } SMARTLIST_FOREACH_END(req);
    if (smartlist_len(missing->ranges))
      smartlist_add(missing_some, missing);
    else
      proto_entry_free(missing);
  } SMARTLIST_FOREACH_END(ent);

  int all_supported = smartlist_len(missing_some) == 0 && smartlist_len(missing_completely) == 0;
  if (!all_supported && missing_out) {
    smartlist_add_all(missing_some, missing_completely);
    *missing_out = encode_protocol_list(missing_some);
    smartlist_clear(missing_completely);
  }
  free_entry_list(missing_some);
  free_entry_list(missing_completely);
  free_entry_list(entries);
  return all_supported;
}

char *protover_compute_vote(const smartlist_t *list_of_proto_strings, int threshold)
{
  if (smartlist_len(list_of_proto_strings) == 0)
    return zub_strdup("");

  // How many votes name each (protocol, version).
  std::map<std::pair<std::string, uint32_t>, int> votes_for;
  SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(list_of_proto_strings), const char *, vote) {
    smartlist_t *entries = parse_protocol_list(vote);
    if (!entries) {
      log_warn(LD_NET,
               "I failed with parsing a protocol list from an authority. The offending string "
               "was: %s",
               escaped(vote));
      continue;
    }
    // Count before expanding, in 64 bits: one range may name 2^32 versions.
    uint64_t n_items = 0;
    SMARTLIST_FOREACH_BEGIN (entries, const proto_entry_t *, ent) {
      if (strlen(ent->name) > MAX_PROTOCOL_NAME_LENGTH)
        continue;
      SMARTLIST_FOREACH(ent->ranges, const proto_range_t *, r,
                        n_items += uint64_t(r->high) - r->low + 1);
    } SMARTLIST_FOREACH_END(ent);
    if (n_items > MAX_PROTOCOLS_TO_EXPAND) {
      log_warn(LD_NET,
               "When expanding a protocol list from an authority, I got too many protocols. This "
               "is possibly an attack or a bug, unless the Zub network truly has expanded to "
               "support over %d different subprotocol versions. The offending string was: %s",
               MAX_PROTOCOLS_TO_EXPAND, escaped(vote));
      free_entry_list(entries);
      continue;
    }
    std::vector<std::pair<std::string, uint32_t>> items;
    SMARTLIST_FOREACH_BEGIN (entries, const proto_entry_t *, ent) {
      if (strlen(ent->name) > MAX_PROTOCOL_NAME_LENGTH) {
        log_warn(LD_NET,
                 "When expanding a protocol entry, I got a very large protocol name. This is "
                 "possibly an attack or a bug, unless the Zub network truly supports protocol "
                 "names larger than %ud characters. The offending string was: %s",
                 unsigned(MAX_PROTOCOL_NAME_LENGTH), escaped(ent->name));
        continue;
      }
      SMARTLIST_FOREACH_BEGIN (ent->ranges, const proto_range_t *, r) {
        for (uint64_t v = r->low; v <= r->high; ++v)
          items.emplace_back(ent->name, uint32_t(v));
      } SMARTLIST_FOREACH_END(r);
    } SMARTLIST_FOREACH_END(ent);
    // A vote counts each item once.
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    for (auto &item : items)
      ++votes_for[std::move(item)];
    free_entry_list(entries);
  } SMARTLIST_FOREACH_END(vote);

  // The kept versions by name; std::map orders names bytewise and versions
  // numerically.
  std::map<std::string, std::vector<uint32_t>> kept;
  for (const auto &[item, n] : votes_for)
    if (n >= threshold)
      kept[item.first].push_back(item.second);
  if (kept.empty())
    return zub_strdup("");

  smartlist_t *entries = smartlist_new();
  for (const auto &[name, versions] : kept) {
    proto_entry_t *e = entry_new(name.c_str());
    size_t i = 0;
    while (i < versions.size()) {
      size_t j = i;
      while (j + 1 < versions.size() && versions[j + 1] == versions[j] + 1)
        ++j;
      entry_add_range(e, versions[i], versions[j]);
      i = j + 1;
    }
    smartlist_add(entries, e);
  }
  char *result = encode_protocol_list(entries);
  free_entry_list(entries);
  return result;
}

const char *protover_compute_for_old_zub(const char *version)
{
  if (!version)
    version = "0.2.5.15";
  if (zub_version_as_new_as(version, "0.2.9.3-alpha"))
    return "";
  if (zub_version_as_new_as(version, "0.2.9.1-alpha"))
    return "Cons=1-2 Desc=1-2 DirCache=1 HSDir=1 HSIntro=3 HSRend=1-2 Link=1-4 LinkAuth=1 "
           "Microdesc=1-2 Relay=1-2";
  if (zub_version_as_new_as(version, "0.2.7.5"))
    return "Cons=1-2 Desc=1-2 DirCache=1 HSDir=1 HSIntro=3 HSRend=1 Link=1-4 LinkAuth=1 "
           "Microdesc=1-2 Relay=1-2";
  if (zub_version_as_new_as(version, "0.2.4.19"))
    return "Cons=1 Desc=1 DirCache=1 HSDir=1 HSIntro=3 HSRend=1 Link=1-4 LinkAuth=1 "
           "Microdesc=1 Relay=1-2";
  return "";
}

int protover_contains_long_protocol_names(const char *s)
{
  smartlist_t *list = parse_protocol_list(s);
  if (!list)
    return 1;
  free_entry_list(list);
  return 0;
}

void protover_free_all(void) { free_entry_list(supported_protocol_list); }
