// Cell sequences from the two links of a relay, as its dispatcher gets
// them: a previous hop (incoming, our IDs from the lower half) and a next
// hop, with a relay circuit between them (previous ID 0x80000001, next ID
// 1) and an origin circuit on the next hop (ID 2) waiting for its
// CREATED_FAST. No sequence may end more than circuits, and every circuit
// must stay consistent after every cell. CREATE and CREATE2 steps are
// skipped: their handshakes belong to the worker pool, which a replay
// does not run.
//
// Input: a flags byte (bit 0: narrow circuit IDs on the previous hop),
// then steps of 10 bytes: command, link (bit 0: next hop), circuit ID
// (4 bytes, big-endian), and the first 4 payload bytes; the rest of each
// payload repeats the step's last byte.
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/crypto/onion_crypto.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitlist_internal.h"
#include "core/or/circuitmux.h"
#include "core/or/command.h"
#include "core/or/extend_info.h"
#include "core/or/scheduler.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

#include "../../tests/core/or/fake_channel.h"
#include "../quiet_start.h"

namespace {

constexpr size_t kStep = 10;

void start_once()
{
  fuzz_quiet_start();
  zub_libevent_cfg cfg = {};
  zub_libevent_initialize(&cfg);
  or_options_t *o = get_options_mutable();
  o->ORPort_set = 1;
  o->MaxMemInQueues = uint64_t(1) << 30;
  o->SchedulerTypes_ = smartlist_new();
  int *type = zub_new_zero<int>();
  *type = SCHEDULER_VANILLA;
  smartlist_add(o->SchedulerTypes_, type);
  scheduler_init();
}

FakeChannel *open_channel(int wide, circ_id_type_t type, bool incoming)
{
  FakeChannel *f = fake_channel_new(wide);
  channel_t *c = base(f);
  c->state = CHANNEL_STATE_OPEN;
  c->circ_id_type = type;
  if (incoming)
    channel_mark_incoming(c);
  channel_register(c);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool started = (start_once(), true);
  (void)started;
  if (size < 1)
    return 0;
  const int prev_wide = (data[0] & 1) ? 0 : 1;
  std::vector<FakeChannel *> chans = {open_channel(prev_wide, CIRC_ID_TYPE_LOWER, true),
                                      open_channel(1, CIRC_ID_TYPE_HIGHER, false)};
  channel_t *prev = base(chans[0]);
  channel_t *next = base(chans[1]);

  const char keys[CPATH_KEY_MATERIAL_LEN] = {};
  or_circuit_t *relay = or_circuit_new(prev_wide ? 0x80000001u : 0x8001u, prev);
  relay->base_.purpose = CIRCUIT_PURPOSE_OR;
  if (relay_crypto_init(&relay->crypto, keys, sizeof(keys), 0, 0) < 0)
    abort();
  circuit_set_n_circid_chan(&relay->base_, 1, next);
  circuit_set_state(&relay->base_, CIRCUIT_STATE_OPEN);

  origin_circuit_t *origin = origin_circuit_new();
  origin->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
  auto *hop = zub_new_zero<crypt_path_t>();
  hop->magic = CRYPT_PATH_MAGIC;
  hop->extend_info = zub_new_zero<extend_info_t>();
  hop->next = hop->prev = hop;
  origin->cpath = hop;
  uint8_t skin[CELL_PAYLOAD_SIZE];
  if (onion_skin_create(ONION_HANDSHAKE_TYPE_FAST, hop->extend_info, &hop->handshake_state,
                        skin) < 0)
    abort();
  hop->state = CPATH_STATE_AWAITING_KEYS;
  circuit_set_n_circid_chan(&origin->base_, 2, next);
  circuit_set_state(&origin->base_, CIRCUIT_STATE_BUILDING);

  for (size_t off = 1; off + kStep <= size; off += kStep) {
    const uint8_t *s = data + off;
    if (s[0] == CELL_CREATE || s[0] == CELL_CREATE2)
      continue;
    cell_t cell;
    memset(&cell, s[kStep - 1], sizeof(cell));
    cell.command = s[0];
    cell.circ_id = (uint32_t(s[2]) << 24) | (uint32_t(s[3]) << 16) | (uint32_t(s[4]) << 8) | s[5];
    memcpy(cell.payload, s + 6, 4);
    command_process_cell((s[1] & 1) ? next : prev, &cell);
    SMARTLIST_FOREACH(circuit_get_global_list(), circuit_t *, c, assert_circuit_ok(c));
  }

  for (FakeChannel *f : chans)
    circuitmux_detach_all_circuits(base(f)->cmux, nullptr);
  while (smartlist_len(circuit_get_global_list()) > 0)
    circuit_free_(static_cast<circuit_t *>(smartlist_get(circuit_get_global_list(), 0)));
  chan_circid_map_free_all();
  smartlist_clear(circuit_get_pending_close_list());
  smartlist_clear(circuit_get_pending_chans_list());
  smartlist_clear(circuit_get_pending_other_guards_list());
  fake_channels_free(chans);
  return 0;
}
