// Cell packing and unpacking are byte copies into storage the caller owns,
// so each is measured beside a memcpy of the same bytes: 514 (or 512) for a
// fixed cell, header and payload for a variable-length one. Copying a
// variable-length cell is one allocation, measured beside a malloc and a
// memcpy of the same size.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/or/cell.h"
#include "lib/malloc/malloc.h"
#include "support/bench_ratio.h"

namespace {

// Rings of sources and destinations, so no copy can be folded into the
// next and every one touches memory it did not just write.
constexpr size_t kSlots = 128;

struct Rings {
  cell_t cells[kSlots];
  packed_cell_t packed[kSlots];
  uint8_t wire[kSlots][CELL_MAX_NETWORK_SIZE];
  Rings()
  {
    for (size_t i = 0; i < kSlots; ++i) {
      cells[i].circ_id = circid_t(0x12345678u + i);
      cells[i].command = CELL_RELAY;
      memset(cells[i].payload, int(i), sizeof(cells[i].payload));
      cell_pack(&packed[i], &cells[i], 1);
      memcpy(wire[i], packed[i].body, sizeof(wire[i]));
    }
  }
};

Rings &rings()
{
  static Rings r;
  return r;
}

// Source and destination slots of one step differ, so a slot is never read
// right after it was written; `bytes` is what one step moves.
template <class Step>
void over_slots(benchmark::State &state, size_t bytes, Step step)
{
  size_t i = 0;
  for (auto _ : state) {
    step((i * 7) % kSlots, i % kSlots);
    ++i;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_cell_pack(benchmark::State &state)
{
  const int wide = int(state.range(0));
  Rings &r = rings();
  over_slots(state, get_cell_network_size(wide),
             [&](size_t src, size_t dst) { cell_pack(&r.packed[dst], &r.cells[src], wide); });
}

void BM_cell_unpack(benchmark::State &state)
{
  const int wide = int(state.range(0));
  Rings &r = rings();
  over_slots(state, get_cell_network_size(wide),
             [&](size_t src, size_t dst) { cell_unpack(&r.cells[dst], r.wire[src], wide); });
}

// The limit of both: the wire bytes of one cell copied between slots.
void BM_limit_memcpy_cell(benchmark::State &state)
{
  const size_t size = get_cell_network_size(int(state.range(0)));
  Rings &r = rings();
  over_slots(state, size,
             [&](size_t src, size_t dst) { memcpy(r.packed[dst].body, r.wire[src], size); });
}

// A variable-length cell as a writer puts it on the wire: the header packed
// in front of its payload.
struct VarCells {
  var_cell_t *cells[kSlots];
  explicit VarCells(uint16_t len)
  {
    for (size_t i = 0; i < kSlots; ++i) {
      cells[i] = var_cell_new(len);
      cells[i]->command = CELL_CERTS;
      memset(cells[i]->payload, int(i), len);
    }
  }
  ~VarCells()
  {
    for (var_cell_t *&c : cells)
      var_cell_free(c);
  }
};

// Room for a header and the largest payload in every slot.
uint8_t var_out[kSlots][VAR_CELL_MAX_HEADER_SIZE + 65535];

void BM_var_cell_pack(benchmark::State &state)
{
  const uint16_t len = uint16_t(state.range(0));
  VarCells v(len);
  over_slots(state, VAR_CELL_MAX_HEADER_SIZE + len, [&](size_t src, size_t dst) {
    const int n = var_cell_pack_header(v.cells[src], var_out[dst], 1);
    memcpy(var_out[dst] + n, v.cells[src]->payload, len);
  });
}

void BM_limit_memcpy_var_cell(benchmark::State &state)
{
  const uint16_t len = uint16_t(state.range(0));
  VarCells v(len);
  over_slots(state, VAR_CELL_MAX_HEADER_SIZE + len, [&](size_t src, size_t dst) {
    memcpy(var_out[dst], v.cells[src], VAR_CELL_MAX_HEADER_SIZE);
    memcpy(var_out[dst] + VAR_CELL_MAX_HEADER_SIZE, v.cells[src]->payload, len);
  });
}

void BM_var_cell_copy(benchmark::State &state)
{
  const uint16_t len = uint16_t(state.range(0));
  VarCells v(len);
  over_slots(state, len, [&](size_t src, size_t) {
    var_cell_t *copy = var_cell_copy(v.cells[src]);
    benchmark::DoNotOptimize(copy);
    var_cell_free(copy);
  });
}

void BM_limit_malloc_memcpy(benchmark::State &state)
{
  const uint16_t len = uint16_t(state.range(0));
  const size_t size = offsetof(var_cell_t, payload) + len;
  VarCells v(len);
  over_slots(state, len, [&](size_t src, size_t) {
    void *copy = malloc(size);
    memcpy(copy, v.cells[src], size);
    benchmark::DoNotOptimize(copy);
    free(copy);
  });
}

}  // namespace

int main(int argc, char **argv)
{
  for (int wide : {1, 0}) {
    const std::string w = wide ? "wide" : "narrow";
    benchmark::RegisterBenchmark(("cell_pack/" + w).c_str(), BM_cell_pack)->Arg(wide);
    benchmark::RegisterBenchmark(("cell_unpack/" + w).c_str(), BM_cell_unpack)->Arg(wide);
    benchmark::RegisterBenchmark(("memcpy_cell/" + w).c_str(), BM_limit_memcpy_cell)->Arg(wide);
  }
  // A CERTS cell of a typical link handshake, and the largest a peer can send.
  for (int len : {1024, 65535}) {
    const std::string l = std::to_string(len);
    benchmark::RegisterBenchmark(("var_cell_pack/" + l).c_str(), BM_var_cell_pack)->Arg(len);
    benchmark::RegisterBenchmark(("memcpy_var_cell/" + l).c_str(), BM_limit_memcpy_var_cell)->Arg(len);
    benchmark::RegisterBenchmark(("var_cell_copy/" + l).c_str(), BM_var_cell_copy)->Arg(len);
    benchmark::RegisterBenchmark(("malloc+memcpy/" + l).c_str(), BM_limit_malloc_memcpy)->Arg(len);
  }
  return zub_bench::run_with_ratios(argc, argv,
                                    {
                                        {"cell_pack/wide", "memcpy_cell/wide"},
                                        {"cell_pack/narrow", "memcpy_cell/narrow"},
                                        {"cell_unpack/wide", "memcpy_cell/wide"},
                                        {"cell_unpack/narrow", "memcpy_cell/narrow"},
                                        {"var_cell_pack/1024", "memcpy_var_cell/1024"},
                                        {"var_cell_pack/65535", "memcpy_var_cell/65535"},
                                        {"var_cell_copy/1024", "malloc+memcpy/1024"},
                                        {"var_cell_copy/65535", "malloc+memcpy/65535"},
                                    });
}
