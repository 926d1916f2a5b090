/*
 * Lays out the request for an introduction point and its answer, both built around the shared
 * extension list. While the request is parsed, markers between the fields note where the
 * authenticated spans begin and end.
 */
#include "quendle/hs/cell_establish_intro.h"

static constexpr quendle::ops<qdl_cell_extension_t> qdl_cell_extension_ops{
    qdl_cell_extension_check, qdl_cell_extension_encoded_len, qdl_cell_extension_encode,
    qdl_cell_extension_parse};

// qdl_cell_establish_intro_t

static constexpr quendle::record_def qdl_cell_establish_intro_def{
    qdl_cell_establish_intro_new, qdl_cell_establish_intro_free_, [](auto &v, auto *r) {
      // A marker adds no bytes. It points into the caller's input, so it is valid only while that
      // buffer lives, and the free function leaves it alone.
      v.marker(r->start_cell);
      v.num_in(r->auth_key_type, quendle::one_of<0, 1, 2>{});
      v.counted(r->auth_key_len, r->auth_key, "Length mismatch for auth_key");
      v.nested(r->extensions, qdl_cell_extension_ops);
      v.marker(r->end_mac_fields);
      v.fixed(r->handshake_mac);
      v.marker(r->end_sig_fields);
      // With a 32-byte key, an empty list and a 64-byte signature, the MAC span is 1 + 2 + 32 + 1
      // = 36 bytes, the signed span 68 and the cell 134.
      v.counted(r->sig_len, r->sig, "Length mismatch for sig");
    }};

qdl_cell_establish_intro_t *qdl_cell_establish_intro_new(void)
{
  return quendle::make<qdl_cell_establish_intro_t>();
}

void qdl_cell_establish_intro_free_(qdl_cell_establish_intro_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->auth_key);
  quendle::release(obj->extensions, qdl_cell_extension_free_);
  quendle::release(obj->sig);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(qdl_cell_establish_intro)

// qdl_cell_intro_established_t

static constexpr quendle::record_def qdl_cell_intro_established_def{
    qdl_cell_intro_established_new, qdl_cell_intro_established_free_, [](auto &v, auto *r) {
      v.nested(r->extensions, qdl_cell_extension_ops);
    }};

qdl_cell_intro_established_t *qdl_cell_intro_established_new(void)
{
  return quendle::make<qdl_cell_intro_established_t>();
}

void qdl_cell_intro_established_free_(qdl_cell_intro_established_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->extensions, qdl_cell_extension_free_);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(qdl_cell_intro_established)
