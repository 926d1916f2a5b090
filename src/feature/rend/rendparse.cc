/*
 * Turns the text of previous-generation descriptors, their introduction-point sections and
 * client-authorization entries into records. Each text parser cuts out one item, has tokens_t
 * split it by one of three rule tables, then checks and converts the tokens in turn. Reading a
 * descriptor in full takes up to three calls in order: the descriptor parse hands back the
 * introduction points as an opaque block, decryption turns that block into plain text when a
 * cookie protects it, and the last parse adds the points to the same descriptor. A key that a
 * record takes over is cleared from its token, so it has one owner.
 */
#include "feature/rend/rendparse.h"

#include <climits>
#include <cstring>
#include <string>

#include <sys/socket.h>

#include "core/or/extend_info.h"
#include "feature/nodelist/parsecommon.h"
#include "feature/nodelist/routerparse.h"
#include "feature/rend/rendcommon.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/memarea/memarea.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

// After the keyword and its value come the least and most arguments, whether arguments are joined
// into one, the object wanted, the least and most occurrences, and the position rule. The last
// field is 0 in every row.
#define T(s, v, mina, maxa, cat, os, minc, maxc, pos) \
  token_rule_t{s, v, mina, maxa, cat, os, minc, maxc, pos, 0}

namespace {

// Seven rows must occur once, which is the count tested after tokenizing; only introduction-points
// may be missing. publication-time joins its arguments because an ISO time has a space between
// date and clock time, and the parser reads it whole from args[0].
const token_rule_t desc_token_table[] = {
    T("rendezvous-service-descriptor", R_RENDEZVOUS_SERVICE_DESCRIPTOR, 1, 1, 0, NO_OBJ, 1, 1,
      RULE_AT_START),
    T("version", R_VERSION, 1, 1, 0, NO_OBJ, 1, 1, 0),
    T("permanent-key", R_PERMANENT_KEY, 0, 0, 0, NEED_KEY_1024, 1, 1, 0),
    T("secret-id-part", R_SECRET_ID_PART, 1, 1, 0, NO_OBJ, 1, 1, 0),
    T("publication-time", R_PUBLICATION_TIME, 1, 1, 1, NO_OBJ, 1, 1, 0),
    T("protocol-versions", R_PROTOCOL_VERSIONS, 1, 1, 0, NO_OBJ, 1, 1, 0),
    T("introduction-points", R_INTRODUCTION_POINTS, 0, 0, 0, NEED_OBJ, 0, 1, 0),
    T("signature", R_SIGNATURE, 0, 0, 0, NEED_OBJ, 1, 1, RULE_AT_END),
    TOKEN_RULE_END,
};

const token_rule_t ipo_token_table[] = {
    T("introduction-point", R_IPO_IDENTIFIER, 1, 1, 0, NO_OBJ, 1, 1, RULE_AT_START),
    T("ip-address", R_IPO_IP_ADDRESS, 1, 1, 0, NO_OBJ, 1, 1, 0),
    T("onion-port", R_IPO_ONION_PORT, 1, 1, 0, NO_OBJ, 1, 1, 0),
    T("onion-key", R_IPO_ONION_KEY, 0, 0, 0, NEED_KEY_1024, 1, 1, 0),
    T("service-key", R_IPO_SERVICE_KEY, 0, 0, 0, NEED_KEY_1024, 1, 1, 0),
    TOKEN_RULE_END,
};

const token_rule_t client_keys_token_table[] = {
    T("client-name", C_CLIENT_NAME, 1, 1, 1, NO_OBJ, 1, 1, RULE_AT_START),
    T("descriptor-cookie", C_DESCRIPTOR_COOKIE, 1, 1, 0, NO_OBJ, 1, 1, 0),
    T("client-key", C_CLIENT_KEY, 0, 0, 0, NEED_SKEY_1024, 0, 1, 0),
    TOKEN_RULE_END,
};

#undef T

// The tokens of one text and their arena, released together.
class tokens_t {
 public:
  tokens_t() : area_(memarea_new()), list_(smartlist_new()) {}
  // The tokens are cleared before their arena is dropped, since they lie in it. A key still held
  // by a token goes with it, which is why a caller nulls tok->key after taking a key over.
  // Argument strings must be copied if they are to outlive this object.
  ~tokens_t()
  {
    SMARTLIST_FOREACH(list_, directory_token_t *, t, token_clear(t));
    smartlist_free(list_);
    memarea_drop_all(area_);
  }
  tokens_t(const tokens_t &) = delete;
  tokens_t &operator=(const tokens_t &) = delete;
  int run(const char *start, const char *end, const token_rule_t *table)
  {
    return tokenize_string(area_, start, end, list_, table, 0);
  }
  int count() const { return smartlist_len(list_); }
  directory_token_t *find(directory_keyword kw) const { return find_by_keyword(list_, kw); }
  directory_token_t *find_opt(directory_keyword kw) const
  {
    return find_opt_by_keyword(list_, kw);
  }

 private:
  memarea_t *area_;
  smartlist_t *list_;
};

// The end of the item that starts at `start`: just after the newline before
// the next `"\n" keyword " "`, or the end of the text.
const char *item_end(const char *start, const char *next_marker)
{
  // The marker begins with a newline, so the keyword at `start` itself does not match, and the + 1
  // leaves that newline with the current item. The text must be NUL-terminated.
  const char *next = strstr(start, next_marker);
  return next ? next + 1 : start + strlen(start);
}

bool is_lower_base32(const char *s, size_t len)
{
  return strlen(s) == len && strspn(s, "abcdefghijklmnopqrstuvwxyz234567") == len;
}

}  // namespace

// Reads the first descriptor in `desc`. Once the text is tokenized, *next_out and
// *encoded_size_out are set even if a later check fails, so a caller can step over a bad
// descriptor; earlier failures leave them untouched. The ID in desc_id_out is verified only when
// the result is 0. On success the caller owns the descriptor and the encrypted block.
int rend_parse_v2_service_descriptor(rend_service_descriptor_t **parsed_out,
                                     char *desc_id_out, char **intro_points_encrypted_out,
                                     size_t *intro_points_encrypted_size_out,
                                     size_t *encoded_size_out, const char **next_out,
                                     const char *desc, int as_hsdir)
{
  zub_require(parsed_out && desc_id_out && intro_points_encrypted_out &&
              intro_points_encrypted_size_out && encoded_size_out && next_out && desc);
  *parsed_out = nullptr;
  *intro_points_encrypted_out = nullptr;
  *intro_points_encrypted_size_out = 0;
  static const char START[] = "rendezvous-service-descriptor ";
  if (strcmpstart(desc, START)) {
    log_info(LD_REND, "Descriptor does not start correctly.");
    return -1;
  }
  char desc_hash[DIGEST_LEN];
  if (router_get_hash_impl(desc, strlen(desc), desc_hash, START, "\nsignature") < 0) {
    log_warn(LD_REND, "Couldn't compute descriptor hash.");
    return -1;
  }
  const char *eos = item_end(desc, "\nrendezvous-service-descriptor ");
  const size_t len = size_t(eos - desc);
  if (len > REND_DESC_MAX_SIZE) {
    log_warn(LD_REND,
             "Descriptor length is %d which exceeds maximum rendezvous descriptor size of %d "
             "bytes.",
             int(len), REND_DESC_MAX_SIZE);
    return -1;
  }
  tokens_t tokens;
  if (tokens.run(desc, eos, desc_token_table) < 0) {
    log_warn(LD_REND, "Error tokenizing descriptor.");
    return -1;
  }
  *next_out = eos;
  *encoded_size_out = len;
  if (tokens.count() < 7) {
    log_warn(LD_REND, "Impossibly short descriptor.");
    return -1;
  }
  auto *result = zub_new_zero<rend_service_descriptor_t>();
  directory_token_t *tok = tokens.find(R_RENDEZVOUS_SERVICE_DESCRIPTOR);
  char secret_id_part[DIGEST_LEN];
  char public_key_hash[DIGEST_LEN];
  char test_desc_id[DIGEST_LEN];
  int ok = 0;
  if (!is_lower_base32(tok->args[0], REND_DESC_ID_V2_LEN_BASE32)) {
    log_warn(LD_REND, "Invalid descriptor ID: '%s'", escaped(tok->args[0]));
    goto err;
  }
  if (base32_decode(desc_id_out, DIGEST_LEN, tok->args[0], REND_DESC_ID_V2_LEN_BASE32) < 0) {
    log_warn(LD_REND, "Descriptor ID contains illegal characters: %s", escaped(tok->args[0]));
    goto err;
  }
  tok = tokens.find(R_VERSION);
  result->version = int(zub_parse_long(tok->args[0], 10, 0, INT_MAX, &ok, nullptr));
  if (!ok || result->version != 2) {
    log_warn(LD_REND, "Unrecognized descriptor version: %s", escaped(tok->args[0]));
    goto err;
  }
  tok = tokens.find(R_PERMANENT_KEY);
  result->pk = tok->key;
  tok->key = nullptr;
  tok = tokens.find(R_SECRET_ID_PART);
  if (!is_lower_base32(tok->args[0], REND_SECRET_ID_PART_LEN_BASE32)) {
    log_warn(LD_REND, "Invalid secret ID part: '%s'", escaped(tok->args[0]));
    goto err;
  }
  if (base32_decode(secret_id_part, DIGEST_LEN, tok->args[0], REND_SECRET_ID_PART_LEN_BASE32) <
      0) {
    log_warn(LD_REND, "Secret ID part contains illegal characters: %s", escaped(tok->args[0]));
    goto err;
  }
  tok = tokens.find(R_PUBLICATION_TIME);
  // This argument is the only use of as_hsdir; the other checks are the same for every caller.
  if (parse_iso_time_(tok->args[0], &result->timestamp, as_hsdir, 0) < 0) {
    log_warn(LD_REND, "Invalid publication time: '%s'", escaped(tok->args[0]));
    goto err;
  }
  tok = tokens.find(R_PROTOCOL_VERSIONS);
  zub_require(tok->n_args == 1);
  {
    smartlist_t *versions = smartlist_new();
    smartlist_split_string(versions, tok->args[0], ",", SPLIT_TRIM | SPLIT_SKIP_EMPTY, 0);
    SMARTLIST_FOREACH_BEGIN(versions, char *, v) {
      int v_ok = 0;
      // Each number sets its own bit, so "2,3" gives 4 | 8 = 12. The limit of 15 keeps the bit
      // within the 16-bit field. Entries that are not numbers from 0 to 15 are skipped without
      // failing the descriptor.
      const long n = zub_parse_long(v, 10, 0, 15, &v_ok, nullptr);
      if (v_ok)
        result->protocols |= uint16_t(1u << n);
      zub_free(v);
    }
    SMARTLIST_FOREACH_END(v);
    smartlist_free(versions);
  }
  tok = tokens.find_opt(R_INTRODUCTION_POINTS);
  if (tok) {
    if (!tok->object_type || strcmp(tok->object_type, "MESSAGE")) {
      log_warn(LD_DIR, "Bad object type: introduction points should be of type MESSAGE");
      goto err;
    }
    *intro_points_encrypted_out = static_cast<char *>(zub_memdup(tok->object_body, tok->object_size));
    *intro_points_encrypted_size_out = tok->object_size;
  }
  tok = tokens.find(R_SIGNATURE);
  if (check_signature_token(desc_hash, tok, result->pk, 0, "v2 rendezvous service descriptor") <
      0)
    goto err;
  if (crypto_pk_get_digest(result->pk, public_key_hash) < 0) {
    log_warn(LD_REND, "Unable to compute rend descriptor public key digest");
    goto err;
  }
  // The signature shows only that the holder of the key in the text wrote it. Recomputing the ID
  // from that key's digest and the secret ID part ties the two together, so a descriptor signed
  // with one service's key cannot pass under another service's ID.
  rend_get_descriptor_id_bytes(test_desc_id, public_key_hash, secret_id_part);
  if (!zub_memeq(desc_id_out, test_desc_id, DIGEST_LEN)) {
    log_warn(LD_REND, "Parsed descriptor ID does not match computed descriptor ID.");
    goto err;
  }
  *parsed_out = result;
  return 0;

err:
  rend_service_descriptor_free(result);
  // The block is copied out before the signature and ID checks, so a failure there must release
  // it; the caller has nothing to free after -1.
  zub_free(*intro_points_encrypted_out);
  *intro_points_encrypted_size_out = 0;
  return -1;
}

// The first byte selects the layout: 2 is an IV and text encrypted under the cookie itself, 1 adds
// a table of client entries. The cookie must be 16 bytes. On success the caller owns the output,
// which has a NUL after its counted size; on -1 the outputs are not written.
int rend_decrypt_introduction_points(char **ipos_decrypted, size_t *ipos_decrypted_size,
                                     const char *descriptor_cookie,
                                     const char *ipos_encrypted, size_t ipos_encrypted_size)
{
  zub_require(ipos_encrypted);
  zub_require(descriptor_cookie);
  const auto *cookie = reinterpret_cast<const uint8_t *>(descriptor_cookie);
  const auto *in = reinterpret_cast<const uint8_t *>(ipos_encrypted);
  if (ipos_encrypted_size < 2) {
    log_warn(LD_REND, "Size of encrypted introduction points is too small.");
    return -1;
  }
  if (in[0] == 2) {
    if (ipos_encrypted_size < 2 + CIPHER_IV_LEN) {
      log_warn(LD_REND, "Size of encrypted introduction points is too small.");
      return -1;
    }
    // The type byte and the IV come first: with a 16-byte IV, 117 bytes in give 100 out, and the
    // test above ensures at least 1. The plain text is not examined, so a 0 from this branch does
    // not prove the cookie right.
    const size_t size = ipos_encrypted_size - 1 - CIPHER_IV_LEN;
    char *out = static_cast<char *>(zub_malloc_zero(size + 1));
    crypto_cipher_t *cipher = crypto_cipher_new_with_iv_and_bits(cookie, in + 1, 128);
    crypto_cipher_decrypt(cipher, out, ipos_encrypted + 1 + CIPHER_IV_LEN, size);
    crypto_cipher_free(cipher);
    *ipos_decrypted = out;
    *ipos_decrypted_size = size;
    return 0;
  }
  if (in[0] != 1) {
    log_warn(LD_REND, "Unknown authorization type number: %d", int(in[0]));
    return -1;
  }
  // The second byte counts blocks of 16 entries, each holding a 4-byte client ID and a 16-byte
  // encrypted session key. One block is 320 bytes, so the IV starts at 322, the data at 338, and
  // at least 339 bytes are needed. Even 255 blocks come to only 81600 bytes.
  const size_t blocks = in[1];
  const size_t entries_len = blocks * 16 * 20;
  if (ipos_encrypted_size < 2 + entries_len + CIPHER_IV_LEN + 1) {
    log_warn(LD_REND, "Size of encrypted introduction points is too small.");
    return -1;
  }
  const uint8_t *iv = in + 2 + entries_len;
  // A client knows its entry by the first 4 bytes of the digest of cookie and IV, so its ID
  // differs from one IV to the next. The seed holds the cookie and is wiped right after hashing.
  char seed[REND_DESC_COOKIE_LEN + CIPHER_IV_LEN];
  memcpy(seed, cookie, REND_DESC_COOKIE_LEN);
  memcpy(seed + REND_DESC_COOKIE_LEN, iv, CIPHER_IV_LEN);
  char client_id[DIGEST_LEN];
  const int digest_ok = crypto_digest(client_id, seed, sizeof(seed));
  memwipe(seed, 0, sizeof(seed));
  if (digest_ok < 0)
    return -1;
  const char *data = ipos_encrypted + 2 + entries_len + CIPHER_IV_LEN;
  const size_t data_len = ipos_encrypted_size - 2 - entries_len - CIPHER_IV_LEN;
  for (size_t pos = 2; pos < 2 + entries_len; pos += 20) {
    if (!zub_memeq(ipos_encrypted + pos, client_id, 4))
      continue;
    uint8_t session_key[CIPHER_KEY_LEN];
    crypto_cipher_t *key_cipher = crypto_cipher_new(descriptor_cookie);
    crypto_cipher_decrypt(key_cipher, reinterpret_cast<char *>(session_key),
                          ipos_encrypted + pos + 4, CIPHER_KEY_LEN);
    crypto_cipher_free(key_cipher);
    char *out = static_cast<char *>(zub_malloc_zero(data_len + 1));
    crypto_cipher_t *cipher = crypto_cipher_new_with_iv_and_bits(session_key, iv, 128);
    crypto_cipher_decrypt(cipher, out, data, data_len);
    crypto_cipher_free(cipher);
    memwipe(session_key, 0, sizeof(session_key));
    // Four ID bytes can match by chance, so the text must also open with the expected keyword. If
    // it does not, it is wiped and the search goes on with the next entry.
    if (!fast_memcmpstart(out, data_len, "introduction-point ")) {
      *ipos_decrypted = out;
      *ipos_decrypted_size = data_len;
      return 0;
    }
    log_warn(LD_REND, "Decrypted introduction points don't look like we could parse them.");
    memwipe(out, 0, data_len);
    zub_free(out);
  }
  log_warn(LD_REND,
           "Could not decrypt introduction points. Please check your authorization for this "
           "service!");
  return -1;
}

// `parsed` must not have a list yet. The result is the number of points read, 0 when the text does
// not open with the keyword, or -1 on a bad item. Points read before a bad one stay in
// parsed->intro_nodes and belong to the descriptor.
int rend_parse_introduction_points(rend_service_descriptor_t *parsed,
                                   const char *intro_points_encoded,
                                   size_t intro_points_encoded_size)
{
  zub_require(parsed);
  zub_require(!parsed->intro_nodes);
  if (!intro_points_encoded || intro_points_encoded_size == 0) {
    log_warn(LD_REND, "Empty or zero size introduction point list");
    return -1;
  }
  parsed->intro_nodes = smartlist_new();
  // The section is not NUL-terminated; read a copy that is.
  std::string text(intro_points_encoded, intro_points_encoded_size);
  const char *cur = text.c_str();
  const char *const end = cur + text.size();
  static const char START[] = "introduction-point ";
  // A NUL inside the text ends the reading early: item_end stops there, the keyword does not match
  // at that place, and the points read so far are returned.
  while (size_t(end - cur) >= strlen(START) && !strcmpstart(cur, START)) {
    const char *eos = item_end(cur, "\nintroduction-point ");
    tokens_t tokens;
    if (tokens.run(cur, eos, ipo_token_table) < 0) {
      log_warn(LD_REND, "Error tokenizing introduction point");
      return -1;
    }
    cur = eos;
    if (tokens.count() < 5) {
      log_warn(LD_REND, "Impossibly short introduction point.");
      return -1;
    }
    auto *intro = zub_new_zero<rend_intro_point_t>();
    directory_token_t *tok = tokens.find(R_IPO_IDENTIFIER);
    char identity[DIGEST_LEN];
    char nickname[42];
    zub_addr_t addr;
    int ok = 0;
    long port = 0;
    if (strlen(tok->args[0]) < REND_INTRO_POINT_ID_LEN_BASE32 ||
        strspn(tok->args[0], "abcdefghijklmnopqrstuvwxyz234567") <
            REND_INTRO_POINT_ID_LEN_BASE32 ||
        base32_decode(identity, DIGEST_LEN, tok->args[0], REND_INTRO_POINT_ID_LEN_BASE32) < 0) {
      log_warn(LD_REND, "Identity digest contains illegal characters: %s",
               escaped(tok->args[0]));
      goto err;
    }
    // The relay is named by its identity: the dollar sign, 40 hex digits and the NUL fill the 42
    // bytes exactly.
    nickname[0] = '$';
    base16_encode(nickname + 1, sizeof(nickname) - 1, identity, DIGEST_LEN);
    tok = tokens.find(R_IPO_IP_ADDRESS);
    if (zub_addr_parse(&addr, tok->args[0]) < 0) {
      log_warn(LD_REND, "Could not parse introduction point address.");
      goto err;
    }
    if (zub_addr_family(&addr) != AF_INET) {
      log_warn(LD_REND, "Introduction point address was not ipv4.");
      goto err;
    }
    tok = tokens.find(R_IPO_ONION_PORT);
    port = zub_parse_long(tok->args[0], 10, 1, 65535, &ok, nullptr);
    if (!ok) {
      log_warn(LD_REND, "Introduction point onion port %s is invalid", escaped(tok->args[0]));
      goto err;
    }
    tok = tokens.find(R_IPO_ONION_KEY);
    if (!crypto_pk_public_exponent_ok(tok->key)) {
      log_warn(LD_REND, "Introduction point's onion key had invalid exponent.");
      goto err;
    }
    // tok->key is not cleared here, so the onion key is still freed with its token and extend_info
    // needs a copy of its own. The service key below is moved instead.
    intro->extend_info =
        extend_info_new(nickname, identity, nullptr, tok->key, nullptr, &addr, uint16_t(port));
    tok = tokens.find(R_IPO_SERVICE_KEY);
    if (!crypto_pk_public_exponent_ok(tok->key)) {
      log_warn(LD_REND, "Introduction point key had invalid exponent.");
      goto err;
    }
    intro->intro_key = tok->key;
    tok->key = nullptr;
    smartlist_add(parsed->intro_nodes, intro);
    continue;
  err:
    rend_intro_point_free(intro);
    return -1;
  }
  return smartlist_len(parsed->intro_nodes);
}

// The name must be wiped and freed before the record is, because wiping the record clears the
// pointer to it. That last wipe also removes the descriptor cookie.
void rend_authorized_client_free_(rend_authorized_client_t *client)
{
  if (!client)
    return;
  crypto_pk_free(client->client_key);
  if (client->client_name)
    memwipe(client->client_name, 0, strlen(client->client_name));
  zub_free(client->client_name);
  memwipe(client, 0, sizeof(*client));
  zub_free(client);
}

// Returns the size of the map, counting entries it held before the call, or -1. After a failure
// the clients already entered stay in the map, so the caller must free its contents in either
// case.
int rend_parse_client_keys(strmap_t *parsed_clients, const char *ckstr)
{
  zub_require(parsed_clients);
  if (!ckstr || !*ckstr)
    return -1;
  const char *cur = eat_whitespace(ckstr);
  static const char START[] = "client-name ";
  while (!strcmpstart(cur, START)) {
    const char *eos = item_end(cur, "\nclient-name ");
    tokens_t tokens;
    if (tokens.run(cur, eos, client_keys_token_table) < 0) {
      log_warn(LD_REND, "Error tokenizing client keys file.");
      return -1;
    }
    cur = eos;
    if (tokens.count() < 2) {
      log_warn(LD_REND, "Impossibly short client key entry.");
      return -1;
    }
    directory_token_t *tok = tokens.find(C_CLIENT_NAME);
    const char *name = tok->args[0];
    if (!rend_valid_client_name(name)) {
      log_warn(LD_CONFIG,
               "Illegal client name: %s. (Length must be between 1 and %d, and valid characters "
               "are [A-Za-z0-9+-_].)",
               escaped(name), REND_CLIENTNAME_MAX_LEN);
      return -1;
    }
    if (strmap_get(parsed_clients, name)) {
      log_warn(LD_CONFIG,
               "HiddenServiceAuthorizeClient contains a duplicate client name: '%s'. Ignoring.",
               name);
      return -1;
    }
    auto *client = zub_new_zero<rend_authorized_client_t>();
    client->client_name = zub_strdup(name);
    // The client enters the map before its key and cookie are read, so a failure below leaves it
    // owned by the map instead of leaked.
    strmap_set(parsed_clients, client->client_name, client);
    tok = tokens.find_opt(C_CLIENT_KEY);
    if (tok) {
      client->client_key = tok->key;
      tok->key = nullptr;
    }
    tok = tokens.find(C_DESCRIPTOR_COOKIE);
    char *err_msg = nullptr;
    // The null argument means that the authorization type held in the cookie text is not reported.
    // The message is ours to free on failure.
    if (rend_auth_decode_cookie(tok->args[0], client->descriptor_cookie, nullptr, &err_msg) < 0) {
      zub_require(err_msg);
      log_warn(LD_REND, "%s", err_msg);
      zub_free(err_msg);
      return -1;
    }
  }
  return strmap_size(parsed_clients);
}
