/*
 * Defines the extension list and its fields as two nested records, the inner one first because the
 * list visits its elements through the inner ops table. Freeing the list frees its fields too.
 */
#include "quendle/hs/cell_common.h"

// qdl_cell_extension_fields_t

static constexpr quendle::record_def qdl_cell_extension_fields_def{
    qdl_cell_extension_fields_new, qdl_cell_extension_fields_free_, [](auto &v, auto *r) {
      v.num(r->field_type);
      // A field with a 5-byte body has field_len 5 and takes 1 + 1 + 5 = 7 bytes.
      v.counted(r->field_len, r->field, "Length mismatch for field");
    }};

qdl_cell_extension_fields_t *qdl_cell_extension_fields_new(void)
{
  return quendle::make<qdl_cell_extension_fields_t>();
}

void qdl_cell_extension_fields_free_(qdl_cell_extension_fields_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->field);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(qdl_cell_extension_fields)

static constexpr quendle::ops<qdl_cell_extension_fields_t> qdl_cell_extension_fields_ops{
    qdl_cell_extension_fields_check, qdl_cell_extension_fields_encoded_len,
    qdl_cell_extension_fields_encode, qdl_cell_extension_fields_parse};

// qdl_cell_extension_t

static constexpr quendle::record_def qdl_cell_extension_def{
    qdl_cell_extension_new, qdl_cell_extension_free_, [](auto &v, auto *r) {
      // An empty list is still one byte, a zero count; with the 7-byte field above it takes 8.
      v.counted(r->num, r->fields, "Length mismatch for fields", qdl_cell_extension_fields_ops);
    }};

qdl_cell_extension_t *qdl_cell_extension_new(void)
{
  return quendle::make<qdl_cell_extension_t>();
}

void qdl_cell_extension_free_(qdl_cell_extension_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->fields, qdl_cell_extension_fields_free_);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(qdl_cell_extension)
