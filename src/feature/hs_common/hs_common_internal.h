#pragma once
// The derivations with the period length and the live consensus given,
// and the one builder of their hash inputs; for the module and its tests.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "feature/hs_common/hs_common.h"
#include "lib/crypt_ops/crypto_digest.h"

// One hash input, in order: fixed texts (without NUL), keys and numbers in
// the INT_8 form (64-bit big-endian). Nothing is kept but the running
// digest, which is wiped when the input goes.
class hs_hash_input_t {
 public:
  hs_hash_input_t() : d_(crypto_digest256_new(DIGEST_SHA3_256)) {}
  ~hs_hash_input_t() { crypto_digest_free(d_); }
  hs_hash_input_t(const hs_hash_input_t &) = delete;
  hs_hash_input_t &operator=(const hs_hash_input_t &) = delete;

  hs_hash_input_t &bytes(const void *p, size_t n)
  {
    crypto_digest_add_bytes(d_, static_cast<const char *>(p), n);
    return *this;
  }
  hs_hash_input_t &text(const char *s) { return bytes(s, strlen(s)); }
  hs_hash_input_t &int8(uint64_t v);
  // SHA3-256 of everything added.
  void digest(uint8_t out[DIGEST256_LEN])
  {
    crypto_digest_get_digest(d_, reinterpret_cast<char *>(out), DIGEST256_LEN);
  }

 private:
  crypto_digest_t *d_;
};

// The forms of the public calls with `live` as the live consensus (null:
// none).
uint64_t get_time_period_length_internal(const networkstatus_t *live);
uint64_t hs_get_time_period_num_internal(time_t now, const networkstatus_t *live);
time_t hs_get_start_time_of_next_time_period_internal(time_t now, const networkstatus_t *live);
int hs_in_period_between_tp_and_srv_internal(const networkstatus_t *consensus,
                                             const networkstatus_t *live);

// With the period length (minutes) given.
void get_disaster_srv(uint64_t time_period_num, uint64_t period_length, uint8_t *srv_out);
void build_hsdir_index(const ed25519_public_key_t *identity_pk, const uint8_t *srv,
                       uint64_t period_num, uint64_t period_length, uint8_t *hsdir_index_out);
void build_hs_index(uint64_t replica, const ed25519_public_key_t *blinded_pk, uint64_t period_num,
                    uint64_t period_length, uint8_t *hs_index_out);
void build_blinded_key_param(const ed25519_public_key_t *pubkey, const uint8_t *secret,
                             size_t secret_len, uint64_t period_num, uint64_t period_length,
                             uint8_t *param_out);
void build_hs_checksum(const ed25519_public_key_t *key, uint8_t version, uint8_t *checksum_out);
