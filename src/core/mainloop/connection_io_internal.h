#pragma once
// Seams of reading and writing for tests; the interface-address lookup and
// the address-change reaction of the client's address-change check are
// connection_hooks().

struct connection_t;

// Replaces the flushed-some dispatch used by the write path (null restores
// it), so that a test can make a handler fail.
void set_flushed_some_fn_for_test(int (*fn)(connection_t *conn));

// Frees the outgoing local addresses and the remembered interface
// addresses; part of connection_free_all().
void connection_io_free_all(void);
