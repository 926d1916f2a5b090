#include "quendle/hs/cell_rendezvous.h"

// qdl_cell_rendezvous1_t

static constexpr quendle::record_def qdl_cell_rendezvous1_def{
    qdl_cell_rendezvous1_new, qdl_cell_rendezvous1_free_, [](auto &v, auto *r) {
      v.fixed(r->rendezvous_cookie);
      v.rest(r->handshake_info);
    }};

qdl_cell_rendezvous1_t *qdl_cell_rendezvous1_new(void)
{
  return quendle::make<qdl_cell_rendezvous1_t>();
}

void qdl_cell_rendezvous1_free_(qdl_cell_rendezvous1_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->handshake_info);
  quendle::destroy(obj);
}

const char *qdl_cell_rendezvous1_check(const qdl_cell_rendezvous1_t *obj)
{
  return quendle::check(qdl_cell_rendezvous1_def, obj);
}

ssize_t qdl_cell_rendezvous1_encoded_len(const qdl_cell_rendezvous1_t *obj)
{
  return quendle::encoded_len(qdl_cell_rendezvous1_def, obj);
}

int qdl_cell_rendezvous1_clear_errors(qdl_cell_rendezvous1_t *obj)
{
  return quendle::clear_errors(obj);
}

ssize_t qdl_cell_rendezvous1_encode(uint8_t *output, size_t avail,
                                    const qdl_cell_rendezvous1_t *obj)
{
  return quendle::encode(qdl_cell_rendezvous1_def, output, avail, obj);
}

ssize_t qdl_cell_rendezvous1_parse(qdl_cell_rendezvous1_t **output, const uint8_t *input,
                                   size_t len_in)
{
  return quendle::parse(qdl_cell_rendezvous1_def, output, input, len_in);
}

// qdl_cell_rendezvous2_t

static constexpr quendle::record_def qdl_cell_rendezvous2_def{
    qdl_cell_rendezvous2_new, qdl_cell_rendezvous2_free_, [](auto &v, auto *r) {
      v.fixed(r->handshake_info);
    }};

qdl_cell_rendezvous2_t *qdl_cell_rendezvous2_new(void)
{
  return quendle::make<qdl_cell_rendezvous2_t>();
}

void qdl_cell_rendezvous2_free_(qdl_cell_rendezvous2_t *obj)
{
  if (obj)
    quendle::destroy(obj);
}

const char *qdl_cell_rendezvous2_check(const qdl_cell_rendezvous2_t *obj)
{
  return quendle::check(qdl_cell_rendezvous2_def, obj);
}

ssize_t qdl_cell_rendezvous2_encoded_len(const qdl_cell_rendezvous2_t *obj)
{
  return quendle::encoded_len(qdl_cell_rendezvous2_def, obj);
}

int qdl_cell_rendezvous2_clear_errors(qdl_cell_rendezvous2_t *obj)
{
  return quendle::clear_errors(obj);
}

ssize_t qdl_cell_rendezvous2_encode(uint8_t *output, size_t avail,
                                    const qdl_cell_rendezvous2_t *obj)
{
  return quendle::encode(qdl_cell_rendezvous2_def, output, avail, obj);
}

ssize_t qdl_cell_rendezvous2_parse(qdl_cell_rendezvous2_t **output, const uint8_t *input,
                                   size_t len_in)
{
  return quendle::parse(qdl_cell_rendezvous2_def, output, input, len_in);
}
