// The buffer readers beside the copying they cannot avoid: each message
// arrives in a buffer and leaves it in its own allocation, so the limit is
// a copy in, the search a reader must do, and a copy out of the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/or/cell.h"
#include "core/proto/proto_cell.h"
#include "core/proto/proto_http.h"
#include "lib/buf/buffers.h"
#include "lib/malloc/malloc.h"
#include "support/bench_ratio.h"

namespace {

std::string var_cell_wire(size_t payload_len)
{
  std::string s(7 + payload_len, 'p');
  const char header[7] = {0, 0, 0, 1, char(128), char(payload_len >> 8), char(payload_len)};
  memcpy(s.data(), header, sizeof(header));
  return s;
}

// Where the bytes lie decides much of the copies' speed: on this processor
// a copy of a few hundred bytes runs up to twice as long when its
// destination sits within a few hundred bytes of its source modulo the
// 4 KiB page, so where the allocator happened to place the blocks (which
// the shuffled order of the benchmarks changes) moved the ratio between 1.3
// and 1.8 from one run to the next. The limit therefore copies between the
// page offsets the fetch meets: its area where the fetch's chunk storage
// lies and its block where the cell's record does. Both sides read the wire
// bytes from the same place, which steps through the page from one pair of
// batches to the next, so neither meets a layout the other does not.
constexpr size_t kPage = 4096;
constexpr size_t kWireStep = 64;
constexpr size_t kWireSpots = kPage / kWireStep;

size_t page_offset(const void *p)
{
  return uintptr_t(p) & (kPage - 1);
}

// The page offsets of the chunk storage a fetch copies into and of the
// payload it copies out to. Released chunks and cells are reused, so every
// fetch of the run meets the ones this first fetch shows.
struct FetchLayout {
  size_t chunk_data;
  size_t payload;
};

FetchLayout probe_fetch(buf_t *buf, const std::string &wire)
{
  buf_add(buf, wire.data(), wire.size());
  const size_t chunk_data = page_offset(buf->head->data);
  var_cell_t *cell = nullptr;
  fetch_var_cell_from_buf(buf, &cell, 4);
  const FetchLayout at{chunk_data, page_offset(cell->payload)};
  var_cell_free(cell);
  return at;
}

// The wire bytes of a cell, placed at one of kWireSpots offsets in the page.
struct WireSpots {
  explicit WireSpots(const std::string &wire) : wire(wire), area(wire.size() + kPage) {}
  const std::string &wire;
  std::vector<char> area;
  const char *place(size_t i)
  {
    char *at = area.data() + (i % kWireSpots) * kWireStep;
    memcpy(at, wire.data(), wire.size());
    return at;
  }
};

// The limit for one variable cell: its wire bytes copied into a flat area,
// then a new block the size of a cell record and the payload copied out to
// its start. The start is aligned as any allocation is, where a cell's
// payload follows its 10-byte header off 4-byte alignment: the limit keeps
// the faster aligned copy, 10 bytes below where the fetch's payload lies.
struct VarCellLimit {
  VarCellLimit(size_t wire_len, FetchLayout at)
      : block(static_cast<char *>(zub_malloc(wire_len + kPage))),
        area(block + ((at.chunk_data - page_offset(block)) & (kPage - 1))),
        cell_size(offsetof(var_cell_t, payload) + wire_len - 7)
  {
    place_payload(at.payload);
  }
  ~VarCellLimit()
  {
    for (void *p : held)
      zub_free_(p);
    zub_free(block);
  }
  char *block;
  char *area;
  size_t cell_size;
  std::vector<void *> held;
  bool matched = false;

  // Takes blocks of the cell's size until one puts the payload at
  // `payload_offset`, holding the others for the run, and releases that one
  // last, so that the allocator hands it back to every allocation of the
  // run. Large cells are left where the allocator puts them.
  void place_payload(size_t payload_offset)
  {
    if (cell_size > kPage)
      return;
    for (int i = 0; i < 512 && !matched; ++i) {
      void *p = zub_malloc(cell_size);
      held.push_back(p);
      matched = page_offset(static_cast<char *>(p) + offsetof(var_cell_t, payload)) == payload_offset;
    }
    if (!matched)
      return;
    void *chosen = held.back();
    held.pop_back();
    zub_free_(chosen);
    void *again = zub_malloc(cell_size);
    matched = again == chosen;
    zub_free_(again);
  }

  void run(const char *wire, size_t wire_len)
  {
    memcpy(area, wire, wire_len);
    benchmark::ClobberMemory();
    char *cell = static_cast<char *>(zub_malloc(cell_size));
    memcpy(cell, area + 7, wire_len - 7);
    benchmark::DoNotOptimize(cell);
    zub_free(cell);
  }
};

void fetch_one(buf_t *buf, const char *wire, size_t wire_len)
{
  buf_add(buf, wire, wire_len);
  var_cell_t *cell = nullptr;
  fetch_var_cell_from_buf(buf, &cell, 4);
  benchmark::DoNotOptimize(cell);
  var_cell_free(cell);
}

using Clock = std::chrono::steady_clock;
using ns_t = std::chrono::duration<double, std::nano>;
constexpr int kBatch = 64;

// A batch of fetches and a batch of the limit run alternately, so that both
// see the same machine; the time reported is ours alone, and "x_limit" is
// the median over the run of ours over the limit's next to it, which a
// moment of load falling on one side does not move (the ratio line below
// compares the medians of the two benchmarks, run apart). An iteration is a
// batch of cells, here and for the limit, so the times are per batch.
// "same_layout" is 1 when the limit's block lies where the fetch's cell does.
void BM_fetch_var_cell(benchmark::State &state)
{
  const std::string wire = var_cell_wire(size_t(state.range(0)));
  buf_t *buf = buf_new();
  VarCellLimit limit(wire.size(), probe_fetch(buf, wire));
  WireSpots spots(wire);
  std::vector<double> ratios;
  ratios.reserve(1 << 16);
  size_t spot = 0;
  for (auto _ : state) {
    const char *w = spots.place(spot++);
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i)
      fetch_one(buf, w, wire.size());
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i)
      limit.run(w, wire.size());
    const auto t2 = Clock::now();
    ratios.push_back(ns_t(t1 - t0).count() / ns_t(t2 - t1).count());
    state.SetIterationTime(ns_t(t1 - t0).count() / 1e9);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBatch * int64_t(wire.size()));
  std::nth_element(ratios.begin(), ratios.begin() + ptrdiff_t(ratios.size() / 2), ratios.end());
  state.counters["x_limit"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  state.counters["same_layout"] = limit.matched;
  buf_free(buf);
}

void BM_var_cell_memcpy(benchmark::State &state)
{
  const std::string wire = var_cell_wire(size_t(state.range(0)));
  buf_t *buf = buf_new();
  VarCellLimit limit(wire.size(), probe_fetch(buf, wire));
  buf_free(buf);
  WireSpots spots(wire);
  size_t spot = 0;
  for (auto _ : state) {
    const char *w = spots.place(spot++);
    for (int i = 0; i < kBatch; ++i)
      limit.run(w, wire.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBatch * int64_t(wire.size()));
}

std::string http_message(size_t body_len)
{
  std::string s = "POST /zub/post/descriptor HTTP/1.0\r\nHost: 127.0.0.1:9030\r\n"
                  "X-Your-Address-Is: 127.0.0.1\r\nContent-Length: " +
                  std::to_string(body_len) + "\r\n\r\n";
  s.append(body_len, 'b');
  return s;
}

void BM_fetch_http(benchmark::State &state)
{
  const std::string msg = http_message(size_t(state.range(0)));
  buf_t *buf = buf_new();
  for (auto _ : state) {
    buf_add(buf, msg.data(), msg.size());
    char *headers = nullptr, *body = nullptr;
    size_t body_len = 0;
    fetch_from_buf_http(buf, &headers, 8192, &body, &body_len, 1 << 24, 0);
    benchmark::DoNotOptimize(body);
    zub_free(headers);
    zub_free(body);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
  buf_free(buf);
}

void BM_http_memchr_memcpy(benchmark::State &state)
{
  const std::string msg = http_message(size_t(state.range(0)));
  std::vector<char> in(msg.size());
  for (auto _ : state) {
    memcpy(in.data(), msg.data(), msg.size());
    benchmark::ClobberMemory();
    const char *p = in.data(), *end = p + in.size();
    while ((p = static_cast<const char *>(memchr(p, '\r', size_t(end - p)))) && memcmp(p, "\r\n\r\n", 4))
      ++p;
    const size_t header_len = size_t(p + 4 - in.data());
    char *headers = static_cast<char *>(zub_malloc(header_len + 1));
    memcpy(headers, in.data(), header_len);
    char *body = static_cast<char *>(zub_malloc(in.size() - header_len + 1));
    memcpy(body, in.data() + header_len, in.size() - header_len);
    benchmark::DoNotOptimize(headers);
    benchmark::DoNotOptimize(body);
    zub_free(headers);
    zub_free(body);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}

} // namespace

int main(int argc, char **argv)
{
  benchmark::RegisterBenchmark("var_cell/509/fetch_var_cell_from_buf", BM_fetch_var_cell)->Arg(509)->UseManualTime();
  benchmark::RegisterBenchmark("var_cell/509/memcpy", BM_var_cell_memcpy)->Arg(509);
  benchmark::RegisterBenchmark("var_cell/65535/fetch_var_cell_from_buf", BM_fetch_var_cell)->Arg(65535)->UseManualTime();
  benchmark::RegisterBenchmark("var_cell/65535/memcpy", BM_var_cell_memcpy)->Arg(65535);
  benchmark::RegisterBenchmark("http/0/fetch_from_buf_http", BM_fetch_http)->Arg(0);
  benchmark::RegisterBenchmark("http/0/memchr+memcpy", BM_http_memchr_memcpy)->Arg(0);
  benchmark::RegisterBenchmark("http/4096/fetch_from_buf_http", BM_fetch_http)->Arg(4096);
  benchmark::RegisterBenchmark("http/4096/memchr+memcpy", BM_http_memchr_memcpy)->Arg(4096);
  return zub_bench::run_with_ratios(argc, argv,
                                    {
                                        {"var_cell/509/fetch_var_cell_from_buf", "var_cell/509/memcpy"},
                                        {"var_cell/65535/fetch_var_cell_from_buf", "var_cell/65535/memcpy"},
                                        {"http/0/fetch_from_buf_http", "http/0/memchr+memcpy"},
                                        {"http/4096/fetch_from_buf_http", "http/4096/memchr+memcpy"},
                                    });
}
