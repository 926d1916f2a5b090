#pragma once
// Streams: an exit stream toward a destination, and a client stream
// accepted on a proxy port, which extends it.

#include <cstdint>

#include "core/mainloop/connection.h"
#include "core/or/entry_port_cfg_st.h"

struct circuit_t;
struct crypt_path_t;
struct rend_data_t;
struct hs_ident_edge_conn_t;
struct socks_request_t;
struct smartlist_t;

struct edge_connection_t {
  connection_t base_;
  edge_connection_t *next_stream;
  int package_window;
  int deliver_window;
  circuit_t *on_circuit;  // not owned
  crypt_path_t *cpath_layer;  // not owned
  rend_data_t *rend_data;
  hs_ident_edge_conn_t *hs_ident;
  uint32_t address_ttl;
  uint32_t begincell_flags;
  uint16_t stream_id;
  uint16_t end_reason;
  uint32_t n_read;
  uint32_t n_written;
  unsigned is_dns_request : 1;
  unsigned is_reverse_dns_lookup : 1;
  unsigned edge_has_sent_end : 1;
  unsigned edge_blocked_on_circ : 1;
  uint64_t dirreq_id;
};

struct entry_connection_t {
  edge_connection_t edge_;
  char *chosen_exit_name;
  socks_request_t *socks_request;
  entry_port_cfg_t entry_cfg;  // copy of the listener's
  unsigned nym_epoch;
  char *original_dest_address;
  uint8_t num_socks_retries;
  buf_t *pending_optimistic_data;
  buf_t *sending_optimistic_data;
  void *dns_server_request;  // not owned
  uint16_t marked_pending_circ_line;
  const char *marked_pending_circ_file;
  unsigned num_circuits_launched : 4;
  // Circuits launched for this stream under the network view numbered
  // launch_view (router_dir_info_generation).
  unsigned launch_view;
  uint8_t num_launched_in_view;
  // Identity digests of the exits that refused this stream's destination
  // by their policy: none of them is asked again.
  smartlist_t *exits_refused;
  unsigned want_onehop : 1;
  unsigned use_begindir : 1;
  unsigned chosen_exit_optional : 1;
  unsigned chosen_exit_retries : 3;
  unsigned is_transparent_ap : 1;
  unsigned may_use_optimistic_data : 1;
};
