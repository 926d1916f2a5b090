#pragma once
// How this process takes part in directory traffic, decided from the
// options and the relay's own state at the moment of asking. Main thread.

#include <cstdint>
#include <ctime>

#include "lib/log/hook.h"

struct or_options_t;

// What the predicates ask of the relay and the statistics above them.
struct dirclient_modes_hooks_t {
  // The IPv4 address to publish from what is already known, without a
  // lookup: 0 and the address, or -1 when none is known.
  zub_hook<int(const or_options_t *options, uint32_t *addr_out)> router_pick_published_address;
  // 1 when our descriptor's exit policy rejects everything, -1 without a
  // descriptor, else 0.
  zub_hook<int()> router_my_exit_policy_is_reject_star;
  // Whether our current descriptor offers tunnelled directory requests:
  // 1 or 0, or -1 without a descriptor.
  zub_hook<int()> router_my_descriptor_supports_tunnelled_dir_requests;
  // 1 when circuit building has gone dormant at `now`.
  zub_hook<int(time_t now)> rep_hist_circbuilding_dormant;
};
dirclient_modes_hooks_t *dirclient_modes_hooks(void);
void dirclient_modes_hooks_reset(void);

// Directory requests must be tunnelled over OR connections: true unless
// this process is a public relay.
int directory_must_use_begindir(const or_options_t *options);
// A client that neither caches directory information nor fetches useless
// descriptors, whose circuit building has gone dormant.
int directory_too_idle_to_fetch_descriptors(const or_options_t *options, time_t now);
// Whether this process caches directory documents for others: a bridge
// relay, a directory server, or an advertised relay that exits somewhere
// and refuses unknown relays.
int directory_caches_dir_info(const or_options_t *options);
// Whether it caches certificates of unknown authorities.
int directory_caches_unknown_auth_certs(const or_options_t *options);
// Whether it fetches directory documents early (exactly when it fetches
// from the authorities), or late (with UseBridges).
int directory_fetches_dir_info_early(const or_options_t *options);
int directory_fetches_dir_info_later(const or_options_t *options);
// Whether it fetches straight from the authorities: asked for, a relay that
// does not know its own address, or a published cache.
int directory_fetches_from_authorities(const or_options_t *options);
// Whether this relay answers directory requests tunnelled over its
// circuits (BEGIN_DIR): a bridge relay or a directory server.
int directory_permits_begindir_requests(const or_options_t *options);
