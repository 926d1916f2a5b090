/*
 * Defines the wire layout and the ownership of the circuit-extension, link-specifier and
 * certificate records. Each record has a visitor that walks its fields in wire order, a
 * constructor and a free function, and the macro after them supplies the codec functions. An ops
 * table bundles a record's check, length, encode and parse functions so that an enclosing record
 * can visit it as a member, so inner records are defined before those that hold them. The order of
 * the visitor's calls is the wire format: moving one changes the bytes.
 */
#include "quendle/ed25519_cert.h"

// The certificate extension that carries the signing key.
constexpr uint8_t EXT_SIGNED_WITH_KEY = 4;

// create2_cell_body_t

static constexpr quendle::record_def create2_cell_body_def{
    create2_cell_body_new, create2_cell_body_free_, [](auto &v, auto *r) {
      v.num(r->handshake_type);
      // The count must equal the array's length, or the check fails with this message. With
      // handshake_len 84 and 84 data bytes the body takes 2 + 2 + 84 = 88 bytes.
      v.counted(r->handshake_len, r->handshake_data, "Length mismatch for handshake_data");
    }};

create2_cell_body_t *create2_cell_body_new(void)
{
  return quendle::make<create2_cell_body_t>();
}

void create2_cell_body_free_(create2_cell_body_t *obj)
{
  // The early return is needed because the next step reads a member of obj.
  if (!obj)
    return;
  quendle::release(obj->handshake_data);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(create2_cell_body)

static constexpr quendle::ops<create2_cell_body_t> create2_cell_body_ops{
    create2_cell_body_check, create2_cell_body_encoded_len, create2_cell_body_encode,
    create2_cell_body_parse};

// extend1_cell_body_t

static constexpr quendle::record_def extend1_cell_body_def{
    extend1_cell_body_new, extend1_cell_body_free_, [](auto &v, auto *r) {
      // Every field has a fixed size, 4 + 2 + 186 + 20 = 212 bytes, and lies inside the record, so
      // the free function has no array to release.
      v.num(r->ipv4addr);
      v.num(r->port);
      v.fixed(r->onionskin);
      v.fixed(r->identity);
    }};

extend1_cell_body_t *extend1_cell_body_new(void)
{
  return quendle::make<extend1_cell_body_t>();
}

void extend1_cell_body_free_(extend1_cell_body_t *obj)
{
  if (obj)
    quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(extend1_cell_body)

// link_specifier_t

static constexpr quendle::record_def link_specifier_def{
    link_specifier_new, link_specifier_free_, [](auto &v, auto *r) {
      v.num(r->ls_type);
      // The length precedes the body it measures, so its handle is kept for len_body, which ties
      // it to what the switch visits: 4 + 2 = 6 bytes for LS_IPV4, 16 + 2 = 18 for LS_IPV6.
      auto len = v.len_field(r->ls_len);
      v.len_body(len, [&] {
        // Parsing relies on ls_type having been visited already, as its value picks the body's
        // layout.
        switch (r->ls_type) {
        case LS_IPV4:
          v.num(r->un_ipv4_addr);
          v.num(r->un_ipv4_port);
          break;
        case LS_IPV6:
          v.fixed(r->un_ipv6_addr);
          v.num(r->un_ipv6_port);
          break;
        case LS_LEGACY_ID:
          v.fixed(r->un_legacy_id);
          break;
        case LS_ED25519_ID:
          v.fixed(r->un_ed25519_id);
          break;
        default:
          // An unknown type takes all the bytes its length allows, so it can be encoded again
          // unchanged.
          v.rest(r->un_unrecognized);
          break;
        }
      });
    }};

link_specifier_t *link_specifier_new(void)
{
  return quendle::make<link_specifier_t>();
}

void link_specifier_free_(link_specifier_t *obj)
{
  if (!obj)
    return;
  // This is a separate member, not part of a union, so it is released whatever ls_type now says.
  quendle::release(obj->un_unrecognized);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(link_specifier)

static constexpr quendle::ops<link_specifier_t> link_specifier_ops{
    link_specifier_check, link_specifier_encoded_len, link_specifier_encode,
    link_specifier_parse};

// link_specifier_list_t

static constexpr quendle::record_def link_specifier_list_def{
    link_specifier_list_new, link_specifier_list_free_, [](auto &v, auto *r) {
      // Each element is a whole record with its own length. An LS_IPV4 and an LS_ED25519_ID
      // specifier give 1 + (2 + 6) + (2 + 32) = 43 bytes.
      v.counted(r->n_specifiers, r->specifiers, "Length mismatch for specifiers", link_specifier_ops);
    }};

link_specifier_list_t *link_specifier_list_new(void)
{
  return quendle::make<link_specifier_list_t>();
}

void link_specifier_list_free_(link_specifier_list_t *obj)
{
  if (!obj)
    return;
  // The array holds owned pointers, so the element free function is passed along; without it the
  // specifiers would leak.
  quendle::release(obj->specifiers, link_specifier_free_);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(link_specifier_list)

// extend2_cell_body_t

static constexpr quendle::record_def extend2_cell_body_def{
    extend2_cell_body_new, extend2_cell_body_free_, [](auto &v, auto *r) {
      v.counted(r->n_specifiers, r->ls, "Length mismatch for ls", link_specifier_ops);
      // No outer length precedes this part; its own handshake_len says where it ends.
      v.nested(r->create2, create2_cell_body_ops);
    }};

extend2_cell_body_t *extend2_cell_body_new(void)
{
  return quendle::make<extend2_cell_body_t>();
}

void extend2_cell_body_free_(extend2_cell_body_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->ls, link_specifier_free_);
  quendle::release(obj->create2, create2_cell_body_free_);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(extend2_cell_body)

// ed25519_cert_extension_t

static constexpr quendle::record_def ed25519_cert_extension_def{
    ed25519_cert_extension_new, ed25519_cert_extension_free_, [](auto &v, auto *r) {
      // The length comes before type and flags but counts only the body: a signing-key extension
      // stores 32 and takes 2 + 1 + 1 + 32 = 36 bytes.
      auto len = v.len_field(r->ext_length);
      v.num(r->ext_type);
      v.num(r->ext_flags);
      v.len_body(len, [&] {
        if (r->ext_type == EXT_SIGNED_WITH_KEY)
          v.fixed(r->un_signing_key);
        else
          v.rest(r->un_unparsed);
      });
    }};

ed25519_cert_extension_t *ed25519_cert_extension_new(void)
{
  return quendle::make<ed25519_cert_extension_t>();
}

void ed25519_cert_extension_free_(ed25519_cert_extension_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->un_unparsed);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(ed25519_cert_extension)

static constexpr quendle::ops<ed25519_cert_extension_t> ed25519_cert_extension_ops{
    ed25519_cert_extension_check, ed25519_cert_extension_encoded_len,
    ed25519_cert_extension_encode, ed25519_cert_extension_parse};

// ed25519_cert_t

static constexpr quendle::record_def ed25519_cert_def{
    ed25519_cert_new, ed25519_cert_free_, [](auto &v, auto *r) {
      // Without extensions the fields add up to 1 + 1 + 4 + 1 + 32 + 1 + 64 = 104 bytes; one
      // signing-key extension makes it 140.
      v.num_in(r->version, quendle::one_of<1>{});
      v.num(r->cert_type);
      v.num(r->exp_field);
      v.num(r->cert_key_type);
      v.fixed(r->certified_key);
      v.counted(r->n_extensions, r->ext, "Length mismatch for ext", ed25519_cert_extension_ops);
      v.fixed(r->signature);
    }};

ed25519_cert_t *ed25519_cert_new(void)
{
  auto *obj = quendle::make<ed25519_cert_t>();
  // Zero is not an accepted version, so a new certificate would otherwise fail its check.
  obj->version = 1;
  return obj;
}

void ed25519_cert_free_(ed25519_cert_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->ext, ed25519_cert_extension_free_);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(ed25519_cert)
