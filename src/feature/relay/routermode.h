#pragma once
// The roles this process plays, as nearly every subsystem asks before it
// acts: tests on an option set (the current one or a candidate), and on the
// state of the network switches. What the option record does not hold (the
// ports in force, hibernation, the consensus) is asked of its owners
// through the hooks below. Main thread only.

#include <cstdint>

#include "lib/log/hook.h"

struct or_options_t;

struct routermode_hooks_t {
  // 1 when one of the ports in force is a SOCKS, transparent, NATD or DNS
  // listener (an HTTP CONNECT tunnel port does not count).
  zub_hook<int()> client_proxy_port_configured;
  // 1 in every hibernation state but awake; 1 only when dormant.
  zub_hook<int()> we_are_hibernating;
  zub_hook<int()> we_are_fully_hibernating;
  // A parameter of the latest consensus within [min, max], or the default
  // without one.
  zub_hook<int32_t(const char *name, int32_t default_val, int32_t min_val, int32_t max_val)>
      consensus_param;
};
routermode_hooks_t *routermode_hooks(void);
void routermode_hooks_reset(void);

// 1 when the process relays: an ORPort is configured and ClientOnly is off.
int server_mode(const or_options_t *options);
// 1 in server mode when the relay is not a bridge.
int public_server_mode(const or_options_t *options);
// 1 when the last publication decision found our descriptor publishable.
int advertised_server_mode(void);
// Records that decision; for the descriptor publisher alone.
void set_server_advertised(int s);
// 1 when the process answers directory requests: DirCache is on, and a
// DirPort is configured or a relay has the bandwidth for it (51200 bytes
// per second, of RelayBandwidthRate too when that is set).
int dir_server_mode(const or_options_t *options);
// 1 when BandwidthRate (and RelayBandwidthRate, when set) reach the 51200
// bytes per second a directory server needs.
int router_has_bandwidth_to_be_dirserver(const or_options_t *options);
// 1 when a client proxy port is in force (see the hook above); the option
// set is not consulted.
int proxy_mode(const or_options_t *options);
// 1 when DisableNetwork is on or the relay hibernates in any form
// (including before its first hibernation check).
int net_is_disabled(void);
// 1 when DisableNetwork is on or the relay is dormant.
int net_is_completely_disabled(void);
// 1 when exit requests from relays we do not know are refused:
// RefuseUnknownExits, or for "auto" the consensus's "refuseunknownexits".
int should_refuse_unknown_exits(const or_options_t *options);
// 1 when a bridge records its clients' countries.
int should_record_bridge_info(const or_options_t *options);
