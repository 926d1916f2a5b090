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

QUENDLE_RECORD_FUNCTIONS(qdl_cell_rendezvous1)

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

QUENDLE_RECORD_FUNCTIONS(qdl_cell_rendezvous2)
