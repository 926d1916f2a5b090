#pragma once
// Inside the client statistics, for tests and the fuzz target.

#include <sys/time.h>

#include <ctime>

#include "feature/stats/geoip_stats.h"

// The clock that times directory requests (the wall clock unless set;
// null puts it back).
void geoip_stats_set_clock(void (*gettimeofday_fn)(struct timeval *tv));

// The per-country counts of the clients of `action`, each rounded up to a
// multiple of 8: *country_str (null when there is none) and *ipver_str
// ("v4=N,v6=N"), either pointer may be null. -1 without GeoIP tables.
int geoip_get_client_history(geoip_client_action_t action, char **country_str,
                             char **ipver_str);
// "cc=N,..." of the consensus requests by country; null without a country
// list.
char *geoip_get_request_history(void);
// "name=N,..." of the clients by transport; null without clients.
char *geoip_get_transport_history(void);
// "complete=N,timeout=N,running=N[,min=...,max=N]" of the requests of
// `type`, which leave the map.
char *geoip_get_dirreq_history(dirreq_type_t type);
// Whether `contents` of a "bridge-stats" file describe a full day ending
// near `now` and name its clients.
bool geoip_bridge_stats_acceptable(const char *contents, time_t now);
// Drops the stored bridge text (as a restart would).
void geoip_bridge_stats_forget_text(void);
