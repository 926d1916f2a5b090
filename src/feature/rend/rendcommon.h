#pragma once
// Previous-generation onion services: the query record every circuit,
// stream and directory connection of such a service carries, the service
// and descriptor identifiers, the descriptor records and their text, and
// the client-authorization cookie text.
//
// The query record and its accessors are inline so that the layers below
// (circuits, connections, controller events) read it without a call up.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "feature/control/control_events.h"
#include "lib/log/hook.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

#define REND_SERVICE_ID_LEN_BASE32 16
#define REND_SERVICE_ADDRESS_LEN (16 + 1 + 5)
#define REND_SERVICE_ID_LEN 10
#define REND_COOKIE_LEN 20
#define REND_DESC_ID_V2_LEN_BASE32 32
#define REND_SECRET_ID_PART_LEN_BASE32 32
#define REND_DESC_COOKIE_LEN 16
#define REND_DESC_COOKIE_LEN_BASE64 22
#define REND_DESC_COOKIE_LEN_EXT_BASE64 24
#define REND_CLIENTNAME_MAX_LEN 16
#define REND_NUMBER_OF_NON_CONSECUTIVE_REPLICAS 2
#define REND_NUMBER_OF_CONSECUTIVE_REPLICAS 3
#define REND_TIME_PERIOD_V2_DESC_VALIDITY (24 * 60 * 60)
#define REND_INTRO_POINT_ID_LEN_BASE32 32
#define REND_DIGEST_LEN 20
// Introduction points a client accepts in one descriptor.
#define MAX_INTRO_POINTS 10
// Largest v2 descriptor text.
#define REND_DESC_MAX_SIZE (20 * 1024)
#define REND_LEGAL_CLIENTNAME_CHARACTERS \
  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-_"

struct crypto_pk_t;
struct extend_info_t;
struct origin_circuit_t;
struct replaycache_t;
struct smartlist_t;

// The identity of one conversation with a previous-generation service.
// Always the first member of its version's record.
struct rend_data_t {
  uint32_t version;
  // Identity digests (20 bytes each, owned) of the directories already
  // asked for this query.
  smartlist_t *hsdirs_fp;
  // The rendezvous cookie a client's circuit waits under (or a service's
  // circuit was asked for).
  uint8_t rend_cookie[REND_COOKIE_LEN];
  // Streams a service attached to its rendezvous circuit.
  int nr_streams;
};

struct rend_data_v2_t {
  rend_data_t base_;
  // Empty when the query names only a descriptor ID.
  char onion_address[REND_SERVICE_ID_LEN_BASE32 + 1];
  uint8_t descriptor_id[REND_NUMBER_OF_NON_CONSECUTIVE_REPLICAS][REND_DIGEST_LEN];
  uint8_t descriptor_cookie[REND_DESC_COOKIE_LEN];
  rend_auth_type_t auth_type;
  // The descriptor ID to fetch when there is no address; zero otherwise.
  uint8_t desc_id_fetch[REND_DIGEST_LEN];
  // Service side: digest of the service's RSA key.
  uint8_t rend_pk_digest[REND_DIGEST_LEN];
};

inline rend_data_v2_t *TO_REND_DATA_V2(rend_data_t *d)
{
  zub_require(d);
  zub_require(d->version == 2);
  return reinterpret_cast<rend_data_v2_t *>(d);
}
inline const rend_data_v2_t *TO_REND_DATA_V2(const rend_data_t *d)
{
  zub_require(d);
  zub_require(d->version == 2);
  return reinterpret_cast<const rend_data_v2_t *>(d);
}

inline const char *rend_data_get_address(const rend_data_t *rend_data)
{
  return TO_REND_DATA_V2(rend_data)->onion_address;
}
// The descriptor ID (20 bytes) of `replica` (0 or 1).
inline const char *rend_data_get_desc_id(const rend_data_t *rend_data, uint8_t replica,
                                         size_t *len_out)
{
  zub_require(replica < REND_NUMBER_OF_NON_CONSECUTIVE_REPLICAS);
  if (len_out)
    *len_out = REND_DIGEST_LEN;
  return reinterpret_cast<const char *>(TO_REND_DATA_V2(rend_data)->descriptor_id[replica]);
}
inline const uint8_t *rend_data_get_pk_digest(const rend_data_t *rend_data, size_t *len_out)
{
  if (len_out)
    *len_out = REND_DIGEST_LEN;
  return TO_REND_DATA_V2(rend_data)->rend_pk_digest;
}

// A client query for a service address, a descriptor ID (20 bytes), or
// both; `cookie` is 16 bytes or null. Null for an address that is not a
// service ID.
[[nodiscard]] rend_data_t *rend_data_client_create(const char *onion_address, const char *desc_id,
                                                   const char *cookie, rend_auth_type_t auth_type);
// A service's query; `pk_digest` (20 bytes) and `cookie` (20 bytes) may be
// null.
[[nodiscard]] rend_data_t *rend_data_service_create(const char *onion_address,
                                                    const char *pk_digest, const uint8_t *cookie,
                                                    rend_auth_type_t auth_type);
void rend_data_free_(rend_data_t *data);
#define rend_data_free(d) FREE_AND_NULL(rend_data_free_, (d))
// A deep copy, for a circuit, stream or connection launched for another.
[[nodiscard]] rend_data_t *rend_data_dup(const rend_data_t *data);

// 0 when the two onion addresses are equal (either case).
int rend_cmp_service_ids(const char *one, const char *two);
// 1 when the circuit's query names the service key whose 20-byte digest is
// given, else 0.
int rend_circuit_pk_digest_eq(const origin_circuit_t *ocirc, const uint8_t *digest);

// Whether `query` is a service ID: 16 lowercase base32 characters. Inline:
// the stream code below asks it of every address.
inline int rend_valid_v2_service_id(const char *query)
{
  return query && strlen(query) == REND_SERVICE_ID_LEN_BASE32 &&
         strspn(query, "abcdefghijklmnopqrstuvwxyz234567") == REND_SERVICE_ID_LEN_BASE32;
}
// Whether `query` is a descriptor ID: 32 lowercase base32 characters.
inline int rend_valid_descriptor_id(const char *query)
{
  return query && strlen(query) == REND_DESC_ID_V2_LEN_BASE32 &&
         strspn(query, "abcdefghijklmnopqrstuvwxyz234567") == REND_DESC_ID_V2_LEN_BASE32;
}
// Whether `client_name` is 1 to 16 characters of the client-name alphabet.
int rend_valid_client_name(const char *client_name);

// ---- Identifiers ----

// The 16-character service ID of `pk` into out (17 bytes). 0 or -1.
int rend_get_service_id(crypto_pk_t *pk, char *out);
// The daily period `now` falls in for a service whose permanent ID begins
// with `service_id_first_byte`, plus `deviation` periods.
uint32_t get_time_period(time_t now, uint8_t deviation, uint8_t service_id_first_byte);
// Seconds from `now` to the end of the current period plus `deviation`
// periods.
uint32_t get_seconds_valid(time_t now, uint8_t service_id_first_byte, uint8_t deviation);
// SHA-1(period, cookie when given, replica) into 20 bytes.
void get_secret_id_part_bytes(char *secret_id_part, uint32_t time_period,
                              const char *descriptor_cookie, uint8_t replica);
// SHA-1(permanent ID (10 bytes), secret ID part (20 bytes)) into 20 bytes.
void rend_get_descriptor_id_bytes(char *descriptor_id_out, const char *service_id,
                                  const char *secret_id_part);
// The descriptor ID of `service_id` (16 characters) for `now` and
// `replica` into 20 bytes. 0, or -1 with a warning.
int rend_compute_v2_desc_id(char *desc_id_out, const char *service_id_base32,
                            const char *descriptor_cookie, time_t now, uint8_t replica);
// The consensus entries (routerstatus_t, the consensus's) responsible for
// the 20-byte descriptor ID, appended to `responsible_dirs`: 0 when there
// is one at least, else -1.
int hid_serv_get_responsible_directories(smartlist_t *responsible_dirs, const char *id);

// ---- Client-authorization cookie text ----

// The 22-character text of a 16-byte cookie and its type; the caller
// frees it.
[[nodiscard]] char *rend_auth_encode_cookie(const uint8_t *cookie_in, rend_auth_type_t auth_type);
// Reads a 22- or 24-character cookie text into 16 bytes and, when asked,
// its type. 0, or -1 with a message (never holding the text) in *err_msg
// when asked for one (the caller frees it).
int rend_auth_decode_cookie(const char *cookie_in, uint8_t *cookie_out,
                            rend_auth_type_t *auth_type_out, char **err_msg_out);

// ---- Descriptors ----

struct rend_intro_point_t {
  extend_info_t *extend_info;
  crypto_pk_t *intro_key;
  unsigned int timed_out : 1;
  unsigned int unreachable_count : 3;
  unsigned int listed_in_last_desc : 1;
  unsigned int circuit_established : 1;
  replaycache_t *accepted_intro_rsa_parts;
  int accepted_introduce2_count;
  int max_introductions;
  time_t time_published;
  time_t time_to_expire;
  unsigned int circuit_retries;
};

struct rend_service_descriptor_t {
  crypto_pk_t *pk;
  int version;
  time_t timestamp;
  uint16_t protocols;
  smartlist_t *intro_nodes;  // rend_intro_point_t, owned
  int all_uploads_performed;
  smartlist_t *successful_uploads;  // 20-byte digests, owned
};

struct rend_encoded_v2_service_descriptor_t {
  char desc_id[REND_DIGEST_LEN];
  char *desc_str;
};

void rend_service_descriptor_free_(rend_service_descriptor_t *desc);
#define rend_service_descriptor_free(d) FREE_AND_NULL(rend_service_descriptor_free_, (d))
void rend_intro_point_free_(rend_intro_point_t *intro);
#define rend_intro_point_free(i) FREE_AND_NULL(rend_intro_point_free_, (i))
void rend_encoded_v2_service_descriptor_free_(rend_encoded_v2_service_descriptor_t *desc);
#define rend_encoded_v2_service_descriptor_free(d) \
  FREE_AND_NULL(rend_encoded_v2_service_descriptor_free_, (d))

// Writes the two replicas' descriptors of `desc` for the period `now` plus
// `period`, each appended to `descs_out` (rend_encoded_v2_service_descriptor_t).
// Under stealth authorization `client_key` signs and the one cookie of
// `client_cookies` enters the IDs; under basic authorization every cookie
// of `client_cookies` (16 bytes each) opens the section. The seconds the
// descriptors stay valid, or -1 with `descs_out` emptied.
int rend_encode_v2_descriptors(smartlist_t *descs_out, rend_service_descriptor_t *desc,
                               time_t now, uint8_t period, rend_auth_type_t auth_type,
                               crypto_pk_t *client_key, smartlist_t *client_cookies);

// Test seams; start-up leaves them unset.
struct rend_hooks_t {
  zub_hook<time_t()> wallclock_now;
};
rend_hooks_t *rend_hooks(void);
void rend_hooks_reset(void);
// The wall clock, or the seam's.
time_t rend_now(void);
