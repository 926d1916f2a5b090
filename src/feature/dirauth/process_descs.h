#pragma once
// The authority's own judgement of a descriptor, as the node list asks for
// it. Until the authority's admission rules are built every descriptor gets
// the neutral status 0: valid, not a bad exit.

#include <cstdint>

struct crypto_pk_t;
struct node_t;
struct routerinfo_t;

// Status bits.
#define FP_INVALID 1  // not valid
#define FP_REJECT 2   // refused
#define FP_BADEXIT 4  // a bad exit

// The status bits of `ri`; *msg, when given, receives a static reason or
// null. Messages are logged at `severity`.
uint32_t dirserv_router_get_status(const routerinfo_t *ri, const char **msg, int severity);
// Sets the node's is_valid and is_bad_exit from the bits.
void dirserv_set_node_flags_from_authoritative_status(node_t *node, uint32_t authstatus);

// Reads the approved-routers file. 0, or -1 when it cannot be read; until
// approved routers are kept, there is nothing to read and it gives 0.
int dirserv_load_fingerprint_file(void);
// Approves our own relay by its identity key. 0, or -1 (logged) when its
// fingerprint cannot be computed.
int dirserv_add_own_fingerprint(crypto_pk_t *pk);
