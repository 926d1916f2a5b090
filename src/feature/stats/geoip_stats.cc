// The client-address table: one entry per client address, transport and
// action, kept for the denial-of-service defences and the client
// statistics. Directory-request measurements are not kept yet.
#include "feature/stats/geoip_stats.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/stats/geoip_db.h"
#include "feature/relay/routermode.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

geoip_stats_hooks_t hooks;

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
    uint64_t h = zub_addr_hash(k.addr);
    if (k.transport_name)
      h += std::hash<std::string_view>{}(k.transport_name);
    return size_t(h) ^ k.action;
  }
};
struct KeyEq {
  bool operator()(const Key &a, const Key &b) const
  {
    const bool same_transport =
        (!a.transport_name && !b.transport_name) ||
        (a.transport_name && b.transport_name && !strcmp(a.transport_name, b.transport_name));
    return same_transport && a.action == b.action &&
           zub_addr_compare(a.addr, b.addr, CMP_EXACT) == 0;
  }
};

std::unordered_map<Key, EntryPtr, KeyHash, KeyEq> client_history;
size_t geoip_client_history_cache_size = 0;

size_t entry_size(const clientmap_entry_t *ent)
{
  return sizeof(*ent) + (ent->transport_name ? strlen(ent->transport_name) : 0);
}

void cache_size_add(size_t n)
{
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
  hooks.dos_geoip_entry_about_to_free(ent);
  cache_size_sub(entry_size(ent));
  return client_history.erase(it);
}

bool should_record(geoip_client_action_t action)
{
  const or_options_t *options = get_options();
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
    client_history.emplace(Key{&ent->addr, ent->transport_name, ent->action}, std::move(fresh));
  }
  const time_t minutes = now / 60;
  ent->last_seen_in_minutes = minutes > time_t((1u << 30) - 1) ? 0 : unsigned(minutes);
}

clientmap_entry_t *geoip_lookup_client(const zub_addr_t *addr, const char *transport_name,
                                       geoip_client_action_t action)
{
  zub_require(addr);
  auto it = client_history.find(Key{addr, transport_name, unsigned(action)});
  return it == client_history.end() ? nullptr : it->second.get();
}

void geoip_note_ns_response(geoip_ns_response_t response)
{
  zub_require(response >= GEOIP_SUCCESS && response <= GEOIP_REJECT_BUSY);
}

void geoip_start_dirreq(uint64_t, size_t, dirreq_type_t) {}

void geoip_change_dirreq_state(uint64_t, dirreq_type_t, dirreq_state_t) {}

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
  for (time_t limit = 86400; limit > 14400 && freed < min_remove_bytes; limit -= 750) {
    const time_t cutoff = (now - limit) / 60;
    for (auto it = client_history.begin(); it != client_history.end();) {
      if (time_t(it->second->last_seen_in_minutes) < cutoff) {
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
  for (auto it = client_history.begin(); it != client_history.end();)
    it = remove_entry(it);
  geoip_client_history_cache_size = 0;
  geoip_db_free_all();
}
