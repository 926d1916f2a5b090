#pragma once
// The client-side stream settings of a configured port, copied into every
// stream accepted on it.

#include <cstdint>

struct entry_port_cfg_t {
  uint8_t isolation_flags;
  int session_group;
  unsigned ipv4_traffic : 1;
  unsigned ipv6_traffic : 1;
  unsigned prefer_ipv6 : 1;
  unsigned dns_request : 1;
  unsigned onion_traffic : 1;
  unsigned cache_ipv4_answers : 1;
  unsigned cache_ipv6_answers : 1;
  unsigned use_cached_ipv4_answers : 1;
  unsigned use_cached_ipv6_answers : 1;
  unsigned prefer_ipv6_virtaddr : 1;
  unsigned socks_prefer_no_auth : 1;
  unsigned socks_iso_keep_alive : 1;
  unsigned extended_socks5_codes : 1;
};
