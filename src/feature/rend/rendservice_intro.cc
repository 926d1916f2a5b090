#include "feature/rend/rendservice_intro.h"

#include <cstdarg>
#include <cstring>

#include "core/or/extend_info.h"
#include "core/or/relay.h"
#include "feature/relay/router.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/printf.h"

ssize_t rend_service_encode_establish_intro_cell(char *cell_body_out, size_t cell_body_out_len,
                                                 crypto_pk_t *intro_key,
                                                 const char *rend_circ_nonce)
{
  zub_require(cell_body_out);
  zub_require(intro_key);
  zub_require(rend_circ_nonce);
  const int key_len =
      cell_body_out_len > 2 ? crypto_pk_asn1_encode(intro_key, cell_body_out + 2,
                                                    cell_body_out_len - 2)
                            : -1;
  if (key_len < 0 || size_t(key_len) > 0xffff) {
    log_warn(LD_BUG, "Internal error; failed to establish intro point.");
    return -1;
  }
  const size_t signed_len = 2 + size_t(key_len) + DIGEST_LEN;
  if (signed_len + crypto_pk_keysize(intro_key) > cell_body_out_len) {
    log_warn(LD_BUG, "Internal error; failed to establish intro point.");
    return -1;
  }
  cell_body_out[0] = char(key_len >> 8);
  cell_body_out[1] = char(key_len & 0xff);
  char session[DIGEST_LEN + 9];
  memcpy(session, rend_circ_nonce, DIGEST_LEN);
  memcpy(session + DIGEST_LEN, "INTRODUCE", 9);
  const int hashed = crypto_digest(cell_body_out + 2 + key_len, session, sizeof(session));
  memwipe(session, 0, sizeof(session));
  if (hashed < 0) {
    log_warn(LD_BUG, "Internal error; failed to establish intro point.");
    return -1;
  }
  const int sig_len = crypto_pk_private_sign_digest(intro_key, cell_body_out + signed_len,
                                                    cell_body_out_len - signed_len,
                                                    cell_body_out, signed_len);
  if (sig_len < 0) {
    log_warn(LD_BUG, "Internal error: couldn't sign introduction request.");
    return -1;
  }
  return ssize_t(signed_len + size_t(sig_len));
}

// ---- INTRODUCE cells ----

namespace {

// The smallest body: key digest and one RSA-1024 block with the fields
// every version carries.
constexpr size_t kMinIntroLen = 230;
// Cookie and g^x close every plaintext.
constexpr size_t kTailLen = REND_COOKIE_LEN + DH1024_KEY_LEN;

__attribute__((format(printf, 2, 3))) void set_msg(char **err_msg_out, const char *fmt, ...)
{
  if (!err_msg_out)
    return;
  zub_free(*err_msg_out);
  va_list ap;
  va_start(ap, fmt);
  char *msg = nullptr;
  if (zub_vasprintf(&msg, fmt, ap) < 0)
    msg = nullptr;
  va_end(ap);
  *err_msg_out = msg;
}

uint16_t get16(const uint8_t *p)
{
  return uint16_t(p[0] << 8 | p[1]);
}

using version_parser_t = ssize_t (*)(rend_intro_cell_t *intro, const uint8_t *buf,
                                     size_t plaintext_len, char **err_msg_out);

ssize_t parse_intro_for_v0_or_v1(rend_intro_cell_t *intro, const uint8_t *buf,
                                 size_t plaintext_len, char **err_msg_out)
{
  if (intro->version > 1) {
    set_msg(err_msg_out,
            "rend_service_parse_intro_for_v0_or_v1() called with bad version %d on "
            "INTRODUCE%d cell (this is a bug)",
            int(intro->version), int(intro->type));
    return -1;
  }
  // Version 0 begins with the nickname; version 1 with its version byte.
  const size_t field_len = intro->version == 0 ? 20 : 42;
  const size_t needed = intro->version == 0 ? 20 : 43;
  const char *field = reinterpret_cast<const char *>(buf) + (intro->version == 0 ? 0 : 1);
  if (plaintext_len < needed) {
    set_msg(err_msg_out,
            "short plaintext of encrypted part in v1 INTRODUCE%d cell (%lu bytes, needed %lu)",
            int(intro->type), static_cast<unsigned long>(plaintext_len),
            static_cast<unsigned long>(needed));
    return -1;
  }
  const char *nul = static_cast<const char *>(memchr(field, 0, field_len));
  if (!nul || nul == field) {
    set_msg(err_msg_out, "couldn't find a nul-padded nickname in INTRODUCE%d cell",
            int(intro->type));
    return -1;
  }
  if (intro->version == 0 ? !is_legal_nickname(field) : !is_legal_nickname_or_hexdigest(field)) {
    set_msg(err_msg_out, "bad nickname in INTRODUCE%d cell", int(intro->type));
    return -1;
  }
  memcpy(intro->u.v0_v1.rp, field, size_t(nul - field) + 1);
  return ssize_t(needed);
}

// The rendezvous point as versions 2 and 3 name it, from a version byte
// (or what stands in for one): address, port, identity, onion key.
ssize_t parse_intro_for_v2(rend_intro_cell_t *intro, const uint8_t *buf, size_t plaintext_len,
                           char **err_msg_out)
{
  if (intro->version != 2 && intro->version != 3) {
    set_msg(err_msg_out,
            "rend_service_parse_intro_for_v2() called with bad version %d on INTRODUCE%d cell "
            "(this is a bug)",
            int(intro->version), int(intro->type));
    return -1;
  }
  constexpr size_t kFixed = 1 + 4 + 2 + DIGEST_LEN + 2;
  if (plaintext_len < kFixed || plaintext_len < kFixed + get16(buf + 27)) {
    set_msg(err_msg_out,
            "truncated plaintext of encrypted parted of version %d INTRODUCE%d cell",
            int(intro->version), int(intro->type));
    return -1;
  }
  const size_t key_len = get16(buf + 27);
  crypto_pk_t *onion_key =
      crypto_pk_asn1_decode(reinterpret_cast<const char *>(buf) + kFixed, key_len);
  if (!onion_key) {
    set_msg(err_msg_out, "error decoding onion key in version %d INTRODUCE%d cell",
            int(intro->version), int(intro->type));
    return -1;
  }
  if (crypto_pk_num_bits(onion_key) != 1024) {
    set_msg(err_msg_out, "invalid onion key size in version %d INTRODUCE%d cell",
            int(intro->version), int(intro->type));
    crypto_pk_free(onion_key);
    return -1;
  }
  uint32_t ipv4_n;
  memcpy(&ipv4_n, buf + 1, 4);
  zub_addr_t addr;
  zub_addr_from_ipv4n(&addr, ipv4_n);
  char nickname[1 + HEX_DIGEST_LEN + 1];
  nickname[0] = '$';
  base16_encode(nickname + 1, sizeof(nickname) - 1, buf + 7, DIGEST_LEN);
  extend_info_t *ei = extend_info_new(nickname, reinterpret_cast<const char *>(buf) + 7, nullptr,
                                      onion_key, nullptr, &addr, get16(buf + 5));
  crypto_pk_free(onion_key);
  extend_info_t *&slot = intro->version == 2 ? intro->u.v2.extend_info : intro->u.v3.extend_info;
  extend_info_free(slot);
  slot = ei;
  return ssize_t(kFixed + key_len);
}

ssize_t parse_intro_for_v3(rend_intro_cell_t *intro, const uint8_t *buf, size_t plaintext_len,
                           char **err_msg_out)
{
  if (intro->version != 3) {
    set_msg(err_msg_out,
            "rend_service_parse_intro_for_v3() called with bad version %d on INTRODUCE%d cell "
            "(this is a bug)",
            int(intro->version), int(intro->type));
    return -1;
  }
  auto truncated = [&] {
    set_msg(err_msg_out,
            "truncated plaintext of encrypted parted of version %d INTRODUCE%d cell",
            int(intro->version), int(intro->type));
    return ssize_t(-1);
  };
  if (plaintext_len <= 3)
    return truncated();
  intro->u.v3.auth_type = buf[1];
  // Version, auth type, the auth field when there is one, then a 4-byte
  // timestamp (not read) whose last byte stands in for the version byte
  // of the rendezvous point's fields.
  size_t before_point = 5;
  if (intro->u.v3.auth_type == REND_NO_AUTH) {
    intro->u.v3.auth_len = 0;
    if (plaintext_len <= 5)
      return truncated();
  } else {
    const uint16_t auth_len = get16(buf + 2);
    intro->u.v3.auth_len = auth_len;
    if ((intro->u.v3.auth_type == REND_BASIC_AUTH || intro->u.v3.auth_type == REND_STEALTH_AUTH) &&
        auth_len != REND_DESC_COOKIE_LEN) {
      set_msg(err_msg_out, "wrong auth data size %d for INTRODUCE%d cell, should be %d",
              int(auth_len), int(intro->type), REND_DESC_COOKIE_LEN);
      return -1;
    }
    if (plaintext_len < size_t(auth_len) + 8)
      return truncated();
    if (intro->u.v3.auth_data) {
      memwipe(intro->u.v3.auth_data, 0, intro->u.v3.auth_len);
      zub_free(intro->u.v3.auth_data);
    }
    intro->u.v3.auth_data = static_cast<uint8_t *>(zub_memdup(buf + 4, auth_len ? auth_len : 1));
    before_point = size_t(auth_len) + 7;
  }
  const ssize_t point =
      parse_intro_for_v2(intro, buf + before_point, plaintext_len - before_point, err_msg_out);
  return point < 0 ? -1 : ssize_t(before_point) + point;
}

constexpr version_parser_t intro_version_handlers[] = {
    parse_intro_for_v0_or_v1,
    parse_intro_for_v0_or_v1,
    parse_intro_for_v2,
    parse_intro_for_v3,
};

}  // namespace

rend_intro_cell_t *rend_service_begin_parse_intro(const uint8_t *request, size_t request_len,
                                                  uint8_t type, char **err_msg_out)
{
  if (!request || request_len == 0 || (type != 1 && type != 2)) {
    set_msg(err_msg_out, "unknown INTRODUCE%d error", int(type));
    return nullptr;
  }
  if (request_len < kMinIntroLen) {
    set_msg(err_msg_out, "got a truncated INTRODUCE%d cell", int(type));
    return nullptr;
  }
  auto *intro = zub_new_zero<rend_intro_cell_t>();
  intro->type = type;
  memcpy(intro->pk, request, DIGEST_LEN);
  intro->ciphertext_len = request_len - DIGEST_LEN;
  intro->ciphertext =
      static_cast<uint8_t *>(zub_memdup(request + DIGEST_LEN, intro->ciphertext_len));
  return intro;
}

int rend_service_decrypt_intro(rend_intro_cell_t *intro, crypto_pk_t *key, char **err_msg_out)
{
  if (!intro || !key) {
    set_msg(err_msg_out, "rend_service_decrypt_intro() called with bad parameters");
    return -2;
  }
  if (!intro->ciphertext || intro->ciphertext_len == 0) {
    set_msg(err_msg_out, "rend_intro_cell_t was missing ciphertext for INTRODUCE%d cell",
            int(intro->type));
    return -3;
  }
  char digest[DIGEST_LEN];
  if (crypto_pk_get_digest(key, digest) < 0) {
    log_warn(LD_BUG, "Couldn't compute key digest.");
    set_msg(err_msg_out, "Couldn't compute RSA digest.");
    return -7;
  }
  if (!zub_memeq(digest, intro->pk, DIGEST_LEN)) {
    char b32[REND_SERVICE_ID_LEN_BASE32 + 1];
    base32_encode(b32, sizeof(b32), intro->pk, REND_SERVICE_ID_LEN);
    set_msg(err_msg_out, "got an INTRODUCE%d cell for the wrong service (%s)", int(intro->type),
            b32);
    return -4;
  }
  if (intro->ciphertext_len < crypto_pk_keysize(key)) {
    set_msg(err_msg_out, "got an INTRODUCE%d cell with a truncated PK-encrypted part",
            int(intro->type));
    return -5;
  }
  char buf[RELAY_PAYLOAD_SIZE];
  const int len = crypto_pk_obsolete_private_hybrid_decrypt(
      key, buf, sizeof(buf), reinterpret_cast<const char *>(intro->ciphertext),
      intro->ciphertext_len, PK_PADDING_OAEP, 1);
  if (len < 0) {
    memwipe(buf, 0, sizeof(buf));
    set_msg(err_msg_out, "couldn't decrypt INTRODUCE%d cell", int(intro->type));
    return -6;
  }
  if (intro->plaintext) {
    memwipe(intro->plaintext, 0, intro->plaintext_len);
    zub_free(intro->plaintext);
  }
  intro->plaintext_len = size_t(len);
  intro->plaintext = static_cast<uint8_t *>(zub_memdup(buf, len ? size_t(len) : 1));
  memwipe(buf, 0, sizeof(buf));
  return 0;
}

int rend_service_parse_intro_plaintext(rend_intro_cell_t *intro, char **err_msg_out)
{
  if (!intro) {
    set_msg(err_msg_out,
            "rend_service_parse_intro_plaintext() called with NULL rend_intro_cell_t");
    return -2;
  }
  if (!intro->plaintext || intro->plaintext_len == 0) {
    set_msg(err_msg_out, "rend_intro_cell_t was missing plaintext");
    return -3;
  }
  // A nickname never starts with a byte below 4, so anything else is the
  // oldest form.
  const uint8_t first = intro->plaintext[0];
  intro->version = first <= 3 ? first : 0;
  const ssize_t used = intro_version_handlers[intro->version](intro, intro->plaintext,
                                                             intro->plaintext_len, err_msg_out);
  if (used < 0) {
    if (err_msg_out && !*err_msg_out)
      set_msg(err_msg_out, "unknown INTRODUCE%d error parsing encrypted part", int(intro->type));
    return -4;
  }
  const size_t left = intro->plaintext_len - size_t(used);
  if (left != kTailLen) {
    set_msg(err_msg_out, "decrypted plaintext of INTRODUCE%d cell was %s (%ld bytes)",
            int(intro->type), left < kTailLen ? "truncated" : "too long", long(left));
    return left < kTailLen ? -5 : -6;
  }
  memcpy(intro->rc, intro->plaintext + used, REND_COOKIE_LEN);
  memcpy(intro->dh, intro->plaintext + used + REND_COOKIE_LEN, DH1024_KEY_LEN);
  intro->parsed = 1;
  return 0;
}

int rend_service_validate_intro_late(const rend_intro_cell_t *intro, char **err_msg_out)
{
  if (!intro)
    return -1;
  if (intro->parsed && intro->version == 3 && intro->u.v3.auth_type > REND_STEALTH_AUTH)
    set_msg(err_msg_out, "unknown authorization type %d", int(intro->u.v3.auth_type));
  return 0;
}

void rend_service_free_intro_(rend_intro_cell_t *intro)
{
  if (!intro)
    return;
  zub_free(intro->ciphertext);
  if (intro->plaintext) {
    memwipe(intro->plaintext, 0, intro->plaintext_len);
    zub_free(intro->plaintext);
  }
  // The version is set before its parser runs, so what a parser that
  // failed half-way made is freed too.
  switch (intro->version) {
  case 0:
  case 1:
    break;
  case 2:
    extend_info_free(intro->u.v2.extend_info);
    break;
  case 3:
    extend_info_free(intro->u.v3.extend_info);
    if (intro->u.v3.auth_data) {
      memwipe(intro->u.v3.auth_data, 0, intro->u.v3.auth_len);
      zub_free(intro->u.v3.auth_data);
    }
    break;
  default:
    if (intro->parsed)
      log_info(LD_BUG, "rend_service_free_intro() saw unknown protocol version %d.",
               int(intro->version));
    break;
  }
  memwipe(intro, 0, sizeof(*intro));
  zub_free(intro);
}
