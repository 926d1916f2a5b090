#pragma once
// Reading and writing as tests reach them; the seams (the flushed-some
// dispatch of the write path, the interface-address lookup and the
// address-change reaction of the client's address-change check) are
// connection_hooks().

struct connection_t;

// Frees the outgoing local addresses and the remembered interface
// addresses; part of connection_free_all().
void connection_io_free_all(void);
