#pragma once
// A previous-generation service's introductions: the points it keeps at
// relays and what it does with the INTRODUCE2 cells that reach them.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "feature/rend/rendcommon.h"
#include "lib/crypt_ops/crypto_dh.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/log/hook.h"

struct crypto_pk_t;
struct extend_info_t;

// The ESTABLISH_INTRO body registering `intro_key` at a point, bound to
// the circuit's 20-byte nonce: key length, DER key, SHA-1 of the nonce and
// "INTRODUCE", and the key's signature of the SHA-1 digest of those. Its
// length, or -1 when it cannot be made or does not fit.
ssize_t rend_service_encode_establish_intro_cell(char *cell_body_out, size_t cell_body_out_len,
                                                 crypto_pk_t *intro_key,
                                                 const char *rend_circ_nonce);

// ---- INTRODUCE cells as the service reads them ----

// One INTRODUCE1 or INTRODUCE2 body while it is read: the key digest in
// front, the sealed rest, and once opened and parsed what the client
// asks for. Freed (and wiped) with rend_service_free_intro.
struct rend_intro_cell_t {
  uint8_t type;  // 1 or 2, for messages
  uint8_t pk[DIGEST_LEN];
  uint8_t *ciphertext;
  size_t ciphertext_len;
  uint8_t *plaintext;
  size_t plaintext_len;
  unsigned parsed : 1;
  uint8_t version;  // of the plaintext, 0 to 3
  union {
    struct {
      char rp[42];  // nickname, or "$" and hex identity
    } v0_v1;
    struct {
      extend_info_t *extend_info;
    } v2;
    struct {
      uint8_t auth_type;
      uint16_t auth_len;
      uint8_t *auth_data;
      extend_info_t *extend_info;
    } v3;
  } u;
  uint8_t rc[REND_COOKIE_LEN];
  uint8_t dh[DH1024_KEY_LEN];
};

// Messages go to *err_msg_out when it is given (the caller frees them).

// The cell of `type` (1 or 2) from its body, or null: at least 230 bytes.
[[nodiscard]] rend_intro_cell_t *rend_service_begin_parse_intro(const uint8_t *request,
                                                                size_t request_len, uint8_t type,
                                                                char **err_msg_out);
// Opens the sealed part with `key`, which must be the one the cell names.
// 0, or -2 bad arguments, -3 nothing sealed, -4 another key, -5 shorter
// than one RSA block, -6 does not open, -7 the key has no digest.
int rend_service_decrypt_intro(rend_intro_cell_t *intro, crypto_pk_t *key, char **err_msg_out);
// Reads the opened part by its version. 0, or -2 no cell, -3 nothing
// opened, -4 the version's fields are bad, -5 too short, -6 too long.
int rend_service_parse_intro_plaintext(rend_intro_cell_t *intro, char **err_msg_out);
// What is only worth a remark (an unknown authorization type): 0, with a
// message perhaps; -1 for no cell.
int rend_service_validate_intro_late(const rend_intro_cell_t *intro, char **err_msg_out);
void rend_service_free_intro_(rend_intro_cell_t *intro);
#define rend_service_free_intro(i) FREE_AND_NULL(rend_service_free_intro_, (i))

// ---- Introduction points and rendezvous (see rendservice.h for the
// circuit entry points) ----

struct origin_circuit_t;
struct rend_intro_point_t;
struct rend_service_t;

// Seconds of one introduction-circuit launch window, and what a point may
// serve.
#define INTRO_CIRC_RETRY_PERIOD (60 * 5)
#define MAX_INTRO_POINT_CIRCUIT_RETRIES 2
#define INTRO_POINT_LIFETIME_MIN_SECONDS (18 * 60 * 60)
#define INTRO_POINT_LIFETIME_MAX_SECONDS (24 * 60 * 60)
#define INTRO_POINT_MIN_LIFETIME_INTRODUCTIONS 16384
#define INTRO_POINT_MAX_LIFETIME_INTRODUCTIONS 32768
// How long an INTRODUCE2's g^x counts as a replay, and how often that
// cache is scrubbed.
#define REND_REPLAY_TIME_INTERVAL (5 * 60)
// How long a rendezvous launched for an introduction may take.
#define REND_HS_CIRC_LIFETIME 30

// The circuit of `intro` for the service of that key digest: one already
// established before one still being set up; null when there is none.
origin_circuit_t *find_intro_circuit(const rend_intro_point_t *intro, const char *pk_digest);
// The point of an introduction circuit among its service's current points.
rend_intro_point_t *find_intro_point(origin_circuit_t *circ);
// Launches the circuit to `intro` for `service`: 0, or -1.
int rend_service_launch_establish_intro(rend_service_t *service, rend_intro_point_t *intro);
// The service's launches in the current window, at `min_severity` or at
// warning once they reached the limit, then every service's points; at
// most once per window.
void rend_log_intro_limit(const rend_service_t *service, int min_severity);

// Test seams; start-up leaves them unset.
struct rend_service_intro_hooks_t {
  zub_hook<origin_circuit_t *(uint8_t purpose, extend_info_t *extend_info, int flags)>
      circuit_launch_by_extend_info;
};
rend_service_intro_hooks_t *rend_service_intro_hooks(void);
void rend_service_intro_hooks_reset(void);
