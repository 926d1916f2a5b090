// Byte queues beside a plain memcpy of the same bytes. A connection appends
// cells (514 bytes) or socket reads (16 KiB) and later drains them; the
// queue should cost little over the copies it must make. Each buffer
// benchmark reports "x_memcpy": its time over that of a memcpy loop of the
// same shape into one flat area, the two run alternately.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "lib/buf/buffers.h"
#include "lib/time/compat_time.h"

namespace {

constexpr size_t kQueued = 1 << 17; // queued before the reader catches up; fits in cache

using Clock = std::chrono::steady_clock;

// The same pieces copied into and out of one flat area: the physical limit.
struct FlatQueue {
  std::vector<char> area = std::vector<char>(kQueued + 65536);
  void run(const char *piece, size_t len, size_t count, char *out)
  {
    size_t off = 0;
    for (size_t i = 0; i < count; ++i, off += len)
      memcpy(area.data() + off, piece, len);
    if (out) {
      off = 0;
      for (size_t i = 0; i < count; ++i, off += len)
        memcpy(out, area.data() + off, len);
    }
    benchmark::DoNotOptimize(area.data());
    benchmark::ClobberMemory();
  }
};

using ns_t = std::chrono::duration<double, std::nano>;

// Runs `ours` and the flat loop of the same shape alternately, so both see
// the same machine; the reported time is ours alone.
template <class F>
void run_beside_flat(benchmark::State &state, size_t len, bool copy_out, F &&ours)
{
  const size_t count = kQueued / len;
  FlatQueue q;
  std::vector<char> piece(len, 'x'), out(len);
  double ours_ns = 0, flat_ns = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ours(piece.data(), len, count, out.data());
    const auto t1 = Clock::now();
    q.run(piece.data(), len, count, copy_out ? out.data() : nullptr);
    const auto t2 = Clock::now();
    ours_ns += ns_t(t1 - t0).count();
    flat_ns += ns_t(t2 - t1).count();
    state.SetIterationTime(ns_t(t1 - t0).count() / 1e9);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(count * len));
  state.counters["x_memcpy"] = ours_ns / flat_ns;
}

// Cells or reads queued, then drained: one copy in.
void BM_buf_add_drain(benchmark::State &state)
{
  buf_t *buf = buf_new();
  run_beside_flat(state, size_t(state.range(0)), false,
                  [&](const char *piece, size_t len, size_t count, char *) {
                    for (size_t i = 0; i < count; ++i)
                      buf_add(buf, piece, len);
                    for (size_t i = 0; i < count; ++i)
                      buf_drain(buf, len);
                  });
  buf_free(buf);
}

// Queued, then taken out: one copy in, one out.
void BM_buf_add_get(benchmark::State &state)
{
  buf_t *buf = buf_new();
  run_beside_flat(state, size_t(state.range(0)), true,
                  [&](const char *piece, size_t len, size_t count, char *out) {
                    for (size_t i = 0; i < count; ++i)
                      buf_add(buf, piece, len);
                    for (size_t i = 0; i < count; ++i)
                      buf_get_bytes(buf, out, len);
                    benchmark::DoNotOptimize(out);
                  });
  buf_free(buf);
}

// A parser's pattern: peek a whole record, then drain it.
void BM_buf_add_peek_drain(benchmark::State &state)
{
  buf_t *buf = buf_new();
  run_beside_flat(state, size_t(state.range(0)), true,
                  [&](const char *piece, size_t len, size_t count, char *out) {
                    for (size_t i = 0; i < count; ++i)
                      buf_add(buf, piece, len);
                    for (size_t i = 0; i < count; ++i) {
                      buf_peek(buf, out, len);
                      buf_drain(buf, len);
                    }
                    benchmark::DoNotOptimize(out);
                  });
  buf_free(buf);
}

// A linked connection's pattern: queued on one side, moved to the other's
// queue, then drained there: one copy in, one across.
void BM_buf_move_to_buf(benchmark::State &state)
{
  buf_t *src = buf_new();
  buf_t *dst = buf_new();
  run_beside_flat(state, size_t(state.range(0)), true,
                  [&](const char *piece, size_t len, size_t count, char *) {
                    for (size_t i = 0; i < count; ++i)
                      buf_add(src, piece, len);
                    size_t flushlen = count * len;
                    buf_move_to_buf(dst, src, &flushlen);
                    buf_drain(dst, count * len);
                  });
  buf_free(src);
  buf_free(dst);
}

void BM_memcpy_in(benchmark::State &state)
{
  const size_t len = size_t(state.range(0));
  const size_t count = kQueued / len;
  FlatQueue q;
  std::vector<char> piece(len, 'x');
  for (auto _ : state)
    q.run(piece.data(), len, count, nullptr);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(count * len));
}

void BM_memcpy_in_out(benchmark::State &state)
{
  const size_t len = size_t(state.range(0));
  const size_t count = kQueued / len;
  FlatQueue q;
  std::vector<char> piece(len, 'x'), out(len);
  for (auto _ : state)
    q.run(piece.data(), len, count, out.data());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(count * len));
}

// Parsers pull up a cell header from a queue of socket reads.
void BM_buf_pullup_cell(benchmark::State &state)
{
  std::vector<char> piece(1000, 'x');
  buf_t *buf = buf_new();
  for (int i = 0; i < 64; ++i)
    buf_add(buf, piece.data(), piece.size());
  for (auto _ : state) {
    const char *p;
    size_t n;
    buf_pullup(buf, 514, &p, &n);
    benchmark::DoNotOptimize(p);
    buf_drain(buf, 514);
    buf_add(buf, piece.data(), 514);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 514);
  buf_free(buf);
}

// What the chunk layout alone costs, to read BM_buf_add_drain against: the
// same pieces copied into the storage of the 4096-byte chunks a buffer took
// for a full queue (so into the blocks, as placed in memory, that the
// buffer itself fills: where a block lies moves this by a tenth or more),
// the tail filled first and a piece split at a chunk's end, chunks reused
// most recently released first, but none of the buffer's checks, counts,
// stores of fixed fields or calls. The second argument adds, in turn, the
// drain of each piece (read position and counts moved, emptied chunks
// released) and a fresh coarse stamp per new chunk, as the buffer must take.
enum FloorStep { kFloorCopy = 0, kFloorDrain = 1, kFloorStamp = 2 };

constexpr size_t kFloorBlock = 4096;
constexpr size_t kFloorStorage = kFloorBlock - CHUNK_OVERHEAD;

void BM_buf_layout_floor(benchmark::State &state)
{
  const int step = int(state.range(1));
  buf_t *owner = buf_new();
  const std::vector<char> fill(1024, 'f');
  while (buf_datalen(owner) < kQueued + kFloorStorage)
    buf_add(owner, fill.data(), fill.size());
  std::vector<chunk_t *> kept;
  for (chunk_t *c = owner->head; c; c = c->next)
    kept.push_back(c);
  std::reverse(kept.begin(), kept.end());
  chunk_t *head = nullptr, *tail = nullptr;
  size_t total = 0;
  auto release = [&] {
    chunk_t *next = head->next;
    kept.push_back(head);
    head = next;
    if (!head)
      tail = nullptr;
  };
  run_beside_flat(state, size_t(state.range(0)), false,
                  [&](const char *piece, size_t len, size_t count, char *) {
                    for (size_t i = 0; i < count; ++i) {
                      for (size_t left = len, done = 0; left;) {
                        size_t room = tail ? kFloorStorage - tail->datalen : 0;
                        if (!room) {
                          chunk_t *c = kept.back();
                          kept.pop_back();
                          c->next = nullptr;
                          c->datalen = 0;
                          c->data = c->mem;
                          if (step >= kFloorStamp)
                            c->inserted_time = monotime_coarse_get_stamp();
                          (tail ? tail->next : head) = c;
                          tail = c;
                          room = kFloorStorage;
                        }
                        size_t n = std::min(left, room);
                        asm("" : "+r"(n)); // a copy of unknown length, as the buffer's
                        memcpy(tail->data + tail->datalen, piece + done, n);
                        tail->datalen += n;
                        total += n;
                        left -= n;
                        done += n;
                      }
                    }
                    if (step < kFloorDrain) {
                      while (head)
                        release();
                      total = 0;
                      return;
                    }
                    for (size_t i = 0; i < count; ++i) {
                      for (size_t n = len; n;) {
                        if (head->datalen > n) {
                          head->data += n;
                          head->datalen -= n;
                          total -= n;
                          break;
                        }
                        n -= head->datalen;
                        total -= head->datalen;
                        release();
                      }
                    }
                    benchmark::DoNotOptimize(total);
                  });
  // Handed back to their buffer, empty, for it to release.
  while (head)
    release();
  owner->head = owner->tail = nullptr;
  for (chunk_t *c : kept) {
    c->next = nullptr;
    c->datalen = 0;
    c->data = c->mem;
    (owner->tail ? owner->tail->next : owner->head) = c;
    owner->tail = c;
  }
  owner->datalen = 0;
  buf_free(owner);
}

} // namespace

BENCHMARK(BM_buf_add_drain)->Arg(514)->Arg(16384)->UseManualTime();
BENCHMARK(BM_buf_layout_floor)
    ->Args({514, kFloorCopy})
    ->Args({514, kFloorDrain})
    ->Args({514, kFloorStamp})
    ->UseManualTime();
BENCHMARK(BM_memcpy_in)->Arg(514)->Arg(16384);
BENCHMARK(BM_buf_add_get)->Arg(514)->Arg(16384)->UseManualTime();
BENCHMARK(BM_buf_add_peek_drain)->Arg(514)->Arg(16384)->UseManualTime();
BENCHMARK(BM_buf_move_to_buf)->Arg(514)->Arg(16384)->UseManualTime();
BENCHMARK(BM_memcpy_in_out)->Arg(514)->Arg(16384);
BENCHMARK(BM_buf_pullup_cell);
BENCHMARK_MAIN();
