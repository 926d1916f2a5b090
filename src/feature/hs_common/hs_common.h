#pragma once
// Onion-service primitives every role shares: time periods and the
// shared random values of the directory ring, the ring positions of relays
// and services, onion addresses, blinded keys and subcredentials, and the
// service-directory check.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/log/hook.h"

struct ed25519_keypair_t;
struct ed25519_public_key_t;
struct networkstatus_t;
struct or_options_t;

// The current generation's version byte.
#define HS_VERSION_THREE 3
// An address decodes to key (32), checksum (2) and version (1).
#define HS_SERVICE_ADDR_CHECKSUM_LEN 2
#define HS_SERVICE_ADDR_LEN (32 + HS_SERVICE_ADDR_CHECKSUM_LEN + 1)
// Its base32 label: 56 characters, never with ".onion".
#define HS_SERVICE_ADDR_LEN_BASE32 56
#define HS_SUBCREDENTIAL_LEN DIGEST256_LEN

// Time-period length in minutes ("hsdir_interval").
#define HS_TIME_PERIOD_LENGTH_DEFAULT 1440
#define HS_TIME_PERIOD_LENGTH_MIN 30
#define HS_TIME_PERIOD_LENGTH_MAX (60 * 24 * 10)

// Directory-ring parameters of the consensus.
#define HS_DEFAULT_HSDIR_N_REPLICAS 2
#define HS_DEFAULT_HSDIR_SPREAD_STORE 4
#define HS_DEFAULT_HSDIR_SPREAD_FETCH 3

// ---- Time periods and the directory ring ----

// The time-period length in minutes, > 0.
uint64_t get_time_period_length(void);
// The period holding `now`; 0 means the network's time: the live
// consensus's valid-after, else the approximate clock.
uint64_t hs_get_time_period_num(time_t now);
uint64_t hs_get_next_time_period_num(time_t now);
uint64_t hs_get_previous_time_period_num(time_t now);
// When the period after the one holding `now` (0: network time) starts.
time_t hs_get_start_time_of_next_time_period(time_t now);
// 1 when `consensus` (null: the live one; 0 without) lies between the
// start of a new time period and the next shared random value.
int hs_in_period_between_tp_and_srv(const networkstatus_t *consensus, time_t now);
// New 32-byte values the caller frees with zub_free: the current
// (previous) shared random value of `ns` (null: the live consensus), or
// the disaster value of `time_period_num` when it has none.
[[nodiscard]] uint8_t *hs_get_current_srv(uint64_t time_period_num, const networkstatus_t *ns);
[[nodiscard]] uint8_t *hs_get_previous_srv(uint64_t time_period_num, const networkstatus_t *ns);
// A relay's 32-byte ring position for that value and period.
void hs_build_hsdir_index(const ed25519_public_key_t *identity_pk, const uint8_t *srv,
                          uint64_t period_num, uint8_t *hsdir_index_out);
// A service's 32-byte ring position for one replica (from 1) and period.
void hs_build_hs_index(uint64_t replica, const ed25519_public_key_t *blinded_pk,
                       uint64_t period_num, uint8_t *hs_index_out);
// Consensus parameters of the ring, read at each use.
int hs_get_hsdir_n_replicas(void);
int hs_get_hsdir_spread_fetch(void);
int hs_get_hsdir_spread_store(void);
// Seconds before the client asks the same directory for the same
// descriptor again.
time_t hs_hsdir_requery_period(const or_options_t *options);

// ---- Addresses, blinded keys and subcredentials ----

// Writes the 56-character address of `key` and a NUL into `addr_out`
// (HS_SERVICE_ADDR_LEN_BASE32 + 1 bytes).
void hs_build_address(const ed25519_public_key_t *key, uint8_t version, char *addr_out);
// Splits an address label into its key, 2-byte checksum and version byte,
// each only where asked. 0, or -1 with a warning.
[[nodiscard]] int hs_parse_address(const char *address, ed25519_public_key_t *key_out,
                                   char *checksum_out, uint8_t *version_out);
// 1 when `address` (the label alone, any letter case) is a current-
// generation onion address: its checksum, version 3 and a valid key; else
// 0 with a warning.
int hs_address_is_valid(const char *address);
// The key (pair) blinded for `time_period_num` under the current period
// length; `secret` may be null with secret_len 0.
void hs_build_blinded_pubkey(const ed25519_public_key_t *pubkey, const uint8_t *secret,
                             size_t secret_len, uint64_t time_period_num,
                             ed25519_public_key_t *blinded_pk_out);
void hs_build_blinded_keypair(const ed25519_keypair_t *kp, const uint8_t *secret,
                              size_t secret_len, uint64_t time_period_num,
                              ed25519_keypair_t *blinded_kp_out);
// The subcredential of an identity for one blinded key (one period).
void hs_get_subcredential(const ed25519_public_key_t *identity_pk,
                          const ed25519_public_key_t *blinded_pk,
                          uint8_t subcred_out[HS_SUBCREDENTIAL_LEN]);

// ---- Service files ----

// A new string: `directory`, "/", `filename`.
[[nodiscard]] char *hs_path_from_filename(const char *directory, const char *filename);
// Checks that a service directory belongs to `username` (null: the process
// user) and is closed to others (group may read with `dir_group_readable`).
// With `create` a missing one is made and a too open one repaired; without,
// both fail. 0 or -1.
[[nodiscard]] int hs_check_service_private_dir(const char *username, const char *path,
                                               unsigned int dir_group_readable,
                                               unsigned int create);

// ---- Operations both sides share ----

struct curve25519_public_key_t;
struct edge_connection_t;
struct extend_info_t;
typedef struct link_specifier_st link_specifier_t;
struct origin_circuit_t;
struct smartlist_t;

// What a circuit needs to reach the relay that the link specifiers
// (link_specifier_t) name, with its ntor onion key: a new record, or null
// without an IPv4 address and RSA identity, for a private address the
// circuits may not extend to, or, with `direct_conn` (a single-onion
// service's own connection), for an address the reachable-address rules
// refuse. Defined with the service code (hs_extend_info.cc), above the
// circuits.
[[nodiscard]] extend_info_t *hs_get_extend_info_from_lspecs(
    const smartlist_t *lspecs, const curve25519_public_key_t *onion_key, int direct_conn);
// A new copy of a link specifier, unrecognized bytes included; null when
// the record cannot be encoded.
[[nodiscard]] link_specifier_t *hs_link_specifier_dup(const link_specifier_t *src);
// Points a rendezvous stream at the local target of its port: one of the
// mappings (rend_service_port_config_t) of that virtual port, at random.
// 0, or -1 when no mapping has the stream's port.
int hs_set_conn_addr_port(const smartlist_t *ports, edge_connection_t *conn);
// 1 when a mapping's virtual port is one of LongLivedPorts, else 0.
int hs_service_requires_uptime_circ(const smartlist_t *ports);
// How often a service retries a rendezvous point ("hs_service_max_rdv_failures").
int hs_get_service_max_rend_failures(void);
// The stream count of a service's rendezvous circuit.
void hs_inc_rdv_stream_counter(origin_circuit_t *circ);
void hs_dec_rdv_stream_counter(origin_circuit_t *circ);

// ---- Non-anonymous (single-onion) mode ----

// The onion-service code's questions: HiddenServiceSingleHopMode, and
// HiddenServiceNonAnonymousMode (whose services also show when they
// started). Options with only one of the two set stop the process:
// validation refuses them.
int rend_service_allow_non_anonymous_connection(const or_options_t *options);
int rend_service_non_anonymous_mode_enabled(const or_options_t *options);
int rend_service_reveal_startup_time(const or_options_t *options);
// The same answers for the circuit, link and directory code.
int rend_allow_non_anonymous_connection(const or_options_t *options);
int rend_non_anonymous_mode_enabled(const or_options_t *options);
// Stops the process when a one-hop tunnel would carry what must stay
// anonymous: allowed only in single-hop mode.
void assert_circ_anonymity_ok(const origin_circuit_t *circ, const or_options_t *options);

// What the primitives ask of the network view.
struct hs_common_hooks_t {
  zub_hook<networkstatus_t *(time_t now)> networkstatus_get_live_consensus;
  zub_hook<networkstatus_t *()> networkstatus_get_latest_consensus;
  zub_hook<int32_t(const networkstatus_t *ns, const char *param_name, int32_t default_val,
                   int32_t min_val, int32_t max_val)>
      networkstatus_get_param;
};
hs_common_hooks_t *hs_common_hooks(void);
void hs_common_hooks_reset(void);
