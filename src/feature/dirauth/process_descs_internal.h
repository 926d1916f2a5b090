#pragma once
// Inside the approved-routers list, for tests.

// Whether the list names the identity (20 bytes), with or without bits.
int dirserv_fingerprint_is_listed(const char *id_digest);
// The number of identities the list names.
int dirserv_fingerprint_list_size(void);
