#pragma once
// Seams of reading and writing for tests: the interface-address lookup and
// the address-change reaction of the client's address-change check.
#include <sys/socket.h>

struct connection_t;
struct zub_addr_t;

struct address_change_neighbours_t {
  int (*get_interface_address6)(int severity, sa_family_t family, zub_addr_t *addr);
  void (*ip_address_changed)(int at_interface);
};
address_change_neighbours_t *address_change_neighbours(void);
void reset_address_change_neighbours(void);

// Replaces the flushed-some dispatch used by the write path (null restores
// it), so that a test can make a handler fail.
void set_flushed_some_fn_for_test(int (*fn)(connection_t *conn));

// Frees the outgoing local addresses and the remembered interface
// addresses; part of connection_free_all().
void connection_io_free_all(void);
