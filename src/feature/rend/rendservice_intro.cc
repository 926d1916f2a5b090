/*
 * Runs the service side of introduction and rendezvous circuits. A periodic pass keeps a set of
 * introduction points per service: it retires old ones, launches circuits to new ones, and sends
 * ESTABLISH_INTRO when a circuit opens. An INTRODUCE2 cell that later arrives on such a circuit is
 * split, decrypted, parsed and checked for replays, and then a circuit to the client's rendezvous
 * point is launched with a prepared final hop. When that circuit opens, the hop is joined to it
 * and RENDEZVOUS1 is sent. Circuits are tied to services and points by rend_data and intro_key, so
 * these must be set before the opened handlers run.
 */
#include "feature/rend/rendservice_intro.h"

#include <bsd/string.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/extend_info.h"
#include "core/or/policies.h"
#include "core/or/reasons.h"
#include "core/or/relay.h"
#include "core/or/sendme.h"
#include "feature/client/circpathbias.h"
#include "feature/hs_common/hs_common.h"
#include "feature/hs_common/replaycache.h"
#include "feature/hs_common/replaycache_internal.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/router.h"
#include "feature/rend/rendparse.h"
#include "feature/rend/rendservice.h"
#include "feature/rend/rendservice_internal.h"
#include "feature/stats/predict_ports.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/escape.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/ratelim.h"
#include "lib/string/compat_string.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/printf.h"

// Writes a two-byte key length, the encoded key, a digest over the circuit nonce and "INTRODUCE",
// and a signature over those three parts. Returns the total length, or -1 if a part fails or does
// not fit. With a 140-byte key the signed part is 2 + 140 + 20 = 162 bytes and the signature
// starts at offset 162.
ssize_t rend_service_encode_establish_intro_cell(char *cell_body_out, size_t cell_body_out_len,
                                                 crypto_pk_t *intro_key,
                                                 const char *rend_circ_nonce)
{
  zub_require(cell_body_out);
  zub_require(intro_key);
  zub_require(rend_circ_nonce);
  // The key is encoded straight into its final place, two bytes in, and the length is filled in
  // afterwards. The test on the buffer size keeps the subtraction from wrapping when the buffer
  // holds two bytes or fewer.
  const int key_len =
      cell_body_out_len > 2 ? crypto_pk_asn1_encode(intro_key, cell_body_out + 2,
                                                    cell_body_out_len - 2)
                            : -1;
  // The length has to fit the two-byte field in front of the key.
  if (key_len < 0 || size_t(key_len) > 0xffff) {
    log_warn(LD_BUG, "Internal error; failed to establish intro point.");
    return -1;
  }
  const size_t signed_len = 2 + size_t(key_len) + DIGEST_LEN;
  // Room for a full signature, which is as long as the key's modulus, is checked before the digest
  // is written, so neither the digest nor the signature can run past the buffer.
  if (signed_len + crypto_pk_keysize(intro_key) > cell_body_out_len) {
    log_warn(LD_BUG, "Internal error; failed to establish intro point.");
    return -1;
  }
  // High byte first: a length of 140 is stored as 0x00 0x8c.
  cell_body_out[0] = char(key_len >> 8);
  cell_body_out[1] = char(key_len & 0xff);
  // The digest input is the nonce followed by the nine letters without a terminating nul. Hashing
  // the nonce in ties the signature to this one circuit, so the body would not verify on another.
  char session[DIGEST_LEN + 9];
  memcpy(session, rend_circ_nonce, DIGEST_LEN);
  memcpy(session + DIGEST_LEN, "INTRODUCE", 9);
  const int hashed = crypto_digest(cell_body_out + 2 + key_len, session, sizeof(session));
  memwipe(session, 0, sizeof(session));
  if (hashed < 0) {
    log_warn(LD_BUG, "Internal error; failed to establish intro point.");
    return -1;
  }
  // The signature must come last because it covers what was written so far: length, key and
  // digest.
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

// Replaces the caller's message with a newly allocated one. The pointer must be null or own a heap
// string on entry, since the old text is freed first; for the same reason the arguments must not
// point into that old text. A null err_msg_out means the caller wants no message, and a failed
// format leaves null.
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

// Reads a big-endian 16-bit number byte by byte, so alignment does not matter: 0x00 0x8c gives
// 140. The caller must have checked that two bytes are there.
uint16_t get16(const uint8_t *p)
{
  return uint16_t(p[0] << 8 | p[1]);
}

using version_parser_t = ssize_t (*)(rend_intro_cell_t *intro, const uint8_t *buf,
                                     size_t plaintext_len, char **err_msg_out);

// Copies the rendezvous point's nickname and returns how many bytes the version's fields take: 20
// for version 0, 43 for version 1. The caller uses that count to find the cookie, so it is the
// full field width and not the length of the name.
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
  // This has to precede the memchr below, which searches the whole field.
  if (plaintext_len < needed) {
    set_msg(err_msg_out,
            "short plaintext of encrypted part in v1 INTRODUCE%d cell (%lu bytes, needed %lu)",
            int(intro->type), static_cast<unsigned long>(plaintext_len),
            static_cast<unsigned long>(needed));
    return -1;
  }
  // The terminator must lie inside the field. An empty name is refused as well, and from here on
  // the field can be used as a C string.
  const char *nul = static_cast<const char *>(memchr(field, 0, field_len));
  if (!nul || nul == field) {
    set_msg(err_msg_out, "couldn't find a nul-padded nickname in INTRODUCE%d cell",
            int(intro->type));
    return -1;
  }
  // Version 1 may name the relay by hex digest as well as by nickname; version 0 takes a nickname
  // alone.
  if (intro->version == 0 ? !is_legal_nickname(field) : !is_legal_nickname_or_hexdigest(field)) {
    set_msg(err_msg_out, "bad nickname in INTRODUCE%d cell", int(intro->type));
    return -1;
  }
  // Copies the name and its nul; padding after the nul is not looked at.
  memcpy(intro->u.v0_v1.rp, field, size_t(nul - field) + 1);
  return ssize_t(needed);
}

// The rendezvous point as versions 2 and 3 name it, from a version byte
// (or what stands in for one): address, port, identity, onion key.
ssize_t parse_intro_for_v2(rend_intro_cell_t *intro, const uint8_t *buf, size_t plaintext_len,
                           char **err_msg_out)
{
  // Version 3 is accepted too because parse_intro_for_v3 hands its tail to this function. The
  // first byte of buf is not read here, so it need not hold a version number.
  if (intro->version != 2 && intro->version != 3) {
    set_msg(err_msg_out,
            "rend_service_parse_intro_for_v2() called with bad version %d on INTRODUCE%d cell "
            "(this is a bug)",
            int(intro->version), int(intro->type));
    return -1;
  }
  // Offsets that follow from this sum: address at 1, port at 5, identity digest at 7, key length
  // at 27, key at 29. With a 140-byte key the function consumes 29 + 140 = 169 bytes.
  constexpr size_t kFixed = 1 + 4 + 2 + DIGEST_LEN + 2;
  // The order of the two tests matters: the key length at offset 27 may be read once the fixed
  // part is known to be there.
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
  // Other key sizes are refused. The decoded key is owned here, so this exit has to free it.
  if (crypto_pk_num_bits(onion_key) != 1024) {
    set_msg(err_msg_out, "invalid onion key size in version %d INTRODUCE%d cell",
            int(intro->version), int(intro->type));
    crypto_pk_free(onion_key);
    return -1;
  }
  uint32_t ipv4_n;
  // The address stays in network order and is copied with memcpy because buf + 1 need not be
  // aligned for a 32-bit read.
  memcpy(&ipv4_n, buf + 1, 4);
  zub_addr_t addr;
  zub_addr_from_ipv4n(&addr, ipv4_n);
  // The relay is named by "$" and its identity in hex: one character, the hex digits, and a nul.
  char nickname[1 + HEX_DIGEST_LEN + 1];
  nickname[0] = '$';
  base16_encode(nickname + 1, sizeof(nickname) - 1, buf + 7, DIGEST_LEN);
  extend_info_t *ei = extend_info_new(nickname, reinterpret_cast<const char *>(buf) + 7, nullptr,
                                      onion_key, nullptr, &addr, get16(buf + 5));
  crypto_pk_free(onion_key);
  // Versions 2 and 3 keep the result in different union members. What the chosen slot held is
  // released before the new value goes in, and the cell then owns it until
  // rend_service_free_intro_.
  extend_info_t *&slot = intro->version == 2 ? intro->u.v2.extend_info : intro->u.v3.extend_info;
  extend_info_free(slot);
  slot = ei;
  return ssize_t(kFixed + key_len);
}

// Steps over the version 3 header and lets parse_intro_for_v2 read the rendezvous point behind it.
// The result counts both parts: without authorization and with a 140-byte key it is 5 + 169 = 174.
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
  // Four bytes are the least that lets the type and the two-byte length after it be read.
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
    // Counts version, type, two length bytes, the field and three timestamp bytes. A 16-byte field
    // gives 23, so the point's fields start at byte 23. The length check above guarantees that at
    // least one byte remains there.
    before_point = size_t(auth_len) + 7;
  }
  // The remaining length cannot wrap, because both branches above made sure plaintext_len is
  // larger than before_point.
  const ssize_t point =
      parse_intro_for_v2(intro, buf + before_point, plaintext_len - before_point, err_msg_out);
  return point < 0 ? -1 : ssize_t(before_point) + point;
}

// Indexed by version number, so the order of entries matters. rend_service_parse_intro_plaintext
// keeps the index between 0 and 3; a new version needs both an entry here and a wider range there.
constexpr version_parser_t intro_version_handlers[] = {
    parse_intro_for_v0_or_v1,
    parse_intro_for_v0_or_v1,
    parse_intro_for_v2,
    parse_intro_for_v3,
};

}  // namespace

// Splits a raw cell body into the key digest it is addressed to and the ciphertext behind it,
// without decrypting. Returns a cell the caller must release with rend_service_free_intro, or null
// with a message. The bytes are copied, so the request buffer is not needed afterwards.
rend_intro_cell_t *rend_service_begin_parse_intro(const uint8_t *request, size_t request_len,
                                                  uint8_t type, char **err_msg_out)
{
  if (!request || request_len == 0 || (type != 1 && type != 2)) {
    set_msg(err_msg_out, "unknown INTRODUCE%d error", int(type));
    return nullptr;
  }
  // This lower bound also makes the digest copy and the subtraction below valid.
  if (request_len < kMinIntroLen) {
    set_msg(err_msg_out, "got a truncated INTRODUCE%d cell", int(type));
    return nullptr;
  }
  // Zeroing matters: the later stages and the free function use null pointers and the parsed flag
  // to tell what has been filled in.
  auto *intro = zub_new_zero<rend_intro_cell_t>();
  intro->type = type;
  memcpy(intro->pk, request, DIGEST_LEN);
  intro->ciphertext_len = request_len - DIGEST_LEN;
  intro->ciphertext =
      static_cast<uint8_t *>(zub_memdup(request + DIGEST_LEN, intro->ciphertext_len));
  return intro;
}

// Second stage: turns the ciphertext into intro->plaintext with the introduction point's key.
// Returns 0, or a distinct negative code for each failure, from -2 for bad parameters to -7 for a
// digest that could not be computed. The cell stays owned by the caller in both cases.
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
  // The cell names the key it was made for by digest. Comparing first lets a cell meant for
  // another key be reported as such instead of as a failed decryption.
  if (!zub_memeq(digest, intro->pk, DIGEST_LEN)) {
    char b32[REND_SERVICE_ID_LEN_BASE32 + 1];
    base32_encode(b32, sizeof(b32), intro->pk, REND_SERVICE_ID_LEN);
    set_msg(err_msg_out, "got an INTRODUCE%d cell for the wrong service (%s)", int(intro->type),
            b32);
    return -4;
  }
  // The hybrid format begins with one RSA block as long as the key, so a shorter ciphertext cannot
  // be valid. With a 1024-bit key that is 128 bytes.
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
  // A repeated call replaces the earlier plaintext, wiping it with its own length before the new
  // length is stored.
  if (intro->plaintext) {
    memwipe(intro->plaintext, 0, intro->plaintext_len);
    zub_free(intro->plaintext);
  }
  intro->plaintext_len = size_t(len);
  // An empty result still gets a one-byte copy, so no zero-byte allocation is requested.
  // plaintext_len stays 0, and the parsing stage then refuses the cell with -3.
  intro->plaintext = static_cast<uint8_t *>(zub_memdup(buf, len ? size_t(len) : 1));
  memwipe(buf, 0, sizeof(buf));
  return 0;
}

// Third stage: picks the version, lets that version's parser read the rendezvous point, and takes
// the cookie and the client's g^x from what is left. Needs rend_service_decrypt_intro to have
// succeeded. The parsed flag is set after both have been copied, so it marks a cell whose fields
// are complete.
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
  // The version is stored before the parser runs because the parsers choose their union member by
  // it and rend_service_free_intro_ decides by it what to release.
  const ssize_t used = intro_version_handlers[intro->version](intro, intro->plaintext,
                                                             intro->plaintext_len, err_msg_out);
  // A parser's own message is kept; the general one is a fallback for when it left none.
  if (used < 0) {
    if (err_msg_out && !*err_msg_out)
      set_msg(err_msg_out, "unknown INTRODUCE%d error parsing encrypted part", int(intro->type));
    return -4;
  }
  // A parser reports no more bytes than it checked to be present, so this does not wrap. The
  // remainder must match exactly: one byte less gives -5, one byte more gives -6.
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

// Last stage, for conditions that are worth a message but do not reject the cell. An unknown
// authorization type leaves text in *err_msg_out while the result is still 0, so callers must look
// at the message even on success.
int rend_service_validate_intro_late(const rend_intro_cell_t *intro, char **err_msg_out)
{
  if (!intro)
    return -1;
  if (intro->parsed && intro->version == 3 && intro->u.v3.auth_type > REND_STEALTH_AUTH)
    set_msg(err_msg_out, "unknown authorization type %d", int(intro->u.v3.auth_type));
  return 0;
}

// Releases a cell from whatever stage it reached; null is accepted. Plaintext and authorization
// data are wiped before being freed, and so is the struct, which holds the cookie and g^x.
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

// ---- Introduction points ----

namespace {

rend_service_intro_hooks_t the_hooks;

// Single way out for circuit launches in this code. It calls the replacement set in the_hooks, if
// there is one, and circuit_launch_by_extend_info otherwise.
origin_circuit_t *launch(uint8_t purpose, extend_info_t *ei, int flags)
{
  return the_hooks.circuit_launch_by_extend_info.get_or(circuit_launch_by_extend_info)(purpose,
                                                                                        ei, flags);
}

const uint8_t *query_digest(const origin_circuit_t *circ)
{
  return rend_data_get_pk_digest(circ->rend_data, nullptr);
}

// Looks the service up by key digest at the time of the call instead of keeping a pointer on the
// circuit. The result is null when the circuit has no rend_data or the service is not found, and
// callers must handle that.
rend_service_t *service_of(const origin_circuit_t *circ)
{
  return circ->rend_data ? rend_service_get_by_pk_digest(
                               reinterpret_cast<const char *>(query_digest(circ)))
                         : nullptr;
}

const char *service_label(const rend_service_t *s)
{
  return rend_service_is_ephemeral(s) ? "[EPHEMERAL]" : escaped(s->directory);
}

const char *describe(const rend_intro_point_t *intro)
{
  return safe_str_client(extend_info_describe(intro->extend_info));
}

const extend_info_t *final_hop_of(const origin_circuit_t *circ)
{
  return circ->build_state ? circ->build_state->chosen_exit : nullptr;
}

// The service's unmarked introduction circuits that are open.
int count_open_intro_circuits(const rend_service_t *service)
{
  int n = 0;
  // Circuits still being built do not count, and neither do those marked for close. Both purposes
  // count because a circuit waiting for INTRO_ESTABLISHED already occupies a place.
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, c) {
    if (c->marked_for_close || c->state != CIRCUIT_STATE_OPEN ||
        (c->purpose != CIRCUIT_PURPOSE_S_ESTABLISH_INTRO && c->purpose != CIRCUIT_PURPOSE_S_INTRO))
      continue;
    const origin_circuit_t *oc = CONST_TO_ORIGIN_CIRCUIT(c);
    if (oc->rend_data && rend_circuit_pk_digest_eq(oc, reinterpret_cast<const uint8_t *>(
                                                           service->pk_digest)))
      ++n;
  }
  SMARTLIST_FOREACH_END(c);
  return n;
}

// A point wears out by use or by age, whichever comes first. A time_to_expire of -1 means its
// lifetime has not been drawn yet, so then the count alone decides.
bool intro_point_should_expire(const rend_intro_point_t *intro, time_t now)
{
  return intro->accepted_introduce2_count >= intro->max_introductions ||
         (intro->time_to_expire != -1 && intro->time_to_expire < now);
}

// Step one and two of a round: expiring points whose circuit is gone are
// dropped; current points without a circuit are queued for a retry or
// given up, and points past their lifetime or use move to the expiring.
void remove_invalid_intro_points(rend_service_t *service, smartlist_t *exclude_nodes,
                                 smartlist_t *retry_nodes, time_t now)
{
  SMARTLIST_FOREACH_BEGIN (service->expiring_nodes, rend_intro_point_t *, intro) {
    // An expiring point is kept while its circuit exists, so that
    // rend_service_receive_introduction can still match cells that clients send to it.
    if (!find_intro_circuit(intro, service->pk_digest)) {
      SMARTLIST_DEL_CURRENT(service->expiring_nodes, intro);
      rend_intro_point_free(intro);
    }
  }
  SMARTLIST_FOREACH_END(intro);

  SMARTLIST_FOREACH_BEGIN (service->intro_nodes, rend_intro_point_t *, intro) {
    const node_t *node = node_get_by_id(
        reinterpret_cast<const char *>(intro->extend_info->identity_digest));
    // Relays in use are excluded from new picks. This happens before the point may be given up
    // below, so a relay dropped in this round is not picked again in the same round.
    if (node)
      smartlist_add(exclude_nodes, const_cast<node_t *>(node));
    if (!find_intro_circuit(intro, service->pk_digest)) {
      log_info(LD_REND, "Attempting to retry on %s as intro point for %s (circuit disappeared).",
               describe(intro), safe_str_client(service->service_id));
      intro->circuit_established = 0;
      // A relay that is no longer known cannot be retried. The comparison is strict: with a
      // maximum of 3, counts 0 to 3 still lead to a relaunch, so the point is given up after the
      // fourth.
      if (!node || intro->circuit_retries > MAX_INTRO_POINT_CIRCUIT_RETRIES) {
        SMARTLIST_DEL_CURRENT(service->intro_nodes, intro);
        rend_intro_point_free(intro);
        continue;
      }
      // The retry list borrows the pointer; the point remains owned by intro_nodes.
      smartlist_add(retry_nodes, intro);
    }
    // Until a point has been published, its lifetime does not start and it is not expired here.
    if (intro->time_published == -1)
      continue;
    if (intro_point_should_expire(intro, now)) {
      log_info(LD_REND, "Expiring %s as intro point for %s.", describe(intro),
               safe_str_client(service->service_id));
      // The point may have been queued a few lines above because its circuit is gone. Taking it
      // out again keeps an expired point from being relaunched.
      smartlist_remove(retry_nodes, intro);
      SMARTLIST_DEL_CURRENT(service->intro_nodes, intro);
      // Ownership moves from one list to the other. If the point has no circuit, the first loop
      // frees it in the next round.
      smartlist_add(service->expiring_nodes, intro);
      intro->circuit_established = 0;
      continue;
    }
    // Drawn once, in the first round that sees the point published. Later rounds compare against
    // the stored time, and the random length keeps points from expiring together.
    if (intro->time_to_expire == -1)
      intro->time_to_expire = now + crypto_rand_time_range(INTRO_POINT_LIFETIME_MIN_SECONDS,
                                                           INTRO_POINT_LIFETIME_MAX_SECONDS);
  }
  SMARTLIST_FOREACH_END(intro);
}

// A relay for a new point, reached directly when that is allowed and
// possible.
const node_t *pick_intro_node(const rend_service_t *service, smartlist_t *exclude_nodes,
                              bool allow_direct)
{
  const or_options_t *options = get_options();
  // The same requirements apply to both attempts; the direct attempt adds to them.
  router_crn_flags_t flags = CRN_NEED_UPTIME | CRN_NEED_DESC;
  const node_t *node = nullptr;
  if (allow_direct) {
    node = router_choose_random_node(exclude_nodes, options->ExcludeNodes,
                                     flags | CRN_PREF_ADDR | CRN_DIRECT_CONN);
    if (!node)
      log_info(LD_REND,
               "Unable to find an intro point that we can connect to directly for %s, falling "
               "back to a 3-hop path.",
               safe_str_client(service->service_id));
  }
  if (!node)
    node = router_choose_random_node(exclude_nodes, options->ExcludeNodes, flags);
  return node;
}

// One maintenance round for one service: clean up, check the launch budget, relaunch, then pick
// new points. The two lists are scratch space shared between services, which is why they are
// cleared first; neither owns its elements.
void consider_one_service(rend_service_t *service, time_t now, smartlist_t *exclude_nodes,
                          smartlist_t *retry_nodes)
{
  smartlist_clear(exclude_nodes);
  smartlist_clear(retry_nodes);
  remove_invalid_intro_points(service, exclude_nodes, retry_nodes, now);

  // Launches are budgeted per period. With 3 points wanted the limit is 2 * 3 + 4 = 10; once it is
  // reached, the service launches nothing in these rounds until the period has passed. Clean-up
  // has already run by then, so old points are retired even while launches are held back.
  if (service->intro_period_started + INTRO_CIRC_RETRY_PERIOD < now) {
    rend_log_intro_limit(service, LOG_INFO);
    service->intro_period_started = now;
    service->n_intro_circuits_launched = 0;
  } else if (service->n_intro_circuits_launched >=
             int(2 * service->n_intro_points_wanted + 4)) {
    rend_log_intro_limit(service, LOG_WARN);
    return;
  }

  SMARTLIST_FOREACH_BEGIN (retry_nodes, rend_intro_point_t *, intro) {
    if (rend_service_launch_establish_intro(service, intro) < 0) {
      log_warn(LD_REND, "Error launching circuit to node %s for service %s.", describe(intro),
               safe_str_client(service->service_id));
      // The failed point leaves the owning list before it is freed. Its stale entry in retry_nodes
      // is not followed again, since that list is cleared before its next use.
      smartlist_remove(service->intro_nodes, intro);
      rend_intro_point_free(intro);
      continue;
    }
    ++intro->circuit_retries;
  }
  SMARTLIST_FOREACH_END(intro);

  const unsigned have = unsigned(smartlist_len(service->intro_nodes));
  if (have >= service->n_intro_points_wanted)
    return;
  // A service with no points opens two extra so that the fastest can be kept. With 3 wanted,
  // having 0 gives 5 launches and having 1 gives 2. rend_service_intro_has_opened trims the
  // surplus.
  const unsigned to_open = service->n_intro_points_wanted - have + (have == 0 ? 2 : 0);
  const bool allow_direct = rend_service_allow_non_anonymous_connection(get_options());
  for (unsigned i = 0; i < to_open; ++i) {
    const node_t *node = pick_intro_node(service, exclude_nodes, allow_direct);
    if (!node) {
      log_warn(LD_REND, "We only have %d introduction points established for %s; wanted %u.",
               smartlist_len(service->intro_nodes), safe_str_client(service->service_id),
               service->n_intro_points_wanted);
      return;
    }
    // Excluded at once, so that two points opened in this loop do not land on the same relay.
    smartlist_add(exclude_nodes, const_cast<node_t *>(node));
    extend_info_t *ei = extend_info_from_node(node, allow_direct);
    if (zub_bug_if(!ei))
      return;
    auto *intro = zub_new_zero<rend_intro_point_t>();
    intro->extend_info = ei;
    // Each point gets its own key. Besides decrypting cells, it is what find_intro_point and
    // rend_service_receive_introduction use to match a circuit to its point.
    intro->intro_key = crypto_pk_new();
    zub_require(crypto_pk_generate_key(intro->intro_key) == 0);
    intro->time_published = -1;
    intro->time_to_expire = -1;
    intro->max_introductions = crypto_rand_int_range(INTRO_POINT_MIN_LIFETIME_INTRODUCTIONS,
                                                     INTRO_POINT_MAX_LIFETIME_INTRODUCTIONS);
    // The point must be listed before the launch, because a circuit that is open at once runs
    // rend_service_intro_has_opened, which may look it up in intro_nodes.
    smartlist_add(service->intro_nodes, intro);
    log_info(LD_REND, "Picked router %s as an intro point for %s.", describe(intro),
             safe_str_client(service->service_id));
    // A failed launch is not fatal here. The point stays listed, and the next round finds it
    // without a circuit and retries it or gives it up.
    if (rend_service_launch_establish_intro(service, intro) < 0)
      log_warn(LD_REND, "Error launching circuit to node %s for service %s.", describe(intro),
               safe_str_client(service->service_id));
  }
}

}  // namespace

// Reports how many introduction circuits were launched in the current period, followed by a dump
// of the services' state. Reaching the limit raises the severity to a warning whatever the caller
// asked for. It has to run before the period's counter and start time are reset, or it would
// report zero launches.
void rend_log_intro_limit(const rend_service_t *service, int min_severity)
{
  const int limit = int(2 * service->n_intro_points_wanted + 4);
  const bool exceeded = service->n_intro_circuits_launched >= limit;
  const int severity = exceeded ? LOG_WARN : min_severity;
  // Static, so one rate limit is shared by all services: a message about one service can hold back
  // a message about another.
  static ratelim_t limit_warning = RATELIM_INIT(INTRO_CIRC_RETRY_PERIOD);
  const time_t now = rend_now();
  char *suppressed = rate_limit_log(&limit_warning, now);
  if (!suppressed)
    return;
  const time_t elapsed = now - service->intro_period_started;
  zub_bug_if(elapsed < 0);
  log_fn(severity, LD_REND,
         "Hidden service %s %s %d intro points in the last %d seconds. Intro circuit launches "
         "are limited to %d per %d seconds.%s",
         service->service_id, exceeded ? "exceeded launch limit with" : "launched",
         service->n_intro_circuits_launched, int(elapsed), limit, INTRO_CIRC_RETRY_PERIOD,
         suppressed);
  rend_service_dump_stats(severity);
  zub_free(suppressed);
}

rend_service_intro_hooks_t *rend_service_intro_hooks(void)
{
  return &the_hooks;
}

void rend_service_intro_hooks_reset(void)
{
  the_hooks = rend_service_intro_hooks_t{};
}

// Finds a circuit of this service that ends at the point's relay. Established circuits are
// searched first, so one of those is preferred over one still waiting for its answer. The match is
// by relay identity and not by intro_key. The result is borrowed, and null means there is no such
// circuit.
origin_circuit_t *find_intro_circuit(const rend_intro_point_t *intro, const char *pk_digest)
{
  const auto *digest = reinterpret_cast<const uint8_t *>(pk_digest);
  for (uint8_t purpose : {CIRCUIT_PURPOSE_S_INTRO, CIRCUIT_PURPOSE_S_ESTABLISH_INTRO}) {
    origin_circuit_t *circ = nullptr;
    while ((circ = circuit_get_next_by_pk_and_purpose(circ, digest, purpose))) {
      const extend_info_t *hop = final_hop_of(circ);
      // A circuit without a known final hop cannot be compared, so it is passed over.
      if (hop && circ->rend_data &&
          zub_memeq(hop->identity_digest, intro->extend_info->identity_digest, DIGEST_LEN))
        return circ;
    }
  }
  return nullptr;
}

// The reverse of find_intro_circuit, matched by the introduction key. Points in expiring_nodes are
// not searched, so null can also mean that the point has been retired since the circuit was
// launched.
rend_intro_point_t *find_intro_point(origin_circuit_t *circ)
{
  zub_require(circ->base_.purpose == CIRCUIT_PURPOSE_S_ESTABLISH_INTRO ||
              circ->base_.purpose == CIRCUIT_PURPOSE_S_INTRO);
  zub_require(circ->rend_data);
  const rend_service_t *service = rend_service_get_by_service_id(
      rend_data_get_address(circ->rend_data));
  if (!service || !circ->intro_key)
    return nullptr;
  SMARTLIST_FOREACH(service->intro_nodes, rend_intro_point_t *, intro,
                    if (crypto_pk_eq_keys(intro->intro_key, circ->intro_key)) return intro);
  return nullptr;
}

// Launches a circuit to the point's relay and labels it with the service and the point's key.
// Returns 0, or -1 when no circuit was started; the point is not freed on failure, so the caller
// decides whether to keep it.
int rend_service_launch_establish_intro(rend_service_t *service, rend_intro_point_t *intro)
{
  const or_options_t *options = get_options();
  extend_info_t *direct = nullptr;
  int flags = CIRCLAUNCH_NEED_UPTIME | CIRCLAUNCH_IS_INTERNAL;
  if (rend_service_allow_non_anonymous_connection(options)) {
    const node_t *node =
        node_get_by_id(reinterpret_cast<const char *>(intro->extend_info->identity_digest));
    if (zub_bug_if(!node))
      return -1;
    // A one-hop circuit is used when the configuration permits it and the relay can be reached
    // directly. Otherwise the launch uses the stored extend_info without the one-hop flag.
    if (fascist_firewall_allows_node(node, FIREWALL_OR_CONNECTION, 0)) {
      direct = extend_info_from_node(node, 1);
      if (zub_bug_if(!direct))
        return -1;
      flags |= CIRCLAUNCH_ONEHOP_TUNNEL;
    }
  }
  extend_info_t *to = direct ? direct : intro->extend_info;
  char direct_addr[ZUB_ADDR_BUF_LEN] = "";
  if (direct)
    zub_addr_to_str(direct_addr, &direct->addr, sizeof(direct_addr), 0);
  log_info(LD_REND, "Launching circuit to introduction point %s%s%s for service %s",
           describe(intro), direct ? " via direct address " : "", direct_addr,
           safe_str_client(service->service_id));
  rep_hist_note_used_internal(rend_now(), 1, 0);
  // Counted before the launch, so attempts that fail use up the period's budget too.
  ++service->n_intro_circuits_launched;
  origin_circuit_t *launched = launch(CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, to, flags);
  // The direct extend_info belongs to this function and is released whether or not the launch
  // worked. Its address lives on as text in direct_addr, which the failure message needs.
  extend_info_free(direct);
  if (!launched) {
    log_info(LD_REND, "Can't launch circuit to establish introduction at %s%s%s.",
             describe(intro), direct_addr[0] ? " via direct address " : "", direct_addr);
    return -1;
  }
  // These labels replace what the circuit may have carried. The key is duplicated, so circuit and
  // point can be freed independently of each other.
  rend_data_free(launched->rend_data);
  launched->rend_data =
      rend_data_service_create(service->service_id, service->pk_digest, nullptr,
                               service->auth_type);
  crypto_pk_free(launched->intro_key);
  launched->intro_key = crypto_pk_dup_key(intro->intro_key);
  // The launch may return a circuit that is open already, which is then handled right here. This
  // must follow the labelling above, since the handler requires rend_data and signs with
  // intro_key.
  if (launched->base_.state == CIRCUIT_STATE_OPEN)
    rend_service_intro_has_opened(launched);
  return 0;
}

// Entry point of the periodic upkeep; does nothing before the service list exists. The two scratch
// lists are allocated once and reused for each service.
void rend_consider_services_intro_points(time_t now)
{
  if (!rend_service_list)
    return;
  smartlist_t *exclude_nodes = smartlist_new();
  smartlist_t *retry_nodes = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (rend_service_list, rend_service_t *, service) {
    // A service without its key yet has no name to be reached by.
    if (service->private_key)
      consider_one_service(service, now, exclude_nodes, retry_nodes);
  }
  SMARTLIST_FOREACH_END(service);
  smartlist_free(exclude_nodes);
  smartlist_free(retry_nodes);
}

// Decides what becomes of a finished circuit to an introduction point. It is closed if its service
// is gone, closed or turned to other use if the service has enough points, and otherwise used to
// send ESTABLISH_INTRO. The point counts as established later, when rend_service_intro_established
// gets the answer.
void rend_service_intro_has_opened(origin_circuit_t *circ)
{
  zub_require(circ->base_.purpose == CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
  zub_require(circ->cpath);
  zub_require(circ->rend_data);
  const or_options_t *options = get_options();
  assert_circ_anonymity_ok(circ, options);
  char serviceid[REND_SERVICE_ID_LEN_BASE32 + 1];
  strlcpy(serviceid, rend_data_get_address(circ->rend_data), sizeof(serviceid));
  char buf[RELAY_PAYLOAD_SIZE];
  rend_service_t *service = service_of(circ);
  if (!service) {
    log_warn(LD_REND, "Unrecognized service ID %s on introduction circuit %u.",
             safe_str_client(serviceid), unsigned(circ->base_.n_circ_id));
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_NOSUCHSERVICE);
    goto done;
  }
  {
    const int open = count_open_intro_circuits(service);
    const int expiring = smartlist_len(service->expiring_nodes);
    // Expiring points still hold circuits but should not count against the wanted number. With 3
    // wanted, 5 open and 1 expiring, 4 remain and this circuit is surplus. The first test keeps a
    // negative difference from turning into a huge unsigned number.
    if (open > expiring && unsigned(open - expiring) > service->n_intro_points_wanted) {
      // The point goes along with the circuit's role. If it stayed listed, the next upkeep round
      // would find it without a circuit and launch again.
      if (rend_intro_point_t *intro = find_intro_point(circ)) {
        smartlist_remove(service->intro_nodes, intro);
        rend_intro_point_free(intro);
      }
      // With ExcludeNodes set, the spare circuit is closed instead of being offered for general
      // use.
      if (options->ExcludeNodes) {
        log_info(LD_CIRC | LD_REND,
                 "We have just finished an introduction circuit, but we already have enough.  "
                 "Closing it.");
        circuit_mark_for_close(&circ->base_, END_CIRC_REASON_NONE);
        goto done;
      }
      zub_require(circ->build_state->is_internal);
      log_info(LD_CIRC | LD_REND,
               "We have just finished an introduction circuit, but we already have enough. "
               "Redefining purpose to general; leaving as internal.");
      // The purpose is changed and the labels are dropped before circuit_has_opened runs, so that
      // the circuit is handled by its new purpose and not sent back here.
      circuit_change_purpose(&circ->base_,
                             circuit_should_use_vanguards(CIRCUIT_PURPOSE_S_ESTABLISH_INTRO)
                                 ? CIRCUIT_PURPOSE_HS_VANGUARDS
                                 : CIRCUIT_PURPOSE_C_GENERAL);
      rend_data_free(circ->rend_data);
      crypto_pk_free(circ->intro_key);
      circuit_has_opened(circ);
      goto done;
    }
  }
  log_info(LD_REND, "Established circuit %u as introduction point for service %s",
           unsigned(circ->base_.n_circ_id), safe_str_client(serviceid));
  circuit_log_path(LOG_INFO, LD_REND, circ);
  {
    // The last hop, cpath->prev, is the introduction point. Its nonce goes into the signed body,
    // and the cell is addressed to the same hop.
    const ssize_t len = rend_service_encode_establish_intro_cell(
        buf, sizeof(buf), circ->intro_key, circ->cpath->prev->rend_circ_nonce);
    if (len < 0) {
      circuit_mark_for_close(&circ->base_, END_CIRC_REASON_INTERNAL);
      goto done;
    }
    if (relay_send_command_from_edge(0, &circ->base_, RELAY_COMMAND_ESTABLISH_INTRO, buf,
                                     size_t(len), circ->cpath->prev) < 0) {
      log_info(LD_GENERAL, "Couldn't send introduction request for service %s on circuit %u",
               safe_str_client(serviceid), unsigned(circ->base_.n_circ_id));
      goto done;
    }
  }
  // Reached after the cell was sent; surplus and failed circuits are not counted as use attempts.
  pathbias_count_use_attempt(circ);

done:
  memwipe(buf, 0, sizeof(buf));
  memwipe(serviceid, 0, sizeof(serviceid));
}

// Handles the relay's answer to ESTABLISH_INTRO; the payload is not read. On success the point is
// marked established and the circuit becomes one that can receive introductions. Each failure
// closes the circuit and returns -1.
int rend_service_intro_established(origin_circuit_t *circ, const uint8_t *, size_t)
{
  rend_service_t *service = nullptr;
  rend_intro_point_t *intro = nullptr;
  if (circ->base_.purpose != CIRCUIT_PURPOSE_S_ESTABLISH_INTRO) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "received INTRO_ESTABLISHED cell on non-intro circuit.");
    goto err;
  }
  assert_circ_anonymity_ok(circ, get_options());
  if (!(service = service_of(circ))) {
    log_warn(LD_REND, "Unknown service on introduction circuit %u.",
             unsigned(circ->base_.n_circ_id));
    goto err;
  }
  // The point may have been dropped or moved to the expiring list while the answer was under way,
  // and then the circuit has no further use.
  if (!(intro = find_intro_point(circ))) {
    log_warn(LD_REND,
             "Introduction circuit established without a rend_intro_point_t object for service "
             "%s on circuit %u",
             safe_str_client(service->service_id), unsigned(circ->base_.n_circ_id));
    goto err;
  }
  intro->circuit_established = 1;
  service->desc_is_dirty = rend_now();
  // This change of purpose is what makes rend_service_receive_introduction accept cells on the
  // circuit. It also means that a second INTRO_ESTABLISHED fails the check at the top and closes
  // the circuit.
  circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_S_INTRO);
  log_info(LD_REND, "Received INTRO_ESTABLISHED cell on circuit %u for service %s",
           unsigned(circ->base_.n_circ_id), safe_str_client(service->service_id));
  pathbias_mark_use_success(circ);
  return 0;

err:
  circuit_mark_for_close(&circ->base_, END_CIRC_REASON_ZUBPROTOCOL);
  return -1;
}

// Logs the live services and, for their current points, the state of the circuit found for each.
// Expiring points are not listed.
void rend_service_dump_stats(int severity)
{
  if (!rend_service_list)
    return;
  SMARTLIST_FOREACH_BEGIN (rend_service_list, const rend_service_t *, service) {
    log_fn(severity, LD_GENERAL, "Service configured in %s:", service_label(service));
    int i = 0;
    SMARTLIST_FOREACH_BEGIN (service->intro_nodes, const rend_intro_point_t *, intro) {
      const origin_circuit_t *circ = find_intro_circuit(intro, service->pk_digest);
      if (circ)
        log_fn(severity, LD_GENERAL, "  Intro point %d at %s: circuit is %s", i, describe(intro),
               circuit_state_to_string(circ->base_.state));
      else
        log_fn(severity, LD_GENERAL, "  Intro point %d at %s: no circuit", i, describe(intro));
      ++i;
    }
    SMARTLIST_FOREACH_END(intro);
  }
  SMARTLIST_FOREACH_END(service);
}

// ---- Introductions and rendezvous ----

namespace {

constexpr size_t kLegacyKeyLen = 72;  // the hop's keys after the key hash

// Logs a stage's message, or one naming the stage when it has none.
void log_stage(int severity, const char *stage, char *&msg, unsigned circ_id)
{
  if (msg)
    log_fn(severity, LD_REND, "%s on circ %u.", msg, circ_id);
  else if (stage)
    log_fn(severity, LD_REND, "unknown %s error for INTRODUCE2", stage);
  else
    log_fn(severity, LD_REND, "unknown error for INTRODUCE2");
  zub_free(msg);
}

// The client's cookie among the service's authorized clients, compared
// in constant time.
const rend_authorized_client_t *client_of_cookie(const rend_service_t *service,
                                                 const uint8_t *cookie)
{
  // The loop goes on after a match, so its running time does not show where in the list the cookie
  // was found.
  const rend_authorized_client_t *found = nullptr;
  SMARTLIST_FOREACH(service->clients, const rend_authorized_client_t *, c,
                    if (zub_memeq(c->descriptor_cookie, cookie, REND_DESC_COOKIE_LEN)) found = c);
  return found;
}

// 0 when the cell's authorization data names one of the service's
// clients, else -1 after logging.
int check_client_authorization(const rend_service_t *service, const rend_intro_cell_t *intro)
{
  // The version is tested first because u.v3 is a valid view of the union for version 3 cells
  // alone. Older versions carry no authorization data and are turned away by services that require
  // it.
  if (intro->version != 3 || intro->u.v3.auth_len == 0 || !intro->u.v3.auth_data) {
    log_info(LD_REND, "INTRODUCE2 cell does not contain authentication data, but we require "
             "client authorization. Dropping cell.");
    return -1;
  }
  // This check must come before the lookup, which compares a full REND_DESC_COOKIE_LEN bytes from
  // the buffer.
  if (intro->u.v3.auth_len != REND_DESC_COOKIE_LEN) {
    log_info(LD_REND, "Descriptor cookie is %lu bytes, but we expected %lu bytes. Dropping cell.",
             static_cast<unsigned long>(intro->u.v3.auth_len),
             static_cast<unsigned long>(REND_DESC_COOKIE_LEN));
    return -1;
  }
  const rend_authorized_client_t *client = client_of_cookie(service, intro->u.v3.auth_data);
  if (!client) {
    // The cookie stays out of the log: a revoked client's or a near miss
    // would otherwise be kept there.
    log_info(LD_REND, "No authorization found for descriptor cookie! Dropping cell!");
    log_info(LD_REND, "The authorization data that are contained in the INTRODUCE2 cell are "
             "invalid. Dropping cell.");
    return -1;
  }
  log_info(LD_REND, "Client %s authorized for service %s.", escaped(client->client_name),
           service->service_id);
  log_info(LD_REND, "Authorization data in INTRODUCE2 cell are valid.");
  return 0;
}

// The rendezvous point the cell names, or null with *err_msg set.
extend_info_t *find_rp_for_intro(const rend_intro_cell_t *intro, char **err_msg)
{
  if (intro->version == 0 || intro->version == 1) {
    // The old versions give just a name, so the relay has to be known to this node; its address
    // and keys come from the node's own directory data.
    const node_t *node = node_get_by_nickname(intro->u.v0_v1.rp, 0);
    if (!node) {
      zub_asprintf(err_msg, "Couldn't find router %s named in INTRODUCE2 cell",
                   escaped_safe_str_client(intro->u.v0_v1.rp));
      return nullptr;
    }
    extend_info_t *ei =
        extend_info_from_node(node, rend_service_allow_non_anonymous_connection(get_options()));
    if (!ei) {
      zub_asprintf(err_msg, "Couldn't build extend_info_t for router %s named in INTRODUCE2 cell",
                   escaped_safe_str_client(intro->u.v0_v1.rp));
      return nullptr;
    }
    return ei;
  }
  if (intro->version == 2 || intro->version == 3) {
    const extend_info_t *ei =
        intro->version == 2 ? intro->u.v2.extend_info : intro->u.v3.extend_info;
    // A copy is returned in place of the cell's own pointer, so the caller owns the result in all
    // versions and frees it separately from the cell.
    return extend_info_dup(ei);
  }
  zub_asprintf(err_msg, "Unknown version %d in INTRODUCE2 cell", int(intro->version));
  return nullptr;
}

// The service's rendezvous circuit to `rp`, tried as often as the network
// allows; null when every launch failed.
origin_circuit_t *launch_rendezvous(const rend_service_t *service, extend_info_t *rp)
{
  const or_options_t *options = get_options();
  int flags = CIRCLAUNCH_NEED_CAPACITY | CIRCLAUNCH_IS_INTERNAL;
  if (hs_service_requires_uptime_circ(service->ports))
    flags |= CIRCLAUNCH_NEED_UPTIME;
  // One hop is used when the configuration permits it and the rendezvous point's address can be
  // reached directly; otherwise the circuit gets the usual length.
  if (rend_service_allow_non_anonymous_connection(options) &&
      fascist_firewall_allows_address_addr(&rp->addr, rp->port, FIREWALL_OR_CONNECTION, 0, 0))
    flags |= CIRCLAUNCH_ONEHOP_TUNNEL;
  const int max_tries = hs_get_service_max_rend_failures();
  // Attempts follow one another without a pause and stop at the first circuit that could be
  // started. This covers failures to launch; circuits that fail later are the business of
  // rend_service_relaunch_rendezvous.
  for (int i = 0; i < max_tries; ++i) {
    if (origin_circuit_t *c = launch(CIRCUIT_PURPOSE_S_CONNECT_REND, rp, flags))
      return c;
  }
  return nullptr;
}

}  // namespace

// Takes an INTRODUCE2 cell from arrival to a launched rendezvous circuit. The stages run in a
// fixed order: split, replay check, decrypt, parse, validate, check the rendezvous point, second
// replay check, client authorization, key agreement, launch. The result is 0 when the circuit is
// launched with its final hop prepared, and -1 otherwise. The introduction circuit is not closed
// on failure.
int rend_service_receive_introduction(origin_circuit_t *circuit, const uint8_t *request,
                                      size_t request_len)
{
  const unsigned circ_id = unsigned(circuit->base_.n_circ_id);
  if (circuit->base_.purpose != CIRCUIT_PURPOSE_S_INTRO) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Got an INTRODUCE2 over a non-introduction circuit %u.", circ_id);
    return -1;
  }
  const or_options_t *options = get_options();
  assert_circ_anonymity_ok(circuit, options);
  zub_require(circuit->rend_data);
  rend_service_t *service = service_of(circuit);
  if (!service) {
    log_warn(LD_BUG,
             "Internal error: Got an INTRODUCE2 cell on an intro circ for an unrecognized "
             "service %s.",
             escaped(rend_data_get_address(circuit->rend_data)));
    return -1;
  }
  rend_intro_point_t *intro_point = nullptr;
  // A circuit without intro_key matches nothing and is refused below, so the code after that may
  // rely on the key being present.
  SMARTLIST_FOREACH(service->intro_nodes, rend_intro_point_t *, ip,
                    if (circuit->intro_key && crypto_pk_eq_keys(ip->intro_key, circuit->intro_key))
                        intro_point = ip);
  // Points being retired still serve clients that hold an older descriptor.
  if (!intro_point)
    SMARTLIST_FOREACH(service->expiring_nodes, rend_intro_point_t *, ip,
                      if (circuit->intro_key &&
                          crypto_pk_eq_keys(ip->intro_key, circuit->intro_key)) intro_point = ip);
  if (!intro_point) {
    log_warn(LD_BUG,
             "Internal error: Got an INTRODUCE2 cell on an intro circ (for service %s) with no "
             "corresponding rend_intro_point_t.",
             escaped(rend_data_get_address(circuit->rend_data)));
    return -1;
  }
  log_info(LD_REND, "Received INTRODUCE2 cell for service %s on circ %u.",
           escaped(service->service_id), circ_id);

  int result = -1;
  // Must start as null, since the parsing functions free whatever it points to before they store a
  // message.
  char *err_msg = nullptr;
  const int pw = get_protocol_warning_severity_level();
  extend_info_t *rp = nullptr;
  crypto_dh_t *dh = nullptr;
  // Holds the output of the key agreement: the first DIGEST_LEN bytes become the hop's nonce and
  // the remaining 72 its keys, 92 bytes in total.
  char keys[DIGEST_LEN + kLegacyKeyLen];
  time_t elapsed = 0;
  origin_circuit_t *launched = nullptr;
  rend_intro_cell_t *parsed = rend_service_begin_parse_intro(request, request_len, 2, &err_msg);
  if (!parsed) {
    log_stage(LOG_WARN, "early parsing", err_msg, circ_id);
    goto done;
  }
  // Both replay caches are created by the first cell that needs them. This one belongs to the
  // service, the next to the introduction point, whose key differs from that of other points.
  if (!service->accepted_intro_dh_parts)
    service->accepted_intro_dh_parts = replaycache_new(REND_REPLAY_TIME_INTERVAL,
                                                       REND_REPLAY_TIME_INTERVAL);
  if (!intro_point->accepted_intro_rsa_parts)
    intro_point->accepted_intro_rsa_parts = replaycache_new(0, 0);
  {
    // Just the RSA block is remembered, so a copy with changed bytes behind that block is still
    // recognised. With a 1024-bit key that is the first 128 bytes. The minimum keeps the read
    // inside a shorter ciphertext, which the decryption step then refuses.
    const size_t rsa_part = std::min(crypto_pk_keysize(circuit->intro_key),
                                     parsed->ciphertext_len);
    // Testing before decryption saves the private-key operation for repeated cells. The same call
    // records the value, so a cell that fails a later stage is also seen as a repeat if it comes
    // again.
    if (replaycache_add_and_test_internal(rend_now(), intro_point->accepted_intro_rsa_parts,
                                          parsed->ciphertext, rsa_part, &elapsed)) {
      log_warn(LD_REND,
               "Possible replay detected! We received an INTRODUCE2 cell with same PK-encrypted "
               "part %d seconds ago.  Dropping cell.",
               int(elapsed));
      goto done;
    }
  }
  if (rend_service_decrypt_intro(parsed, circuit->intro_key, &err_msg) < 0) {
    log_stage(LOG_WARN, "decryption", err_msg, circ_id);
    goto done;
  }
  // A stage can succeed and still leave a remark. Logging it here also clears err_msg, so it
  // cannot be mistaken for a message of the next stage.
  if (err_msg)
    log_stage(LOG_INFO, nullptr, err_msg, circ_id);
  if (rend_service_parse_intro_plaintext(parsed, &err_msg) < 0) {
    log_stage(LOG_WARN, "late parsing", err_msg, circ_id);
    goto done;
  }
  if (err_msg)
    log_stage(LOG_INFO, nullptr, err_msg, circ_id);
  if (rend_service_validate_intro_late(parsed, &err_msg) < 0) {
    log_stage(LOG_WARN, "late validation", err_msg, circ_id);
    goto done;
  }
  if (err_msg)
    log_stage(LOG_INFO, nullptr, err_msg, circ_id);
  // Counts cells that decrypted and parsed, including those dropped by the checks below.
  // intro_point_should_expire compares this number with max_introductions.
  ++intro_point->accepted_introduce2_count;

  rp = find_rp_for_intro(parsed, &err_msg);
  // A rendezvous point at an address that is not allowed is released here and then reported
  // through the same branch as a failed lookup.
  if (rp && !extend_info_addr_is_allowed(&rp->addr)) {
    extend_info_free(rp);
    err_msg = zub_strdup("Relay IP in INTRODUCE2 cell is private address.");
  }
  if (!rp) {
    log_fn(pw, LD_REND, "%s on circ %u", err_msg ? err_msg : "unknown error", circ_id);
    zub_free(err_msg);
    goto done;
  }
  if (options->StrictNodes && routerset_contains_extendinfo(options->ExcludeNodes, rp)) {
    log_warn(LD_REND, "Client asked to rendezvous at a relay that we exclude, and StrictNodes "
             "is set. Refusing service.");
    goto done;
  }
  // Checked service-wide by the client's g^x, so the same handshake is caught even when it arrives
  // through another introduction point, where the RSA part would differ.
  if (replaycache_add_and_test_internal(rend_now(), service->accepted_intro_dh_parts, parsed->dh,
                                        DH1024_KEY_LEN, &elapsed)) {
    log_info(LD_REND, "We received an INTRODUCE2 cell with same first part of Diffie-Hellman "
             "handshake %d seconds ago. Dropping cell.",
             int(elapsed));
    goto done;
  }
  // Services without a client list accept everyone. With a list, the cell has to carry one of the
  // listed cookies.
  if (service->clients && smartlist_len(service->clients) > 0 &&
      check_client_authorization(service, parsed) < 0)
    goto done;

  dh = crypto_dh_new(DH_TYPE_REND);
  if (!dh || crypto_dh_generate_public(dh) < 0) {
    log_warn(LD_BUG, "Internal error: couldn't build DH state or generate public key.");
    goto done;
  }
  // Combines the client's g^x with the fresh key pair made above and expands the shared secret to
  // fill the whole of keys.
  if (crypto_dh_compute_secret(pw, dh, reinterpret_cast<const char *>(parsed->dh), DH1024_KEY_LEN,
                               keys, sizeof(keys)) < 0) {
    log_warn(LD_BUG, "Internal error: couldn't complete DH handshake");
    goto done;
  }
  {
    const bool need_uptime = hs_service_requires_uptime_circ(service->ports);
    rep_hist_note_used_internal(rend_now(), need_uptime, 1);
  }
  launched = launch_rendezvous(service, rp);
  if (!launched) {
    log_warn(LD_REND, "Giving up launching first hop of circuit to rendezvous point %s for "
             "service %s.",
             safe_str_client(extend_info_describe(rp)), safe_str_client(service->service_id));
    goto done;
  }
  log_info(LD_REND, "Accepted intro; launching circuit to %s (cookie %s) for service %s.",
           safe_str_client(extend_info_describe(rp)), hex_str(parsed->rc, 4),
           safe_str_client(service->service_id));
  // The labels carry the client's cookie, which rend_service_rendezvous_has_opened sends to the
  // rendezvous point, and the key digest by which it finds the service again.
  rend_data_free(launched->rend_data);
  launched->rend_data = rend_data_service_create(service->service_id, service->pk_digest,
                                                 parsed->rc, service->auth_type);
  {
    // The client becomes a hop of its own behind the rendezvous point. It is prepared now but kept
    // aside in a counted reference, because it may be appended only after the circuit has opened,
    // and because a relaunched circuit must be able to share it.
    cpath_build_state_t *bs = launched->build_state;
    auto *ref = zub_new_zero<crypt_path_reference_t>();
    ref->refcount = 1;
    auto *hop = zub_new_zero<crypt_path_t>();
    hop->magic = CRYPT_PATH_MAGIC;
    ref->cpath = hop;
    bs->service_pending_final_cpath_ref = ref;
    bs->expiry_time = rend_now() + REND_HS_CIRC_LIFETIME;
    // The hop takes over the handshake state. Clearing dh keeps the clean-up at the end from
    // freeing it a second time.
    hop->rend_dh_handshake_state = dh;
    dh = nullptr;
    if (circuit_init_cpath_crypto(hop, keys + DIGEST_LEN, kLegacyKeyLen, 1, 0) < 0) {
      log_warn(LD_GENERAL, "Circuit keys did not initialize");
      circuit_mark_for_close(&launched->base_, END_CIRC_REASON_ZUBPROTOCOL);
      goto done;
    }
    // The first part of the key material is kept as the nonce; it later closes the RENDEZVOUS1
    // body so that the client can confirm the shared key.
    memcpy(hop->rend_circ_nonce, keys, DIGEST_LEN);
  }
  result = 0;

done:
  // Success and failure both pass through here. The key material is wiped in each case, and the
  // pointers freed here are either still owned by this function or null.
  memwipe(keys, 0, sizeof(keys));
  crypto_dh_free(dh);
  extend_info_free(rp);
  rend_service_free_intro(parsed);
  zub_free(err_msg);
  return result;
}

// Completes the rendezvous once the circuit has reached the chosen relay: takes the prepared hop,
// sends the cookie, the service's public key and the nonce, then appends the hop so that further
// traffic is encrypted for the client. If a step fails before sending, the circuit is closed.
void rend_service_rendezvous_has_opened(origin_circuit_t *circuit)
{
  zub_require(circuit->base_.purpose == CIRCUIT_PURPOSE_S_CONNECT_REND);
  zub_require(circuit->cpath);
  zub_require(circuit->build_state);
  zub_require(circuit->rend_data);
  assert_circ_anonymity_ok(circuit, get_options());
  const unsigned circ_id = unsigned(circuit->base_.n_circ_id);
  // The circuit counts as in use from this moment.
  circuit->base_.timestamp_dirty = rend_now();
  pathbias_count_use_attempt(circuit);
  char serviceid[REND_SERVICE_ID_LEN_BASE32 + 1];
  strlcpy(serviceid, rend_data_get_address(circuit->rend_data), sizeof(serviceid));
  const uint8_t *cookie = circuit->rend_data->rend_cookie;
  log_info(LD_REND, "Done building circuit %u to rendezvous with cookie %s for service %s",
           circ_id, hex_str(cookie, 4), safe_str_client(serviceid));
  circuit_log_path(LOG_INFO, LD_REND, circuit);
  circuit->hs_circ_has_timed_out = 0;

  char buf[REND_COOKIE_LEN + DH1024_KEY_LEN + DIGEST_LEN];
  cpath_build_state_t *bs = circuit->build_state;
  crypt_path_reference_t *ref = bs->service_pending_final_cpath_ref;
  crypt_path_t *hop = ref ? ref->cpath : nullptr;
  // The build state must not hold a final hop yet, since the assignment below would overwrite it.
  if (zub_bug_if(bs->pending_final_cpath)) {
    circuit_mark_for_close(&circuit->base_, END_CIRC_REASON_INTERNAL);
    goto done;
  }
  // An empty reference means that a circuit sharing it opened first and took the hop, so this one
  // is not needed.
  if (!hop) {
    log_info(LD_REND, "Another rend circ has already reached this rend point; closing this "
             "rend circ.");
    circuit_mark_for_close(&circuit->base_, END_CIRC_REASON_NONE);
    goto done;
  }
  // Taken: a relaunched twin sharing the reference finds it empty.
  ref->cpath = nullptr;
  // The build state holds the hop from here until it is appended, so the error exits in between
  // leave it with the circuit and not loose.
  bs->pending_final_cpath = hop;
  if (!service_of(circuit)) {
    log_warn(LD_GENERAL, "Internal error: unrecognized service ID on rendezvous circuit.");
    circuit_mark_for_close(&circuit->base_, END_CIRC_REASON_INTERNAL);
    goto done;
  }
  // The body is the cookie, the public key and the nonce in that order. With a 20-byte cookie, a
  // 128-byte key and a 20-byte nonce that makes 168 bytes, which fills buf exactly, so sizeof(buf)
  // is the length to send.
  memcpy(buf, cookie, REND_COOKIE_LEN);
  if (crypto_dh_get_public(hop->rend_dh_handshake_state, buf + REND_COOKIE_LEN,
                           DH1024_KEY_LEN) < 0) {
    log_warn(LD_GENERAL, "Couldn't get DH public key.");
    circuit_mark_for_close(&circuit->base_, END_CIRC_REASON_INTERNAL);
    goto done;
  }
  memcpy(buf + REND_COOKIE_LEN + DH1024_KEY_LEN, hop->rend_circ_nonce, DIGEST_LEN);
  // The cell is for the rendezvous point, which is cpath->prev as long as the client's hop has not
  // been appended. Appending first would address and encrypt it for the client instead.
  if (relay_send_command_from_edge(0, &circuit->base_, RELAY_COMMAND_RENDEZVOUS1, buf,
                                   sizeof(buf), circuit->cpath->prev) < 0) {
    log_warn(LD_GENERAL, "Couldn't send RENDEZVOUS1 cell.");
    goto done;
  }
  // The hop's keys were derived when the introduction was accepted, and the public half has now
  // been sent, so the handshake state has no further use.
  crypto_dh_free(hop->rend_dh_handshake_state);
  hop->state = CPATH_STATE_OPEN;
  hop->package_window = circuit_initial_package_window();
  hop->deliver_window = CIRCWINDOW_START;
  // State and windows are set before the hop joins the path, so it is complete when it becomes the
  // new last hop.
  onion_append_to_cpath(&circuit->cpath, hop);
  // The path owns the hop now; leaving the pointer here would give it two owners.
  bs->pending_final_cpath = nullptr;
  circuit_change_purpose(&circuit->base_, CIRCUIT_PURPOSE_S_REND_JOINED);

done:
  memwipe(buf, 0, sizeof(buf));
  memwipe(serviceid, 0, sizeof(serviceid));
}

// Replaces a rendezvous circuit that failed by a new one to the same relay, without a new
// introduction. Both circuits share the prepared client hop, and whichever opens first takes it.
// The old circuit is left as it is.
void rend_service_relaunch_rendezvous(origin_circuit_t *oldcirc)
{
  zub_require(oldcirc->base_.purpose == CIRCUIT_PURPOSE_S_CONNECT_REND);
  cpath_build_state_t *old = oldcirc->build_state;
  zub_require(old);
  // Without the shared reference there is no client hop to hand over, so a new circuit would be of
  // no use.
  if (!old->service_pending_final_cpath_ref) {
    log_info(LD_REND, "Skipping relaunch of circ that failed on its first hop. Initiator will "
             "retry.");
    return;
  }
  const char *to = safe_str(extend_info_describe(old->chosen_exit));
  log_info(LD_REND, "Reattempting rendezvous circuit to '%s'", to);
  origin_circuit_t *fresh =
      launch(CIRCUIT_PURPOSE_S_CONNECT_REND, old->chosen_exit,
             CIRCLAUNCH_NEED_CAPACITY | CIRCLAUNCH_IS_INTERNAL);
  if (!fresh) {
    log_warn(LD_REND, "Couldn't relaunch rendezvous circuit to '%s'.", to);
    return;
  }
  cpath_build_state_t *bs = fresh->build_state;
  // The count carries over, so the second relaunch of a rendezvous has a count of 2. The expiry
  // time is copied unchanged, so relaunching does not extend the deadline set when the
  // introduction was accepted.
  bs->failure_count = old->failure_count + 1;
  bs->expiry_time = old->expiry_time;
  bs->service_pending_final_cpath_ref = old->service_pending_final_cpath_ref;
  // Two build states now point to the same reference, and the count must say so, or releasing one
  // circuit would take the reference away from the other.
  ++bs->service_pending_final_cpath_ref->refcount;
  rend_data_free(fresh->rend_data);
  // The new circuit needs the same cookie and service digest, and gets its own copy because the
  // old circuit may be freed first.
  fresh->rend_data = rend_data_dup(oldcirc->rend_data);
}
