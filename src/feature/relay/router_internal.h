#pragma once
// Inside the relay key module: the slots its start-up code fills, and seams
// that install keys directly, for tests.

#include <cstdint>
#include <ctime>

struct authority_cert_t;
struct crypto_pk_t;
struct curve25519_keypair_t;
struct routerinfo_t;

// Copies the 20-byte identity digest; an all-zero digest means none.
void router_set_my_id_digest(const uint8_t *digest);
// Takes ownership of both keys (either may be null) and frees the old ones,
// under the key lock.
void router_set_onion_keys(crypto_pk_t *current, crypto_pk_t *last);
// Copies both pairs; null stands for a pair that does not exist.
void router_set_curve25519_onion_keys(const curve25519_keypair_t *current,
                                      const curve25519_keypair_t *last);
// Makes `ri` (kept, not owned) our descriptor as it stands, whatever the
// options, in place of the one built here; null goes back to building.
void router_set_my_routerinfo(const routerinfo_t *ri);

// Under the key lock: makes `key` (taken) the current TAP onion key and
// returns 1, or frees it and returns 0 when it equals the current one.
int router_replace_onion_key(crypto_pk_t *key);
int router_have_last_onion_key(void);
// Takes ownership, freeing the previous one.
void router_set_last_onion_key(crypto_pk_t *key);
void router_set_onion_key_set_at(time_t when);
// The current (last 0) or previous ntor pair, for loading; main thread.
curve25519_keypair_t *router_curve25519_onion_key_mutable(int last);
// Where an authority's signing key and certificate are held.
crypto_pk_t **router_authority_key_slot(int legacy);
authority_cert_t **router_authority_cert_slot(int legacy);

// A configured port, or for one chosen at bind time ("auto") the port the
// open listener of that type and family bound; 0 until one is open.
#include <sys/socket.h>
int router_bound_port(int configured_port, int listener_type, sa_family_t family);
// A configured port of this value is picked by the listener when it binds.
constexpr int AUTO_PORT = 0xc4005e;

// The writers' and self-tests' state back to their start-up values.
void router_write_reset_for_test(void);
void selftest_reset_for_test(void);

struct or_options_t;
// The lifetime of the next TLS certificates, in seconds.
int router_choose_tls_lifetime(const or_options_t *options);

// The start-up code's own state (the greeting, the expiry warnings) back
// to its initial values.
void router_init_free_all(void);
