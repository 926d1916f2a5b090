#pragma once
// Port lines: the configured listeners and advertised ports.

#include "app/config/port_line.h"
#include "core/or/port_cfg_st.h"

struct config_line_t;
struct or_options_t;
struct smartlist_t;

#define PORT_FLAG_NO_STREAM_OPTIONS 0x01
#define PORT_FLAG_WARN_NONLOCAL 0x02
#define PORT_FLAG_SERVER_OPTIONS 0x08
#define PORT_FLAG_FORBID_NONLOCAL 0x10
#define PORT_FLAG_TRAFFIC_OPTIONS 0x20
#define PORT_FLAG_UNIX_SOCKET_ONLY 0x40
#define PORT_FLAG_GROUP_WRITABLE_DEFAULT 0x80

// A zeroed record with room for a path of namelen characters, with the
// traffic kinds and IPv6 virtual-address preference on.
port_cfg_t *port_cfg_new(size_t namelen);
void port_cfg_free_(port_cfg_t *port);
#define port_cfg_free(p) FREE_AND_NULL(port_cfg_free_, (p))

// Appends one record per line to out (null: check only). Returns 0 or -1.
int parse_port_config(smartlist_t *out, const config_line_t *ports, const char *portname,
                      int listener_type, const char *defaultaddr, int defaultport, unsigned flags);
// Every port option of options; in storing mode the result becomes the
// configured ports. Returns 0, or -1 with *msg a new string.
int parse_ports(or_options_t *options, int validate_only, char **msg, int *n_ports_out,
                int *world_writable_control_socket);

smartlist_t *get_configured_ports(void);
// 1 when a port in force is a SOCKS, transparent, NATD or DNS listener.
int ports_client_proxy_configured(void);
char *get_first_listener_addrport_string(int listener_type);
int get_first_advertised_port_by_type_af(int listener_type, int address_family);
const zub_addr_t *get_first_advertised_addr_by_type_af(int listener_type, int address_family);
int port_exists_by_type_addr_port(int listener_type, const zub_addr_t *addr, int port,
                                  int check_wildcard);
int port_exists_by_type_addr32h_port(int listener_type, uint32_t addr_ipv4h, int port,
                                     int check_wildcard);
smartlist_t *get_list_of_ports_to_forward(void);
int validate_ports_csv(smartlist_t *sl, const char *name, char **msg);
// -1 until the first successful parse_ports, then whether a listening OR or
// directory port is below 1024.
int ports_have_low_ports(void);
void ports_free_all(void);
