/*
 * Lays out three records: the introduction request, its acknowledgement, and the contents with the
 * rendezvous cookie, onion key and link specifiers. The request carries its encrypted part as raw
 * bytes; the third record is a codec of its own and is not nested in the request. All three hold
 * an extension list, visited through the ops table below and freed with its owner.
 */
#include "quendle/hs/cell_introduce1.h"

static constexpr quendle::ops<qdl_cell_extension_t> qdl_cell_extension_ops{
    qdl_cell_extension_check, qdl_cell_extension_encoded_len, qdl_cell_extension_encode,
    qdl_cell_extension_parse};
static constexpr quendle::ops<link_specifier_t> link_specifier_ops{link_specifier_check,
                                                                   link_specifier_encoded_len,
                                                                   link_specifier_encode,
                                                                   link_specifier_parse};

// qdl_cell_introduce1_t

static constexpr quendle::record_def qdl_cell_introduce1_def{
    qdl_cell_introduce1_new, qdl_cell_introduce1_free_, [](auto &v, auto *r) {
      v.fixed(r->legacy_key_id);
      v.num_in(r->auth_key_type, quendle::one_of<0, 1, 2>{});
      v.counted(r->auth_key_len, r->auth_key, "Length mismatch for auth_key");
      // The list ends by its own count, which is how parsing finds the start of the encrypted
      // bytes.
      v.nested(r->extensions, qdl_cell_extension_ops);
      // This has no length on the wire and takes whatever remains, so it must stay the last field.
      v.rest(r->encrypted);
    }};

qdl_cell_introduce1_t *qdl_cell_introduce1_new(void)
{
  return quendle::make<qdl_cell_introduce1_t>();
}

void qdl_cell_introduce1_free_(qdl_cell_introduce1_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->auth_key);
  quendle::release(obj->extensions, qdl_cell_extension_free_);
  quendle::release(obj->encrypted);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(qdl_cell_introduce1)

// qdl_cell_introduce_ack_t

static constexpr quendle::record_def qdl_cell_introduce_ack_def{
    qdl_cell_introduce_ack_new, qdl_cell_introduce_ack_free_, [](auto &v, auto *r) {
      // A status above 3 is refused, both in the check and in parsing.
      v.num_in(r->status, quendle::one_of<0, 1, 2, 3>{});
      v.nested(r->extensions, qdl_cell_extension_ops);
    }};

qdl_cell_introduce_ack_t *qdl_cell_introduce_ack_new(void)
{
  return quendle::make<qdl_cell_introduce_ack_t>();
}

void qdl_cell_introduce_ack_free_(qdl_cell_introduce_ack_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->extensions, qdl_cell_extension_free_);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(qdl_cell_introduce_ack)

// qdl_cell_introduce_encrypted_t

static constexpr quendle::record_def qdl_cell_introduce_encrypted_def{
    qdl_cell_introduce_encrypted_new, qdl_cell_introduce_encrypted_free_, [](auto &v, auto *r) {
      v.fixed(r->rend_cookie);
      v.nested(r->extensions, qdl_cell_extension_ops);
      v.num_in(r->onion_key_type, quendle::one_of<HS_CELL_ONION_KEY_TYPE_NTOR>{});
      v.counted(r->onion_key_len, r->onion_key, "Length mismatch for onion_key");
      // The names are close: nspec is the count and nspecs the array, and the two must agree.
      v.counted(r->nspec, r->nspecs, "Length mismatch for nspecs", link_specifier_ops);
      // Padding takes all bytes after the last specifier, so a field added behind it would find
      // none left.
      v.rest(r->pad);
    }};

qdl_cell_introduce_encrypted_t *qdl_cell_introduce_encrypted_new(void)
{
  auto *obj = quendle::make<qdl_cell_introduce_encrypted_t>();
  // Just one key type passes the check, so a new record starts with it.
  obj->onion_key_type = HS_CELL_ONION_KEY_TYPE_NTOR;
  return obj;
}

void qdl_cell_introduce_encrypted_free_(qdl_cell_introduce_encrypted_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->extensions, qdl_cell_extension_free_);
  quendle::release(obj->onion_key);
  // The specifiers are owned records and need their own free function, while the key and the
  // padding are plain arrays.
  quendle::release(obj->nspecs, link_specifier_free_);
  quendle::release(obj->pad);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(qdl_cell_introduce_encrypted)
