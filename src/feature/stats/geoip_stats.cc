// The client-address table: one entry per client address, transport and
// action, kept for the denial-of-service defences and the client
// statistics; the directory requests being answered; and the three
// statistics made of them.
#include "feature/stats/geoip_stats.h"

#include <sys/socket.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/stats/geoip_db.h"
#include "feature/stats/geoip_stats_internal.h"
#include "feature/stats/rephist.h"
#include "feature/relay/routermode.h"
#include "lib/ctime/siphash_global.h"
#include "lib/encoding/time_fmt.h"
#include "lib/fs/files.h"
#include "lib/intmath/intmath.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

geoip_stats_hooks_t hooks;

// Entries and their transport names come from the zub_ allocator, so they must go back to it
// rather than through the default delete.
struct EntryFree {
  void operator()(clientmap_entry_t *ent) const
  {
    zub_free(ent->transport_name);
    zub_free(ent);
  }
};
using EntryPtr = std::unique_ptr<clientmap_entry_t, EntryFree>;

// The key points into the entry it maps to, so it lives exactly as long.
struct Key {
  const zub_addr_t *addr;
  const char *transport_name;
  unsigned action;
};
struct KeyHash {
  size_t operator()(const Key &k) const
  {
    // The transport name takes part in the hash by content, not by pointer, so a caller's own
    // string finds the stored entry.
    uint32_t h = uint32_t(zub_addr_hash(k.addr));
    if (k.transport_name)
      h += uint32_t(siphash24g(k.transport_name, strlen(k.transport_name)));
    return size_t(h) ^ k.action;
  }
};
struct KeyEq {
  bool operator()(const Key &a, const Key &b) const
  {
    // No transport matches only no transport; an empty name is a different key from a null one.
    const bool same_transport =
        (!a.transport_name && !b.transport_name) ||
        (a.transport_name && b.transport_name && !strcmp(a.transport_name, b.transport_name));
    return same_transport && a.action == b.action &&
           zub_addr_compare(a.addr, b.addr, CMP_EXACT) == 0;
  }
};

std::unordered_map<Key, EntryPtr, KeyHash, KeyEq> client_history;
size_t geoip_client_history_cache_size = 0;

// Adding, removing and the out-of-memory count all rely on this one formula, so an entry's
// transport name must not change while it is in the table.
size_t entry_size(const clientmap_entry_t *ent)
{
  return sizeof(*ent) + (ent->transport_name ? strlen(ent->transport_name) : 0);
}

void cache_size_add(size_t n)
{
  // The total sticks at its maximum instead of wrapping, and cache_size_sub stops at zero in the
  // same way, so a miscount cannot turn a small cache into a huge one or the reverse.
  if (zub_bug_if_once(geoip_client_history_cache_size > SIZE_MAX - n))
    geoip_client_history_cache_size = SIZE_MAX;
  else
    geoip_client_history_cache_size += n;
}

void cache_size_sub(size_t n)
{
  if (zub_bug_if_once(geoip_client_history_cache_size < n))
    geoip_client_history_cache_size = 0;
  else
    geoip_client_history_cache_size -= n;
}

// Removes the entry `it` names, telling the defences first; the next one.
template <typename It>
It remove_entry(It it)
{
  clientmap_entry_t *ent = it->second.get();
  // The hook needs the entry intact, and so does the size calculation; erasing destroys the entry,
  // so it comes last.
  hooks.dos_geoip_entry_about_to_free(ent);
  cache_size_sub(entry_size(ent));
  return client_history.erase(it);
}

// Directory requests being answered, by identifier and type.
struct dirreq_map_entry_t {
  uint64_t dirreq_id;
  unsigned state : 3;      // dirreq_state_t
  unsigned type : 1;       // dirreq_type_t
  // Set only when the last stage has been reached; completion_time means nothing before that.
  unsigned completed : 1;
  struct timeval request_time;
  size_t response_size;
  struct timeval completion_time;
};
struct DirreqKey {
  uint64_t id;
  unsigned type;
  bool operator==(const DirreqKey &o) const { return id == o.id && type == o.type; }
};
struct DirreqHash {
  // The type is added at bit 20, so a direct and a tunneled request with the same identifier
  // usually fall in different buckets. The identifier is cut to 32 bits for the hash alone;
  // equality compares all of it.
  size_t operator()(const DirreqKey &k) const { return size_t(uint32_t(k.id) + (k.type << 20)); }
};
std::unordered_map<DirreqKey, dirreq_map_entry_t, DirreqHash> dirreq_map;

// Indexed by response code, with GEOIP_REJECT_BUSY as the last one.
uint32_t ns_v3_responses[GEOIP_REJECT_BUSY + 1];
// Zero means that the statistic is not running; this holds for the two starts below as well.
time_t start_of_dirreq_stats_interval = 0;
time_t start_of_entry_stats_interval = 0;
time_t start_of_bridge_stats_interval = 0;
// Owned here: the latest finished bridge statistics, whether just formatted or read back from the
// data directory.
char *bridge_stats_extrainfo = nullptr;

// A replacement clock for timing directory requests; null selects the system's clock.
void (*clock_fn)(struct timeval *) = nullptr;

void now_tv(struct timeval *tv)
{
  (clock_fn ? clock_fn : zub_gettimeofday)(tv);
}

int64_t msec_between(const struct timeval &from, const struct timeval &to)
{
  // The microsecond part may be negative and then takes back from the seconds: from 1.9 s to 3.1 s
  // is 2000 - 800 = 1200.
  return (int64_t(to.tv_sec) - from.tv_sec) * 1000 + (int64_t(to.tv_usec) - from.tv_usec) / 1000;
}

constexpr time_t kInterval = 86400;

uint32_t by8(uint64_t n)
{
  // Published counts are rounded up so that they do not give exact numbers: 3 clients are reported
  // as 8. The result is capped because the texts print 32-bit values.
  return uint32_t(std::min<uint64_t>(round_uint64_to_next_multiple_of(n, 8), UINT32_MAX));
}

uint32_t by4(uint64_t n)
{
  return uint32_t(std::min<uint64_t>(round_uint64_to_next_multiple_of(n, 4), UINT32_MAX));
}

std::string iso(time_t t)
{
  char buf[ISO_TIME_LEN + 1];
  format_iso_time(buf, t);
  return buf;
}

// Counts by name, largest first, then by name.
std::string join_counts(std::vector<std::pair<std::string, uint64_t>> counts)
{
  // Callers pass counts that are already rounded, so the order gives away no more than the numbers
  // do: 3 from de, 7 from fr and 9 from us become "us=16,de=8,fr=8", with de before fr by name
  // alone.
  std::sort(counts.begin(), counts.end(), [](const auto &a, const auto &b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::string out;
  for (const auto &[name, n] : counts)
    out += (out.empty() ? "" : ",") + name + "=" + std::to_string(n);
  return out;
}

// Whether the statistics directory is there or could be made.
bool stats_dir_usable(void)
{
  rephist_hooks_t *h = rephist_hooks();
  // Without the hook there is nowhere to write, so the directory counts as unusable.
  return h->check_or_create_data_subdir && h->check_or_create_data_subdir("stats") == 0;
}

void write_stats_file(const char *fname, const char *text, const char *descr)
{
  rephist_hooks_t *h = rephist_hooks();
  if (h->write_to_data_subdir)
    (void)h->write_to_data_subdir("stats", fname, text, descr);
}

void geoip_remove_old_clients(time_t cutoff)
{
  for (auto it = client_history.begin(); it != client_history.end();) {
    // Times are compared in whole minutes: a cutoff of 1000 seconds becomes minute 16, so a client
    // last seen at 970 seconds is kept. The action is not considered, so each caller's cutoff
    // applies to connects and directory clients alike.
    if (time_t(it->second->last_seen_in_minutes) < cutoff / 60)
      it = remove_entry(it);
    else
      ++it;
  }
}

void client_history_clear(geoip_client_action_t action)
{
  // Goes through remove_entry, so the defences hear of each entry that goes; it returns the next
  // position because erasing invalidates the current one.
  for (auto it = client_history.begin(); it != client_history.end();) {
    if (it->second->action == unsigned(action))
      it = remove_entry(it);
    else
      ++it;
  }
}

// Stops a statistic of connects, and forgets them.
void forget_connects(time_t *start_of_interval)
{
  // Entry statistics, bridge statistics and the defences share the connect entries, so stopping
  // one statistic removes them for the others too.
  client_history_clear(GEOIP_CLIENT_CONNECT);
  *start_of_interval = 0;
}

// Starts a new interval from nothing. A time of 0 stops the statistic, which is how
// geoip_dirreq_stats_term uses it.
void geoip_reset_dirreq_stats(time_t now)
{
  geoip_db_reset_ns_requests();
  client_history_clear(GEOIP_CLIENT_NETWORKSTATUS);
  memset(ns_v3_responses, 0, sizeof(ns_v3_responses));
  dirreq_map.clear();
  start_of_dirreq_stats_interval = now;
}

std::string opt(const char *s)
{
  return s ? s : "";
}

// The text, empty when absent; the caller's copy is freed.
std::string take(char *s)
{
  std::string out = opt(s);
  zub_free(s);
  return out;
}

// The texts the client history gives for `action`, empty when absent.
void client_texts(geoip_client_action_t action, std::string *countries, std::string *ipver)
{
  // Null beforehand, because geoip_get_client_history returns without touching its outputs when no
  // table is loaded; both then become empty texts.
  char *c = nullptr, *v = nullptr;
  (void)geoip_get_client_history(action, &c, &v);
  *countries = opt(c);
  if (ipver)
    *ipver = opt(v);
  zub_free(c);
  zub_free(v);
}

bool should_record(geoip_client_action_t action)
{
  const or_options_t *options = get_options();
  // Connects are recorded for the defences as well, so entries can build up while neither
  // statistic is switched on.
  if (action == GEOIP_CLIENT_CONNECT)
    return hooks.dos_enabled() || options->EntryStatistics || should_record_bridge_info(options);
  return options->DirReqStatistics && !options->BridgeAuthoritativeDir;
}

}  // namespace

geoip_stats_hooks_t *geoip_stats_hooks(void)
{
  return &hooks;
}

void geoip_stats_hooks_reset(void)
{
  hooks = geoip_stats_hooks_t{};
}

// Keeps one entry per address, transport and action: a known client only has its time renewed, so
// the number of entries is the number of distinct clients and not of visits.
void geoip_note_client_seen(geoip_client_action_t action, const zub_addr_t *addr,
                            const char *transport_name, time_t now)
{
  zub_require(addr);
  if (!should_record(action))
    return;
  log_debug(LD_GENERAL, "Seen client from '%s' with transport '%s'.",
            safe_str_client(fmt_addr(addr)), transport_name ? transport_name : "<no transport>");
  clientmap_entry_t *ent = geoip_lookup_client(addr, transport_name, action);
  if (!ent) {
    EntryPtr fresh(zub_new_zero<clientmap_entry_t>());
    zub_addr_copy(&fresh->addr, addr);
    fresh->transport_name = transport_name ? zub_strdup(transport_name) : nullptr;
    fresh->action = unsigned(action);
    ent = fresh.get();
    cache_size_add(entry_size(ent));
    // The key points into the heap entry and not into the caller's arguments, which need not
    // outlive this call. Moving the owner leaves that entry where it is, so both the key and ent
    // stay valid.
    client_history.emplace(Key{&ent->addr, ent->transport_name, ent->action}, std::move(fresh));
  }
  const time_t minutes = now / 60;
  // Minutes above 2^30 - 1 are stored as 0, which makes the entry look like the oldest rather than
  // a wrapped time.
  ent->last_seen_in_minutes = minutes > time_t((1u << 30) - 1) ? 0 : unsigned(minutes);
  // Counted on each call and not just for a new entry, so the requests of a country can outnumber
  // its addresses.
  if (action == GEOIP_CLIENT_NETWORKSTATUS)
    geoip_db_note_ns_request(geoip_db_country_by_addr(addr));
}

clientmap_entry_t *geoip_lookup_client(const zub_addr_t *addr, const char *transport_name,
                                       geoip_client_action_t action)
{
  zub_require(addr);
  // The key borrows the caller's address and name just for the search, so nothing is allocated for
  // a lookup.
  auto it = client_history.find(Key{addr, transport_name, unsigned(action)});
  return it == client_history.end() ? nullptr : it->second.get();
}

void geoip_stats_set_clock(void (*gettimeofday_fn)(struct timeval *tv))
{
  clock_fn = gettimeofday_fn;
}

void geoip_note_ns_response(geoip_ns_response_t response)
{
  // The code is used as an array index below, so one outside the range must not get through.
  zub_require(response >= GEOIP_SUCCESS && response <= GEOIP_REJECT_BUSY);
  if (!get_options()->DirReqStatistics)
    return;
  if (ns_v3_responses[response] < UINT32_MAX)
    ++ns_v3_responses[response];
}

void geoip_start_dirreq(uint64_t dirreq_id, size_t response_size, dirreq_type_t type)
{
  if (!get_options()->DirReqStatistics)
    return;
  dirreq_map_entry_t ent{};
  ent.dirreq_id = dirreq_id;
  ent.type = unsigned(type);
  ent.state = DIRREQ_IS_FOR_NETWORK_STATUS;
  ent.response_size = response_size;
  now_tv(&ent.request_time);
  // A second request with the same identifier and type replaces the first, whose timing is lost,
  // and the clash is logged.
  const auto [it, inserted] = dirreq_map.insert_or_assign(DirreqKey{dirreq_id, unsigned(type)}, ent);
  (void)it;
  if (!inserted)
    log_warn(LD_BUG, "Error when putting directory request into local map. There was already an "
                     "entry for the same identifier.");
}

// Moves a request forward by exactly one stage. Unknown requests are ignored, which includes those
// already taken out by geoip_get_dirreq_history.
void geoip_change_dirreq_state(uint64_t dirreq_id, dirreq_type_t type, dirreq_state_t new_state)
{
  if (!get_options()->DirReqStatistics)
    return;
  const auto it = dirreq_map.find(DirreqKey{dirreq_id, unsigned(type)});
  if (it == dirreq_map.end())
    return;
  dirreq_map_entry_t &ent = it->second;
  // A stage skipped means the answer went out some other way: it is not
  // timed.
  if (new_state == DIRREQ_IS_FOR_NETWORK_STATUS || unsigned(new_state) != ent.state + 1u)
    return;
  ent.state = unsigned(new_state);
  // The stage that ends a request depends on its type: a direct answer is done when its connection
  // is flushed, a tunneled one only when the channel's buffer is.
  if ((type == DIRREQ_DIRECT && new_state == DIRREQ_FLUSHING_DIR_CONN_FINISHED) ||
      (type == DIRREQ_TUNNELED && new_state == DIRREQ_CHANNEL_BUFFER_FLUSHED)) {
    now_tv(&ent.completion_time);
    ent.completed = 1;
  }
}

// Hands out texts the caller must free and returns -1, with neither output set, when no table is
// loaded.
int geoip_get_client_history(geoip_client_action_t action, char **country_str, char **ipver_str)
{
  if (!geoip_db_is_loaded(AF_INET) && !geoip_db_is_loaded(AF_INET6))
    return -1;
  // At least one slot, so that index 0 is always there for the fallback below.
  std::vector<uint64_t> counts(size_t(std::max(geoip_db_n_countries(), 1)));
  uint64_t total = 0, v4 = 0, v6 = 0;
  for (const auto &[key, ent] : client_history) {
    if (ent->action != unsigned(action))
      continue;
    int idx = geoip_db_country_by_addr(&ent->addr);
    if (idx < 0 || size_t(idx) >= counts.size())
      idx = 0;
    ++counts[size_t(idx)];
    ++total;
    if (zub_addr_family(&ent->addr) == AF_INET)
      ++v4;
    else if (zub_addr_family(&ent->addr) == AF_INET6)
      ++v6;
  }
  // Written before the test for an empty total, so the versions text exists even with no clients,
  // while the country text is then null.
  if (ipver_str)
    *ipver_str = zub_strdup(("v4=" + std::to_string(by8(v4)) + ",v6=" + std::to_string(by8(v6))).c_str());
  if (country_str)
    *country_str = nullptr;
  if (!total || !country_str)
    return 0;
  std::vector<std::pair<std::string, uint64_t>> records;
  for (size_t i = 0; i < counts.size(); ++i)
    if (counts[i])
      records.emplace_back(geoip_db_country_code(int(i)), by8(counts[i]));
  *country_str = zub_strdup(join_counts(std::move(records)).c_str());
  return 0;
}

char *geoip_get_request_history(void)
{
  // No country list gives null; a list without requests gives an empty text. Callers in this code
  // treat both alike through take.
  if (!geoip_db_n_countries())
    return nullptr;
  std::vector<std::pair<std::string, uint64_t>> records;
  for (int i = 0; i < geoip_db_n_countries(); ++i)
    if (const uint32_t n = geoip_db_n_v3_ns_requests(i))
      records.emplace_back(geoip_db_country_code(i), by8(n));
  return zub_strdup(join_counts(std::move(records)).c_str());
}

// Counts every entry in the table whatever its action. Clients without a transport appear as
// "<OR>", and the map puts the names in order.
char *geoip_get_transport_history(void)
{
  if (client_history.empty())
    return nullptr;
  log_debug(LD_GENERAL, "Starting iteration for transport history. %d clients.",
            int(client_history.size()));
  std::map<std::string, uint64_t> by_transport;
  int seen = 0;
  for (const auto &[key, ent] : client_history) {
    const char *name = ent->transport_name ? ent->transport_name : "<OR>";
    ++by_transport[name];
    ++seen;
    log_debug(LD_GENERAL, "Client from '%s' with transport '%s'. I've now seen %d clients.",
              safe_str_client(fmt_addr(&ent->addr)), name, seen);
  }
  std::string out;
  for (const auto &[name, n] : by_transport) {
    log_debug(LD_GENERAL, "We got %" PRIu64 " clients with transport '%s'.", n, name.c_str());
    out += (out.empty() ? "" : ",") + name + "=" + std::to_string(round_uint64_to_next_multiple_of(n, 8));
  }
  log_debug(LD_GENERAL, "Final bridge-ip-transports string: '%s'", out.c_str());
  return zub_strdup(out.c_str());
}

// Empties the map of the given type as it counts, running requests included, so a second call
// reports zeros and later state changes of those requests find nothing.
char *geoip_get_dirreq_history(dirreq_type_t type)
{
  struct timeval now;
  now_tv(&now);
  std::vector<dirreq_map_entry_t> done;
  uint64_t timeouts = 0, running = 0;
  for (auto it = dirreq_map.begin(); it != dirreq_map.end();) {
    if (it->second.type != unsigned(type)) {
      ++it;
      continue;
    }
    // An unfinished request is a timeout only after more than 600 whole seconds; at 600.9 it still
    // counts as running.
    if (it->second.completed)
      done.push_back(it->second);
    else if (msec_between(it->second.request_time, now) / 1000 > 600)
      ++timeouts;
    else
      ++running;
    it = dirreq_map.erase(it);
  }
  const uint32_t complete = by4(done.size());
  std::string out = "complete=" + std::to_string(complete) + ",timeout=" +
                    std::to_string(by4(timeouts)) + ",running=" + std::to_string(by4(running));
  // Tests the rounded count, so 13 finished requests are enough for 16. The positions below need
  // at least 10 values: with fewer, n / 10 - 1 would wrap around to a huge index.
  if (complete >= 16) {
    std::vector<uint32_t> rates;
    for (const dirreq_map_entry_t &e : done) {
      int64_t ms = msec_between(e.request_time, e.completion_time);
      // Answers that took less than a millisecond, or that a clock set back makes negative, count
      // as one millisecond, so the division below is defined.
      if (ms <= 0)
        ms = 1;
      // In 64 bits: a large answer sent fast would wrap a 32-bit rate.
      const uint64_t rate = 1000 * uint64_t(e.response_size) / uint64_t(ms);
      // Bytes per second: 50000 bytes in 2000 ms give 25000.
      rates.push_back(uint32_t(std::min<uint64_t>(rate, UINT32_MAX)));
    }
    std::sort(rates.begin(), rates.end());
    const size_t n = rates.size();
    // Positions in the sorted rates, each the last value of its share: with 20 rates the first
    // decile is at 1, the first quartile at 4, the median at 9 and the maximum at 19. The order
    // must match the names below.
    const size_t pos[] = {0,           n / 10 - 1,      2 * n / 10 - 1, n / 4 - 1,      3 * n / 10 - 1,
                          4 * n / 10 - 1, 5 * n / 10 - 1, 6 * n / 10 - 1, 7 * n / 10 - 1, 3 * n / 4 - 1,
                          8 * n / 10 - 1, 9 * n / 10 - 1, n - 1};
    const char *names[] = {"min", "d1", "d2", "q1", "d3", "d4", "md",
                           "d6",  "d7", "q3", "d8", "d9", "max"};
    for (size_t i = 0; i < 13; ++i)
      out += std::string(",") + names[i] + "=" + std::to_string(rates[pos[i]]);
  }
  return zub_strdup(out.c_str());
}

void geoip_dirreq_stats_init(time_t now)
{
  start_of_dirreq_stats_interval = now;
}

void geoip_dirreq_stats_term(void)
{
  geoip_reset_dirreq_stats(0);
}

// Not a plain read: it takes the requests of both types out of their map, so a text that is thrown
// away loses their timings. Null means the statistic is not running.
char *geoip_format_dirreq_stats(time_t now)
{
  if (!start_of_dirreq_stats_interval)
    return nullptr;
  zub_require(now >= start_of_dirreq_stats_interval);
  std::string ips;
  client_texts(GEOIP_CLIENT_NETWORKSTATUS, &ips, nullptr);
  const std::string reqs = take(geoip_get_request_history());
  uint32_t resp[GEOIP_REJECT_BUSY + 1];
  for (size_t i = 0; i <= GEOIP_REJECT_BUSY; ++i)
    resp[i] = by8(ns_v3_responses[i]);
  const std::string direct = take(geoip_get_dirreq_history(DIRREQ_DIRECT));
  const std::string tunneled = take(geoip_get_dirreq_history(DIRREQ_TUNNELED));
  char *text = nullptr;
  zub_asprintf(&text,
               "dirreq-stats-end %s (%d s)\ndirreq-v3-ips %s\ndirreq-v3-reqs %s\n"
               "dirreq-v3-resp ok=%u,not-enough-sigs=%u,unavailable=%u,not-found=%u,"
               "not-modified=%u,busy=%u\ndirreq-v3-direct-dl %s\ndirreq-v3-tunneled-dl %s\n",
               iso(now).c_str(), int(now - start_of_dirreq_stats_interval), ips.c_str(),
               reqs.c_str(), resp[0], resp[1], resp[2], resp[3], resp[4], resp[5],
               direct.c_str(), tunneled.c_str());
  return text;
}

// Returns the time of the next attempt, or 0 when the statistic is off. Nothing is written until a
// full day has passed since the start.
time_t geoip_dirreq_stats_write(time_t now)
{
  if (!start_of_dirreq_stats_interval)
    return 0;
  if (start_of_dirreq_stats_interval + kInterval > now)
    return start_of_dirreq_stats_interval + kInterval;
  geoip_remove_old_clients(start_of_dirreq_stats_interval);
  // Formatting takes the finished requests out of their map: with nowhere
  // to write them they stay for the next try.
  if (!stats_dir_usable())
    return start_of_dirreq_stats_interval + kInterval;
  if (char *text = geoip_format_dirreq_stats(now)) {
    write_stats_file("dirreq-stats", text, "dirreq statistics");
    // Without this reset the next interval would count the same clients and responses again. It
    // also moves the start, and with it the time returned below.
    geoip_reset_dirreq_stats(now);
    zub_free(text);
  }
  return start_of_dirreq_stats_interval + kInterval;
}

void geoip_entry_stats_init(time_t now)
{
  start_of_entry_stats_interval = now;
}

void geoip_entry_stats_term(void)
{
  forget_connects(&start_of_entry_stats_interval);
}

char *geoip_format_entry_stats(time_t now)
{
  if (!start_of_entry_stats_interval)
    return nullptr;
  // Stops the program if the clock stands before the start, since the length printed below is
  // unsigned.
  zub_require(now >= start_of_entry_stats_interval);
  std::string ips;
  client_texts(GEOIP_CLIENT_CONNECT, &ips, nullptr);
  char *text = nullptr;
  zub_asprintf(&text, "entry-stats-end %s (%u s)\nentry-ips %s\n", iso(now).c_str(),
               unsigned(now - start_of_entry_stats_interval), ips.c_str());
  return text;
}

time_t geoip_entry_stats_write(time_t now)
{
  if (!start_of_entry_stats_interval)
    return 0;
  if (start_of_entry_stats_interval + kInterval > now)
    return start_of_entry_stats_interval + kInterval;
  geoip_remove_old_clients(start_of_entry_stats_interval);
  char *text = geoip_format_entry_stats(now);
  // Formatting leaves the client table untouched here, so the directory can be checked afterwards.
  // If it is unusable the text is dropped and the clients and start stay as they are for another
  // try.
  if (text && stats_dir_usable()) {
    write_stats_file("entry-stats", text, "entry statistics");
    // Also ends the defences' record of these clients, as remove_entry reports each one.
    client_history_clear(GEOIP_CLIENT_CONNECT);
    start_of_entry_stats_interval = now;
  }
  zub_free(text);
  return start_of_entry_stats_interval + kInterval;
}

void geoip_bridge_stats_init(time_t now)
{
  start_of_bridge_stats_interval = now;
}

void geoip_bridge_stats_term(void)
{
  forget_connects(&start_of_bridge_stats_interval);
}

char *geoip_format_bridge_stats(time_t now)
{
  // A clock before the start gives null here, where the entry and directory statistics insist on
  // the order.
  if (!start_of_bridge_stats_interval || now < start_of_bridge_stats_interval)
    return nullptr;
  std::string ips, versions;
  client_texts(GEOIP_CLIENT_CONNECT, &ips, &versions);
  const std::string transports = take(geoip_get_transport_history());
  char *text = nullptr;
  zub_asprintf(&text,
               "bridge-stats-end %s (%ld s)\nbridge-ips %s\nbridge-ip-versions %s\n"
               "bridge-ip-transports %s\n",
               iso(now).c_str(), long(now - start_of_bridge_stats_interval), ips.c_str(),
               versions.c_str(), transports.c_str());
  return text;
}

namespace {

// The short form for a controller, without the transports. The caller frees the text.
char *format_bridge_stats_controller(void)
{
  std::string ips, versions;
  client_texts(GEOIP_CLIENT_CONNECT, &ips, &versions);
  char *text = nullptr;
  zub_asprintf(&text, "TimeStarted=\"%s\" CountrySummary=%s IPVersions=%s",
               iso(start_of_bridge_stats_interval).c_str(), ips.c_str(), versions.c_str());
  return text;
}

// Whether the text has a line that is `keyword` alone or starts with it
// and a space.
bool has_line(const char *contents, const char *keyword)
{
  const size_t len = strlen(keyword);
  // Moves from one line start to the next, so a keyword in the middle of a line does not match.
  // The character after it is checked as well, so a longer word with the same beginning does not
  // count.
  for (const char *p = contents; p; p = strchr(p, '\n') ? strchr(p, '\n') + 1 : nullptr) {
    if (!strncmp(p, keyword, len) && (p[len] == ' ' || p[len] == '\n' || p[len] == '\0'))
      return true;
  }
  return false;
}

}  // namespace

time_t geoip_bridge_stats_write(time_t now)
{
  if (start_of_bridge_stats_interval + kInterval > now)
    return start_of_bridge_stats_interval + kInterval;
  // Drops clients not seen since the interval began. Those seen in it stay after the write, unlike
  // with the entry statistics, and go at the next write unless they return.
  geoip_remove_old_clients(start_of_bridge_stats_interval);
  if (char *text = geoip_format_bridge_stats(now)) {
    // The cache owns its text, so the old one is freed before the new one takes its place.
    // Pointers handed out earlier by geoip_get_bridge_stats_extrainfo end here.
    zub_free(bridge_stats_extrainfo);
    bridge_stats_extrainfo = text;
    start_of_bridge_stats_interval = now;
  }
  // Publishing needs the directory but the cached text does not, so the statistics remain
  // available in memory when they cannot be written.
  if (bridge_stats_extrainfo && stats_dir_usable()) {
    write_stats_file("bridge-stats", bridge_stats_extrainfo, "bridge statistics");
    char *summary = format_bridge_stats_controller();
    hooks.control_event_clients_seen.get_or([](const char *) { return 0; })(summary);
    zub_free(summary);
  }
  return start_of_bridge_stats_interval + kInterval;
}

// Decides whether a stored text may still be published: it must end close to now, cover nearly a
// day and contain the lines for countries and transports.
bool geoip_bridge_stats_acceptable(const char *contents, time_t now)
{
  constexpr const char *kEnd = "bridge-stats-end ";
  const char *end = find_str_at_start_of_line(contents, kEnd);
  if (!end)
    return false;
  const char *rest = end + strlen(kEnd);
  // Ensures that a complete timestamp and some text after it are present, so the copy below stays
  // within the string.
  if (strlen(rest) <= 24)
    return false;
  char when[ISO_TIME_LEN + 1];
  memcpy(when, rest, ISO_TIME_LEN);
  when[ISO_TIME_LEN] = '\0';
  time_t stats_end;
  if (parse_iso_time(when, &stats_end) < 0)
    return false;
  // Accepts an end up to 90000 seconds, or 25 hours, back and at most one hour ahead, which allows
  // for a clock that is slightly off.
  if (stats_end < now - 90000 || stats_end > now + 3600)
    return false;
  if (strncmp(rest + ISO_TIME_LEN, " (", 2))
    return false;
  char *after = nullptr;
  const long seconds = strtol(rest + ISO_TIME_LEN + 2, &after, 10);
  // At least 82800 seconds, or 23 hours, are required. An unchanged end pointer means that no
  // number followed the bracket.
  if (after == rest + ISO_TIME_LEN + 2 || seconds <= 82799)
    return false;
  return has_line(contents, "bridge-ips") && has_line(contents, "bridge-ip-transports");
}

// Answers from memory first and reads the file only when nothing is cached, as after a restart.
// The text remains owned here, so callers must not free it.
const char *geoip_get_bridge_stats_extrainfo(time_t now)
{
  if (bridge_stats_extrainfo)
    return bridge_stats_extrainfo;
  const or_options_t *options = get_options();
  if (!options->DataDirectory)
    return nullptr;
  char *fname = options_get_datadir_fname2_suffix(options, "stats", "bridge-stats", nullptr);
  char *contents = read_file_to_str(fname, RFTS_QUIET_MISSING, nullptr);
  zub_free(fname);
  if (contents && geoip_bridge_stats_acceptable(contents, now)) {
    // The cache takes over the buffer, which is why only the rejected path frees it.
    bridge_stats_extrainfo = contents;
    return bridge_stats_extrainfo;
  }
  zub_free(contents);
  return nullptr;
}

void geoip_bridge_stats_forget_text(void)
{
  zub_free(bridge_stats_extrainfo);
  bridge_stats_extrainfo = nullptr;
}

char *geoip_get_bridge_stats_controller(time_t)
{
  if (!start_of_bridge_stats_interval)
    return nullptr;
  return format_bridge_stats_controller();
}

char *format_client_stats_heartbeat(time_t now)
{
  if (!start_of_bridge_stats_interval)
    return nullptr;
  // The last 6 hours in minutes, the unit the entries use.
  const time_t cutoff = (now - 21600) / 60;
  int n = 0;
  for (const auto &[key, ent] : client_history)
    if (ent->action == GEOIP_CLIENT_CONNECT && time_t(ent->last_seen_in_minutes) >= cutoff)
      ++n;
  char *line = nullptr;
  zub_asprintf(&line, "Heartbeat: In the last %d hours, I have seen %d unique clients.", 6, n);
  return line;
}
size_t geoip_client_cache_total_allocation(void)
{
  return geoip_client_history_cache_size;
}

// Oldest first, by passes of a shrinking age limit, so that recent clients
// keep their defence counters as long as possible.
size_t geoip_client_cache_handle_oom(time_t now, size_t min_remove_bytes)
{
  zub_require(min_remove_bytes != 0);
  size_t freed = 0;
  // Starts with clients unseen for a day and lowers the limit by 750 seconds per pass. The 96th
  // and last pass uses 15150 seconds, so clients seen within the last four hours are kept even if
  // less than the requested amount was freed.
  for (time_t limit = 86400; limit > 14400 && freed < min_remove_bytes; limit -= 750) {
    const time_t cutoff = (now - limit) / 60;
    for (auto it = client_history.begin(); it != client_history.end();) {
      if (time_t(it->second->last_seen_in_minutes) < cutoff) {
        // Measured before the removal, which destroys the entry. The target is tested only between
        // passes, so a pass always finishes and may free more than was asked for.
        freed += entry_size(it->second.get());
        it = remove_entry(it);
      } else {
        ++it;
      }
    }
  }
  return freed;
}

void geoip_free_all(void)
{
  // Entries go one by one through remove_entry rather than by clearing the map, so the defences
  // are told about each before it disappears.
  for (auto it = client_history.begin(); it != client_history.end();)
    it = remove_entry(it);
  geoip_client_history_cache_size = 0;
  dirreq_map.clear();
  geoip_bridge_stats_forget_text();
  geoip_db_free_all();
}
