// The descriptor decoders: the outer layer with its signature and
// certificate, then each decrypted layer, and the introduction-point
// blocks, each dropped alone when it is bad.

#include <cinttypes>
#include <cstring>

#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_descriptor_internal.h"
#include "feature/nodelist/parsecommon.h"
#include "feature/nodelist/zubcert.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/memarea/memarea.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"
#include "quendle/ed25519_cert.h"

// The arguments run: keyword, token, least and most arguments, whether arguments are joined,
// object rule, least and most occurrences, position. The auth-client rule, for example, asks for
// three or more arguments, no object, and one or more lines at any place.
#define T(s, v, mina, maxa, cat, os, minc, maxc, pos) \
  token_rule_t{s, v, mina, maxa, cat, os, minc, maxc, pos, 0}
#define MANY TOKEN_NO_LIMIT

namespace {

// All six lines must occur exactly once. decode_plaintext_tokens relies on this and uses the
// results of find without a null check, so making a line optional here needs a check there.
const token_rule_t hs_desc_v3_token_table[] = {
    T("hs-descriptor", R_HS_DESCRIPTOR, 1, 1, 0, NO_OBJ, 1, 1, RULE_AT_START),
    T("descriptor-lifetime", R3_DESC_LIFETIME, 1, 1, 0, NO_OBJ, 1, 1, 0),
    T("descriptor-signing-key-cert", R3_DESC_SIGNING_CERT, 0, 0, 0, NEED_OBJ, 1, 1, 0),
    T("revision-counter", R3_REVISION_COUNTER, 1, 1, 0, NO_OBJ, 1, 1, 0),
    T("superencrypted", R3_SUPERENCRYPTED, 0, 0, 0, NEED_OBJ, 1, 1, 0),
    T("signature", R3_SIGNATURE, 1, 1, 0, NO_OBJ, 1, 1, RULE_AT_END),
    TOKEN_RULE_END,
};

// At least one auth-client line is mandatory, so a layer without any is refused by the tokenizer.
// The minimum of three arguments is what decode_auth_client asserts.
const token_rule_t hs_desc_superencrypted_v3_token_table[] = {
    T("desc-auth-type", R3_DESC_AUTH_TYPE, 1, MANY, 0, NO_OBJ, 1, 1, RULE_AT_START),
    T("desc-auth-ephemeral-key", R3_DESC_AUTH_KEY, 1, MANY, 0, NO_OBJ, 1, 1, 0),
    T("auth-client", R3_DESC_AUTH_CLIENT, 3, MANY, 0, NO_OBJ, 1, MANY, 0),
    T("encrypted", R3_ENCRYPTED, 0, 0, 0, NEED_OBJ, 1, 1, 0),
    TOKEN_RULE_END,
};

// The arguments of create2-formats are joined into one string, which decode_encrypted_tokens
// splits again. Introduction points have no rule here; decode_intro_points cuts them out of the
// raw text instead.
const token_rule_t hs_desc_encrypted_v3_token_table[] = {
    T("create2-formats", R3_CREATE2_FORMATS, 1, 1, 1, NO_OBJ, 1, 1, RULE_AT_START),
    T("intro-auth-required", R3_INTRO_AUTH_REQUIRED, 0, MANY, 0, NO_OBJ, 0, 1, 0),
    T("single-onion-service", R3_SINGLE_ONION_SERVICE, 0, MANY, 0, NO_OBJ, 0, 1, 0),
    TOKEN_RULE_END,
};

// Applied to one introduction-point block at a time, so the counts are per point. Where the object
// is merely allowed (OBJ_OK), the decoder has to check for its presence itself. The legacy
// certificate is optional here, but decode_intro_legacy_key demands it once a legacy key is given.
const token_rule_t hs_desc_intro_point_v3_token_table[] = {
    T("introduction-point", R3_INTRODUCTION_POINT, 1, 1, 0, NO_OBJ, 1, 1, RULE_AT_START),
    T("onion-key", R3_INTRO_ONION_KEY, 2, MANY, 0, OBJ_OK, 1, MANY, 0),
    T("auth-key", R3_INTRO_AUTH_KEY, 0, 0, 0, NEED_OBJ, 1, 1, 0),
    T("enc-key", R3_INTRO_ENC_KEY, 2, MANY, 0, OBJ_OK, 1, 1, 0),
    T("enc-key-cert", R3_INTRO_ENC_KEY_CERT, 0, MANY, 0, OBJ_OK, 1, 1, 0),
    T("legacy-key", R3_INTRO_LEGACY_KEY, 0, MANY, 0, NEED_KEY_1024, 0, 1, 0),
    T("legacy-key-cert", R3_INTRO_LEGACY_KEY_CERT, 0, MANY, 0, OBJ_OK, 0, 1, 0),
    TOKEN_RULE_END,
};

#undef T
#undef MANY

// The tokens of one text and the arena they live in, released together.
class tokenized_t {
 public:
  tokenized_t() : area_(memarea_new()), tokens_(smartlist_new()) {}
  ~tokenized_t()
  {
    // The tokens live in the arena, so they are cleared before it is dropped. Whatever must
    // outlive this object, such as a key or an object body, has to be copied out by the decoders.
    SMARTLIST_FOREACH(tokens_, directory_token_t *, t, token_clear(t));
    smartlist_free(tokens_);
    memarea_drop_all(area_);
  }
  // A copy would release the same arena and list a second time.
  tokenized_t(const tokenized_t &) = delete;
  tokenized_t &operator=(const tokenized_t &) = delete;

  // 0, or -1 when the text breaks the table (logged by the tokenizer).
  int run(const char *start, const char *end, const token_rule_t *table)
  {
    return tokenize_string(area_, start, end, tokens_, table, 0);
  }
  smartlist_t *tokens() const { return tokens_; }
  directory_token_t *find(directory_keyword kw) const
  {
    // Null when the keyword is absent. Callers skip the null check only for keywords that their
    // table makes mandatory.
    return find_opt_by_keyword(tokens_, kw);
  }

 private:
  memarea_t *area_;
  smartlist_t *tokens_;
};

bool object_is(const directory_token_t *tok, const char *type)
{
  // A token without an object has a null type and matches nothing.
  return tok->object_type && !strcmp(tok->object_type, type);
}

// A certificate of `cert_type_wanted` from an object, carrying its signing
// key, signed by it and unexpired. 0 with *cert_out set, or -1 with it null.
int cert_parse_and_validate(zub_cert_t **cert_out, const char *data, size_t data_len,
                            unsigned cert_type_wanted, const char *err_msg)
{
  *cert_out = nullptr;
  zub_cert_t *cert = zub_cert_parse(reinterpret_cast<const uint8_t *>(data), data_len);
  if (!cert) {
    log_warn(LD_REND, "Certificate for %s couldn't be parsed.", err_msg);
    return -1;
  }
  // Without the type check, a certificate issued for one purpose could be presented for another,
  // such as an auth-key certificate in place of the one for the descriptor signing key.
  if (cert->cert_type != cert_type_wanted) {
    log_warn(LD_REND, "Invalid cert type %02x for %s.", unsigned(cert->cert_type), err_msg);
    goto err;
  }
  // Comes before the signature check, which uses the included key.
  if (!cert->signing_key_included) {
    log_warn(LD_REND, "Signing key is NOT included for %s.", err_msg);
    goto err;
  }
  // This proves only that the key inside the certificate signed it, and that it has not expired.
  // Whose key that is remains for the caller to settle, as decode_intro_cert does by comparing it
  // with the descriptor signing key.
  if (zub_cert_checksig(cert, &cert->signing_key, approx_time()) < 0) {
    log_warn(LD_REND, "Invalid signature for %s: %s", err_msg,
             zub_cert_describe_signature_status(cert));
    goto err;
  }
  *cert_out = cert;
  return 0;
err:
  zub_cert_free(cert);
  return -1;
}

// Exactly `len` bytes from the base64 text `src`.
bool decode_exact_base64(uint8_t *dest, size_t len, const char *src)
{
  // Bad base64 gives a negative count and a shorter value a smaller one, so both fail the
  // comparison, and dest is never taken for complete when it is only partly filled.
  return base64_decode(dest, len, src, strlen(src)) == int(len);
}

// The point's link specifiers from the base64 of their list record.
int decode_link_specifiers(const char *b64, smartlist_t *out)
{
  const size_t b64_len = strlen(b64);
  // Rounded up so that unpadded text fits as well: 10 characters give 10 / 4 * 3 + 3 = 9 bytes of
  // room for the 7 they can hold.
  const size_t max_len = b64_len / 4 * 3 + 3;
  auto *decoded = static_cast<uint8_t *>(zub_malloc(max_len));
  link_specifier_list_t *specs = nullptr;
  int ret = -1;
  const int decoded_len = base64_decode(decoded, max_len, b64, b64_len);
  // The parser must consume exactly the decoded bytes; a truncated record or trailing bytes make
  // the whole list invalid.
  if (decoded_len < 0 ||
      link_specifier_list_parse(&specs, decoded, size_t(decoded_len)) != decoded_len)
    goto done;
  for (size_t i = 0; i < link_specifier_list_getlen_specifiers(specs); ++i) {
    const link_specifier_t *ls = link_specifier_list_getconst_specifiers(specs, i);
    auto *spec = zub_new_zero<hs_desc_link_specifier_t>();
    spec->type = ls->ls_type;
    switch (ls->ls_type) {
      case HS_DESC_LSPEC_IPV4:
        // The parsed address is in host order while the address helper takes network order, hence
        // htonl. The port is kept in host order.
        zub_addr_from_ipv4n(&spec->u.ap.addr, htonl(ls->un_ipv4_addr));
        spec->u.ap.port = ls->un_ipv4_port;
        break;
      case HS_DESC_LSPEC_IPV6:
        zub_addr_from_ipv6_bytes(&spec->u.ap.addr, ls->un_ipv6_addr);
        spec->u.ap.port = ls->un_ipv6_port;
        break;
      case HS_DESC_LSPEC_LEGACY_ID:
        memcpy(spec->u.legacy_id, ls->un_legacy_id, sizeof(spec->u.legacy_id));
        break;
      case HS_DESC_LSPEC_ED25519_ID:
        memcpy(spec->u.ed25519_id, ls->un_ed25519_id, sizeof(spec->u.ed25519_id));
        break;
      default:
        // One specifier of an unknown type fails the whole list, and with it the introduction
        // point. This one is not in the list yet, so it is freed here.
        zub_free(spec);
        goto done;
    }
    // From here the list owns the specifier. Entries added before a later failure stay in it and
    // are left to the owner of the introduction point.
    smartlist_add(out, spec);
  }
  ret = 0;
done:
  link_specifier_list_free(specs);
  zub_free(decoded);
  return ret;
}

// The point's ntor onion key: the last good "ntor" line before any bad one.
int decode_intro_onion_key(const tokenized_t &tok, curve25519_public_key_t *key_out)
{
  // The table demands at least one onion-key line, so the list cannot be missing.
  smartlist_t *lines = find_all_by_keyword(tok.tokens(), R3_INTRO_ONION_KEY);
  zub_require(lines);
  int found = 0;
  bool bad = false;
  SMARTLIST_FOREACH_BEGIN(lines, const directory_token_t *, t) {
    zub_require(t->n_args >= 2);
    // Key types other than ntor are passed over, so a point may list further kinds of onion key
    // beside the ntor one.
    if (strcmp(t->args[0], "ntor"))
      continue;
    curve25519_public_key_t key;
    if (curve25519_public_from_base64(&key, t->args[1]) < 0) {
      log_warn(LD_REND, "Introduction point ntor onion-key is invalid");
      bad = true;
      // Reading stops at the first bad ntor key, but an earlier good one still counts. Good A,
      // bad, good B yields A; bad, good B yields -1.
      break;
    }
    *key_out = key;
    found = 1;
  }
  SMARTLIST_FOREACH_END(t);
  smartlist_free(lines);
  // A bad key has already been logged, so this warning is left for a point with no ntor line at
  // all.
  if (!found && !bad)
    log_warn(LD_REND, "Descriptor did not contain ntor onion keys");
  return found ? 0 : -1;
}

// The legacy key, its cross-certificate and the check that it certifies
// the descriptor signing key.
int decode_intro_legacy_key(const tokenized_t &tok, const hs_descriptor_t *desc,
                            hs_desc_intro_point_t *ip)
{
  // Called only when the legacy-key line is present. The NEED_KEY_1024 rule makes the tokenizer
  // supply a parsed key with it, which the assertion below relies on.
  const directory_token_t *key_tok = tok.find(R3_INTRO_LEGACY_KEY);
  zub_require(key_tok->key);
  if (!crypto_pk_public_exponent_ok(key_tok->key)) {
    log_warn(LD_REND, "Introduction point legacy key is invalid");
    return -1;
  }
  // Duplicated because the token's key goes away with the tokens, while the point outlives them.
  ip->legacy.key = crypto_pk_dup_key(key_tok->key);
  const directory_token_t *cert_tok = tok.find(R3_INTRO_LEGACY_KEY_CERT);
  if (!cert_tok) {
    log_warn(LD_REND, "Introduction point legacy key cert is missing");
    return -1;
  }
  if (!object_is(cert_tok, "CROSSCERT") || !cert_tok->object_body) {
    log_info(LD_REND,
             "Introduction point legacy encryption key cross-certification has an unknown "
             "format.");
    return -1;
  }
  ip->legacy.cert.encoded =
      static_cast<uint8_t *>(zub_memdup(cert_tok->object_body, cert_tok->object_size));
  ip->legacy.cert.len = cert_tok->object_size;
  // The time limit lies HS_DESC_CERT_LIFETIME in the past, so a cross-certificate that expired
  // more recently than that is still accepted.
  if (rsa_ed25519_crosscert_check(ip->legacy.cert.encoded, ip->legacy.cert.len, ip->legacy.key,
                                  &desc->plaintext_data.signing_pubkey,
                                  approx_time() - HS_DESC_CERT_LIFETIME) < 0) {
    log_warn(LD_REND,
             "Unable to check cross-certification on the introduction point legacy "
             "encryption key.");
    // Takes back the flag that decode_intro_point_tokens set after the enc-key certificate.
    ip->cross_certified = 0;
    return -1;
  }
  return 0;
}

// One certificate object of a point, checked as itself and under the
// descriptor signing key.
int decode_intro_cert(const directory_token_t *t, unsigned cert_type, const char *label,
                      const char *key_name, const hs_descriptor_t *desc, zub_cert_t **cert_out)
{
  // The certificate goes straight into the caller's field, so it stays there even when the check
  // under the descriptor signing key fails below, and is released with the point.
  if (cert_parse_and_validate(cert_out, t->object_body, t->object_size, cert_type, label) < 0)
    return -1;
  // Made by the descriptor signing key itself, it was just verified under
  // that key; only another included key needs a check of its own.
  const ed25519_public_key_t *signing_pubkey = &desc->plaintext_data.signing_pubkey;
  // Safe to compare at this stage because cert_parse_and_validate has made sure that a signing key
  // is included.
  if (ed25519_pubkey_eq(&(*cert_out)->signing_key, signing_pubkey))
    return 0;
  // The time is 0 because the expiry has just been checked against the current time.
  if (zub_cert_checksig(*cert_out, signing_pubkey, 0) < 0) {
    log_warn(LD_REND, "Invalid %s key signature: %s", key_name,
             zub_cert_describe_signature_status(*cert_out));
    return -1;
  }
  return 0;
}

int decode_intro_point_tokens(const tokenized_t &tok, const hs_descriptor_t *desc,
                              hs_desc_intro_point_t *ip)
{
  // Stops at the first fault and may leave the point half filled; decode_introduction_point then
  // frees it. The lines read without a null check are those the table makes mandatory.
  const directory_token_t *t = tok.find(R3_INTRODUCTION_POINT);
  if (decode_link_specifiers(t->args[0], ip->link_specifiers) < 0) {
    log_warn(LD_REND, "Introduction point has invalid link specifiers");
    return -1;
  }
  if (decode_intro_onion_key(tok, &ip->onion_key) < 0)
    return -1;

  t = tok.find(R3_INTRO_AUTH_KEY);
  if (!object_is(t, "ED25519 CERT")) {
    log_warn(LD_REND, "Unexpected object type for introduction auth key");
    return -1;
  }
  if (decode_intro_cert(t, CERT_TYPE_AUTH_HS_IP_KEY, "introduction point auth-key",
                        "authentication", desc, &ip->auth_key_cert) < 0)
    return -1;

  t = tok.find(R3_INTRO_ENC_KEY);
  // Exactly one enc-key line is allowed, so an unknown type fails the point here, whereas
  // decode_intro_onion_key can skip to another line.
  if (strcmp(t->args[0], "ntor")) {
    log_warn(LD_REND, "Introduction point encryption key is unrecognized.");
    return -1;
  }
  if (curve25519_public_from_base64(&ip->enc_key, t->args[1]) < 0) {
    log_warn(LD_REND, "Introduction point ntor enc-key is invalid");
    return -1;
  }

  t = tok.find(R3_INTRO_ENC_KEY_CERT);
  // The table lets this certificate come without an object, so both its type and its body are
  // checked before use.
  if (!object_is(t, "ED25519 CERT") || !t->object_body) {
    log_warn(LD_REND,
             "Introduction point ntor encryption key cross-certification has an unknown "
             "format.");
    return -1;
  }
  if (decode_intro_cert(t, CERT_TYPE_CROSS_HS_IP_KEYS, "introduction point enc-key-cert",
                        "encryption", desc, &ip->enc_key_cert) < 0)
    return -1;
  // Set before the legacy key is looked at, so that a failed legacy cross-certificate can clear it
  // again.
  ip->cross_certified = 1;

  if (tok.find(R3_INTRO_LEGACY_KEY) && decode_intro_legacy_key(tok, desc, ip) < 0)
    return -1;
  return 0;
}

// The intro points of the inner layer: each piece after an
// "\nintroduction-point " decoded alone, the bad ones dropped.
void decode_intro_points(const hs_descriptor_t *desc, const char *plaintext, size_t len,
                         smartlist_t *out)
{
  // The leading newline ties the match to the start of a line, so the same words inside a line do
  // not open a block.
  static const char marker[] = "\nintroduction-point ";
  const size_t marker_len = sizeof(marker) - 1;
  const char *end = plaintext + len;
  const char *p = static_cast<const char *>(zub_memstr(plaintext, len, marker));
  while (p) {
    const char *body = p + 1;  // "introduction-point " starts the block
    // The search resumes right after the current marker. The marker has 20 characters and body
    // starts at its second, so the offset is 19 and the block cannot find itself again.
    const char *next = static_cast<const char *>(
        zub_memstr(body + marker_len - 1, size_t(end - (body + marker_len - 1)), marker));
    const char *block_end = next ? next : end;
    // The block is copied because the point decoder takes a NUL-terminated text without a length.
    // It ends just before the newline that opens the next block, or at the end of the layer.
    char *block = zub_memdup_nulterm(body, size_t(block_end - body));
    hs_desc_intro_point_t *ip = decode_introduction_point(desc, block);
    if (ip)
      smartlist_add(out, ip);
    // The copy holds decrypted text, so it is wiped before it is freed, whether or not the point
    // was good.
    memwipe(block, 0, size_t(block_end - body));
    zub_free(block);
    p = next;
  }
}

int decode_auth_client(const directory_token_t *t, hs_desc_authorized_client_t *client)
{
  zub_require(t->n_args >= 3);
  // The arguments are client id, IV and encrypted cookie in that order, and each must decode to
  // exactly the size of its field.
  return decode_exact_base64(client->client_id, sizeof(client->client_id), t->args[0]) &&
                 decode_exact_base64(client->iv, sizeof(client->iv), t->args[1]) &&
                 decode_exact_base64(client->encrypted_cookie, sizeof(client->encrypted_cookie),
                                     t->args[2])
             ? 0
             : -1;
}

// Copies a MESSAGE object that holds more than salt and MAC.
int take_encrypted_object(const directory_token_t *t, const char *wrong_type_msg, uint8_t **blob,
                          size_t *blob_size)
{
  if (!object_is(t, "MESSAGE")) {
    log_warn(LD_REND, "%s", wrong_type_msg);
    return -1;
  }
  // Checked before copying, so blob and blob_size are untouched on failure and the decryption step
  // never receives a blob too short to hold salt and MAC.
  if (!hs_desc_encrypted_blob_length_is_valid(t->object_size))
    return -1;
  *blob = static_cast<uint8_t *>(zub_memdup(t->object_body, t->object_size));
  *blob_size = t->object_size;
  return 0;
}

int decode_plaintext_tokens(const char *encoded, size_t encoded_len, const tokenized_t &tok,
                            hs_desc_plaintext_data_t *pt)
{
  int ok = 0;
  const directory_token_t *t = tok.find(R_HS_DESCRIPTOR);
  pt->version = uint32_t(zub_parse_ulong(t->args[0], 10, 0, UINT32_MAX, &ok, nullptr));
  if (!ok) {
    log_warn(LD_REND, "Service descriptor has unparseable version %s", escaped(t->args[0]));
    return -1;
  }
  // The version has to be equal, so lower versions are refused as well as higher ones. The
  // decoders of the inner layers rely on this and treat another version as a bug.
  if (pt->version != HS_DESC_SUPPORTED_FORMAT_VERSION_MAX) {
    log_warn(LD_REND, "Service descriptor has unsupported version %u", unsigned(pt->version));
    return -1;
  }

  t = tok.find(R3_DESC_LIFETIME);
  // Held in 64 bits: even the largest accepted number, 4294967295 minutes, multiplies by 60 in the
  // warning below without overflow.
  const uint64_t minutes = zub_parse_uint64(t->args[0], 10, 0, UINT32_MAX, &ok, nullptr);
  if (!ok) {
    log_warn(LD_REND, "Service descriptor lifetime value is invalid");
    return -1;
  }
  // Compared as minutes: seconds in 32 bits would wrap for a huge value.
  if (minutes > HS_DESC_MAX_LIFETIME / 60) {
    log_warn(LD_REND, "Service descriptor lifetime is too big. Got %" PRIu64 " but max is %d",
             minutes * 60, HS_DESC_MAX_LIFETIME);
    return -1;
  }
  // The limit above keeps the product within 32 bits; 180 minutes, say, are stored as 10800
  // seconds.
  pt->lifetime_sec = uint32_t(minutes * 60);

  t = tok.find(R3_DESC_SIGNING_CERT);
  if (!object_is(t, "ED25519 CERT")) {
    log_warn(LD_REND, "Service descriptor signing cert wrong type (%s)",
             t->object_type ? escaped(t->object_type) : "");
    return -1;
  }
  if (cert_parse_and_validate(&pt->signing_key_cert, t->object_body, t->object_size,
                              CERT_TYPE_SIGNING_HS_DESC, "service descriptor signing key") < 0)
    return -1;
  // The certificate links the two keys: the blinded key signs it, and the key it certifies signs
  // the descriptor. signing_pubkey must be set before the signature check below, and the
  // introduction-point certificates are later checked under it too.
  pt->signing_pubkey = pt->signing_key_cert->signed_key;
  pt->blinded_pubkey = pt->signing_key_cert->signing_key;

  t = tok.find(R3_REVISION_COUNTER);
  // The full 64-bit range is allowed, so code that compares or increments counters cannot count on
  // spare room at the top.
  pt->revision_counter = zub_parse_uint64(t->args[0], 10, 0, UINT64_MAX, &ok, nullptr);
  if (!ok) {
    log_warn(LD_REND, "Service descriptor revision-counter is invalid");
    return -1;
  }

  if (take_encrypted_object(tok.find(R3_SUPERENCRYPTED),
                            "Desc superencrypted data section is invalid",
                            &pt->superencrypted_blob, &pt->superencrypted_blob_size) < 0)
    return -1;

  t = tok.find(R3_SIGNATURE);
  const size_t sig_len = strlen(t->args[0]);
  if (sig_len != ED25519_SIG_BASE64_LEN) {
    log_warn(LD_REND, "Service descriptor has an invalid signature length.Exptected %d but got %lu",
             ED25519_SIG_BASE64_LEN, (unsigned long)sig_len);
    return -1;
  }
  ed25519_signature_t sig;
  if (ed25519_signature_from_base64(&sig, t->args[0]) < 0) {
    log_warn(LD_REND, "Service descriptor does not contain a valid signature");
    return -1;
  }
  // The signature covers the raw text, so its start is searched for there, not taken from the
  // tokens.
  const char *sig_line =
      static_cast<const char *>(zub_memstr(encoded, encoded_len, "\nsignature "));
  if (!sig_line) {
    log_warn(LD_GENERAL, "Malformed signature line. Rejecting.");
    return -1;
  }
  // The newline before the signature line is signed, the line itself is not. With the match at
  // offset 500, the first 501 bytes are covered.
  const size_t signed_len = size_t(sig_line - encoded) + 1;
  // This is the last step, so the fields of pt are filled before the signature has been verified.
  // They may be used only after a return of 0; on failure hs_desc_decode_plaintext frees them.
  if (ed25519_checksig_prefixed(&sig, reinterpret_cast<const uint8_t *>(encoded), signed_len,
                                HS_DESC_SIG_PREFIX, &pt->signing_pubkey) < 0) {
    log_warn(LD_REND, "Invalid signature on service descriptor");
    return -1;
  }
  return 0;
}

int decode_superencrypted_tokens(const tokenized_t &tok, hs_desc_superencrypted_data_t *out)
{
  const directory_token_t *t = tok.find(R3_DESC_AUTH_TYPE);
  // Only this type is understood, and the ephemeral key and client lines below are read according
  // to it.
  if (strcmp(t->args[0], "x25519")) {
    log_warn(LD_DIR, "Unrecognized desc auth type");
    return -1;
  }
  t = tok.find(R3_DESC_AUTH_KEY);
  if (curve25519_public_from_base64(&out->auth_ephemeral_pubkey, t->args[0]) < 0) {
    log_warn(LD_DIR, "Bogus desc auth ephemeral key in HS desc");
    return -1;
  }
  out->clients = smartlist_new();
  smartlist_t *lines = find_all_by_keyword(tok.tokens(), R3_DESC_AUTH_CLIENT);
  zub_require(lines);
  int ret = 0;
  SMARTLIST_FOREACH_BEGIN(lines, const directory_token_t *, line) {
    auto *client = zub_new_zero<hs_desc_authorized_client_t>();
    // Added before it is decoded, so that a client that fails is released together with the list.
    smartlist_add(out->clients, client);
    if (decode_auth_client(line, client) < 0) {
      log_warn(LD_REND, "Descriptor client authorization section can't be decoded.");
      ret = -1;
      // One bad client line refuses the whole layer, unlike a bad introduction point, which is
      // dropped alone.
      break;
    }
  }
  SMARTLIST_FOREACH_END(line);
  // Frees only the list of matches; the tokens in it belong to tok. It comes before the return so
  // that the failure path does not leak it.
  smartlist_free(lines);
  if (ret < 0)
    return -1;
  return take_encrypted_object(tok.find(R3_ENCRYPTED), "Desc encrypted data section is invalid",
                               &out->encrypted_blob, &out->encrypted_blob_size);
}

int decode_encrypted_tokens(const hs_descriptor_t *desc, const char *plaintext, size_t len,
                            const tokenized_t &tok, hs_desc_encrypted_data_t *out)
{
  const directory_token_t *t = tok.find(R3_CREATE2_FORMATS);
  smartlist_t *items = smartlist_new();
  smartlist_split_string(items, t->args[0], " ", SPLIT_SKIP_EMPTY, 0);
  SMARTLIST_FOREACH_BEGIN(items, const char *, item) {
    int ok = 0;
    // Zero is out of range and counts as unparseable, as does anything above 65535. Such items are
    // logged and skipped without failing the layer.
    const unsigned long type = zub_parse_ulong(item, 10, 1, UINT16_MAX, &ok, nullptr);
    if (!ok) {
      log_warn(LD_REND, "Unparseable value %s in create2 list", escaped(item));
      continue;
    }
    // Other valid types are ignored: the list "2 x 5" warns about x, passes over 5 and is accepted
    // because of the 2. A list without a 2 is refused below.
    if (type == 2)
      out->create2_ntor = 1;
  }
  SMARTLIST_FOREACH_END(item);
  smartlist_free_strings(items);
  if (!out->create2_ntor) {
    log_warn(LD_REND, "Service create2-formats does not include ntor.");
    return -1;
  }

  // Without this line intro_auth_types stays null, which tells it apart from a list that was
  // given.
  if ((t = tok.find(R3_INTRO_AUTH_REQUIRED))) {
    out->intro_auth_types = smartlist_new();
    if (t->n_args >= 1)
      smartlist_split_string(out->intro_auth_types, t->args[0], " ", 0, 0);
    bool has_ed25519 = false;
    // A prefix match on any one entry is enough; the other entries stay in the list as they are. A
    // line without arguments leaves the list empty and is refused.
    SMARTLIST_FOREACH(out->intro_auth_types, const char *, type,
                      has_ed25519 = has_ed25519 || !strcmpstart(type, "ed25519"));
    if (!has_ed25519) {
      log_warn(LD_REND, "Service descriptor authentication type has invalid entry(ies).");
      return -1;
    }
  }
  if (tok.find(R3_SINGLE_ONION_SERVICE))
    out->single_onion_service = 1;

  out->intro_points = smartlist_new();
  decode_intro_points(desc, plaintext, len, out->intro_points);
  // Only points that decoded are counted, so one block too many still passes if a bad one was
  // dropped. An empty list is no error.
  if (smartlist_len(out->intro_points) > HS_CONFIG_V3_MAX_INTRO_POINTS) {
    log_warn(LD_REND,
             "Service descriptor contains too many introduction points. Maximum allowed is %d "
             "but we have %d",
             HS_CONFIG_V3_MAX_INTRO_POINTS, smartlist_len(out->intro_points));
    return -1;
  }
  return 0;
}

// Decrypts one layer of `desc` (the inner one with `cookie` when given),
// logging a failure as both the layer's and the descriptor's.
size_t decrypt_layer_or_warn(const hs_descriptor_t *desc, const uint8_t *blob, size_t blob_len,
                             const uint8_t *cookie, bool superencrypted, char **out)
{
  // The length doubles as the status: 0 means failure, and the callers then leave without parsing
  // or freeing the text.
  const size_t len = decrypt_desc_layer(desc, blob, blob_len, cookie, superencrypted, out);
  if (!len) {
    log_warn(LD_REND, superencrypted ? "Decrypting superencrypted desc failed."
                                     : "Decrypting encrypted desc failed.");
    log_warn(LD_REND, "Service descriptor decryption failed.");
  }
  return len;
}

void free_plaintext(char *&text, size_t len)
{
  if (!text)
    return;
  // The length must be the one that decryption returned, so that the whole decrypted text is
  // overwritten before its memory is given back.
  memwipe(text, 0, len);
  zub_free(text);
}

}  // namespace

// ---- The layer parsers ----

hs_desc_intro_point_t *decode_introduction_point(const hs_descriptor_t *desc, const char *text)
{
  zub_require(desc && text);
  tokenized_t tok;
  // With a null end the tokenizer reads up to the terminating NUL, so text has to be
  // NUL-terminated.
  if (tok.run(text, nullptr, hs_desc_intro_point_v3_token_table) < 0) {
    log_warn(LD_REND, "Introduction point is not parseable");
    return nullptr;
  }
  hs_desc_intro_point_t *ip = hs_desc_intro_point_new();
  if (decode_intro_point_tokens(tok, desc, ip) < 0)
    hs_desc_intro_point_free(ip);
  return ip;
}

int decode_superencrypted_plaintext(const char *plaintext, size_t len,
                                    hs_desc_superencrypted_data_t *out)
{
  zub_require(plaintext && out);
  // Cleared before the first return, so that the caller may free the contents whatever the
  // outcome.
  memset(out, 0, sizeof(*out));
  tokenized_t tok;
  if (tok.run(plaintext, plaintext + len, hs_desc_superencrypted_v3_token_table) < 0) {
    log_warn(LD_REND, "Superencrypted service descriptor is not parseable.");
    return -1;
  }
  if (decode_superencrypted_tokens(tok, out) < 0) {
    // Releases the client list and anything else already gathered, so a failed layer leaves
    // nothing for the caller to use.
    hs_desc_superencrypted_data_free_contents(out);
    return -1;
  }
  return 0;
}

int decode_encrypted_plaintext(const hs_descriptor_t *desc, const char *plaintext, size_t len,
                               hs_desc_encrypted_data_t *out)
{
  zub_require(desc && plaintext && out);
  memset(out, 0, sizeof(*out));
  tokenized_t tok;
  if (tok.run(plaintext, plaintext + len, hs_desc_encrypted_v3_token_table) < 0) {
    log_warn(LD_REND, "Encrypted service descriptor is not parseable.");
    return -1;
  }
  // The descriptor is passed along because the introduction-point certificates are checked under
  // its signing key, so its outer layer must have been decoded by then.
  if (decode_encrypted_tokens(desc, plaintext, len, tok, out) < 0) {
    hs_desc_encrypted_data_free_contents(out);
    return -1;
  }
  return 0;
}

// ---- The layers ----

int hs_desc_decode_plaintext(const char *encoded, hs_desc_plaintext_data_t *plaintext)
{
  zub_require(encoded && plaintext);
  memset(plaintext, 0, sizeof(*plaintext));
  const size_t len = strlen(encoded);
  // A text of exactly the maximum size is refused too. The check precedes tokenizing, so an
  // oversized text costs no parsing.
  if (len >= hs_cache_get_max_descriptor_size()) {
    log_warn(LD_REND, "Service descriptor is too big (%lu bytes)", (unsigned long)len);
    return -1;
  }
  tokenized_t tok;
  if (tok.run(encoded, encoded + len, hs_desc_v3_token_table) < 0) {
    log_warn(LD_REND, "Service descriptor is not parseable");
    return -1;
  }
  if (decode_plaintext_tokens(encoded, len, tok, plaintext) < 0) {
    hs_desc_plaintext_data_free_contents(plaintext);
    return -1;
  }
  return 0;
}

int hs_desc_decode_superencrypted(const hs_descriptor_t *desc,
                                  hs_desc_superencrypted_data_t *desc_out)
{
  zub_require(desc && desc_out);
  memset(desc_out, 0, sizeof(*desc_out));
  if (zub_bug_if(desc->plaintext_data.version != HS_DESC_SUPPORTED_FORMAT_VERSION_MAX))
    return -1;
  // The blob comes from a successful hs_desc_decode_plaintext, so calling this on a descriptor
  // whose outer layer was not decoded trips the assertion.
  zub_require(desc->plaintext_data.superencrypted_blob);
  char *text = nullptr;
  // No cookie is passed for this layer: the data needed to recover one, the ephemeral key and the
  // client lines, is only found inside it.
  const size_t len =
      decrypt_layer_or_warn(desc, desc->plaintext_data.superencrypted_blob,
                            desc->plaintext_data.superencrypted_blob_size, nullptr, true, &text);
  if (!len)
    return -1;
  const int ret = decode_superencrypted_plaintext(text, len, desc_out);
  // Wiped and freed whether or not parsing succeeded. This is possible because the parser copies
  // the inner blob and keeps no pointer into the text.
  free_plaintext(text, len);
  return ret;
}

int hs_desc_decode_encrypted(const hs_descriptor_t *desc,
                             const curve25519_secret_key_t *client_auth_sk,
                             hs_desc_encrypted_data_t *desc_out)
{
  zub_require(desc && desc_out);
  memset(desc_out, 0, sizeof(*desc_out));
  if (zub_bug_if(desc->plaintext_data.version != HS_DESC_SUPPORTED_FORMAT_VERSION_MAX))
    return -1;
  // The middle layer must have been decoded into the descriptor first, as it supplies both this
  // blob and the client list.
  zub_require(desc->superencrypted_data.encrypted_blob);
  uint8_t cookie[HS_DESC_DESCRIPTOR_COOKIE_LEN];
  int have_cookie = 0;
  const smartlist_t *clients = desc->superencrypted_data.clients;
  // The cookie is looked for only with a client key and at least one client entry. If none is
  // recovered, decryption is still tried without it, since a descriptor may need no client
  // authorization.
  if (client_auth_sk && clients && smartlist_len(clients) > 0)
    have_cookie = decrypt_descriptor_cookie(desc, client_auth_sk, cookie);
  char *text = nullptr;
  const size_t len = decrypt_layer_or_warn(desc, desc->superencrypted_data.encrypted_blob,
                                           desc->superencrypted_data.encrypted_blob_size,
                                           have_cookie ? cookie : nullptr, false, &text);
  // Wiped before the length is checked, so the failure path does not leave the cookie on the
  // stack.
  memwipe(cookie, 0, sizeof(cookie));
  if (!len)
    return -1;
  const int ret = decode_encrypted_plaintext(desc, text, len, desc_out);
  free_plaintext(text, len);
  return ret;
}

int hs_desc_decode_descriptor(const char *encoded, const uint8_t *subcredential,
                              const curve25519_secret_key_t *client_auth_sk,
                              hs_descriptor_t **desc_out)
{
  zub_require(encoded);
  // Set to null first, so the caller never sees a stale pointer after a failure.
  if (desc_out)
    *desc_out = nullptr;
  if (zub_bug_if(!subcredential || safe_mem_is_zero(subcredential, DIGEST256_LEN))) {
    log_warn(LD_REND, "Tried to decrypt without subcred. Impossible!");
    return -1;
  }
  auto *desc = zub_new_zero<hs_descriptor_t>();
  // Stored before any layer is decrypted, since the decryption helpers are given nothing but the
  // descriptor to take it from.
  memcpy(desc->subcredential, subcredential, sizeof(desc->subcredential));
  // The order is fixed: each layer yields the blob that the next one decrypts, and the first
  // failure skips the rest.
  if (hs_desc_decode_plaintext(encoded, &desc->plaintext_data) < 0 ||
      hs_desc_decode_superencrypted(desc, &desc->superencrypted_data) < 0 ||
      hs_desc_decode_encrypted(desc, client_auth_sk, &desc->encrypted_data) < 0) {
    hs_descriptor_free(desc);
    return -1;
  }
  // With a null desc_out the call only tells whether the descriptor decodes; otherwise the caller
  // takes ownership.
  if (desc_out)
    *desc_out = desc;
  else
    hs_descriptor_free(desc);
  return 0;
}
