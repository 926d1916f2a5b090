// Compression into byte queues beside zlib called directly on the same
// document with the same settings: the front end and the chunked output
// should add next to nothing to zlib's own time. "x_zlib" is our time over
// the direct call's, measured in the same run.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/buf/buffers.h"
#include "lib/compress/compress.h"

namespace {

using Clock = std::chrono::steady_clock;
// The direct loop and the queue loop both cut their input with this size, so zlib meets the same
// number and shape of calls on either side.
constexpr size_t kPiece = 16384;

// Built once, on the first call. The generator starts from a constant, so the text is the same in
// each run and ratios can be compared between runs. Records are appended whole, so the size ends a
// little past 1 MiB.
const std::string &document()
{
  static const std::string doc = [] {
    std::string s;
    unsigned x = 99;
    while (s.size() < (1u << 20)) {
      x = x * 1103515245u + 12345u;
      s += "router relay" + std::to_string(x % 5000) + " 10." + std::to_string((x >> 8) % 256) +
           "." + std::to_string((x >> 16) % 256) + ".7 9001 0 0\nbandwidth " +
           std::to_string(x >> 11) + " " + std::to_string(x >> 13) + "\nplatform zub\n";
    }
    return s;
  }();
  return doc;
}

// The direct zlib call: same level, window and memory level as
// HIGH_COMPRESSION, fed the same pieces, output into one flat area.
double zlib_direct_ns(int compress, const std::string &in, int window_bits, size_t out_bytes)
{
  // Twice the expected output plus 64 KiB, so avail_out is set once per round and the loop never
  // stops to find more room. The allocation stays outside the timed rounds.
  std::vector<char> out(out_bytes * 2 + 65536);
  double best = 1e30;
  // The fastest of three rounds is kept. Stream setup and teardown fall inside the clock, because
  // the loop in run() also makes and frees its state on each pass.
  for (int round = 0; round < 3; ++round) {
    const auto t0 = Clock::now();
    z_stream zs{};
    if (compress)
      deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    else
      inflateInit2(&zs, window_bits);
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = unsigned(out.size());
    for (size_t off = 0; off < in.size(); off += kPiece) {
      zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data() + off));
      zs.avail_in = unsigned(std::min(kPiece, in.size() - off));
      if (compress)
        deflate(&zs, Z_NO_FLUSH);
      else
        inflate(&zs, Z_SYNC_FLUSH);
    }
    if (compress) {
      if (deflate(&zs, Z_FINISH) != Z_STREAM_END)
        abort();
      deflateEnd(&zs);
    } else {
      // The loop has already fed the whole stream. An inflate stream that has ended answers
      // Z_STREAM_END again, so this checks both that the end was reached and that the length is
      // right.
      if (inflate(&zs, Z_FINISH) != Z_STREAM_END || zs.total_out != out_bytes)
        abort();
      inflateEnd(&zs);
    }
    benchmark::DoNotOptimize(out.data());
    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  return best;
}

std::string compressed_document(compress_method_t method)
{
  zub_compress_state_t *st = zub_compress_new(1, method, HIGH_COMPRESSION);
  buf_t *buf = buf_new();
  const std::string &doc = document();
  (void)buf_add_compress(buf, st, doc.data(), doc.size(), 1);
  size_t len = 0;
  char *s = buf_extract(buf, &len);
  std::string r(s, len);
  zub_free(s);
  buf_free(buf);
  zub_compress_free(st);
  return r;
}

void run(benchmark::State &state, int compress, compress_method_t method, const std::string &in,
         size_t out_bytes)
{
  // To zlib, 15 means a 32 KiB window with the zlib wrapper, and adding 16 asks for the gzip
  // wrapper instead.
  const int bits = method == GZIP_METHOD ? 31 : 15;
  const double direct = zlib_direct_ns(compress, in, bits, out_bytes);
  const auto t0 = Clock::now();
  for (auto _ : state) {
    zub_compress_state_t *st = zub_compress_new(compress, method, HIGH_COMPRESSION);
    buf_t *buf = buf_new();
    for (size_t off = 0; off < in.size(); off += kPiece)
      (void)buf_add_compress(buf, st, in.data() + off, std::min(kPiece, in.size() - off), 0);
    (void)buf_add_compress(buf, st, nullptr, 0, 1);
    benchmark::DoNotOptimize(buf_datalen(buf));
    buf_free(buf);
    zub_compress_free(st);
  }
  // Covers the whole loop, so it is divided by the iterations below: 100 passes in 2e9 ns are 2e7
  // ns each, and against a direct time of 1.6e7 ns the counter reads 1.25.
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  // Rates count the uncompressed side either way.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out_bytes));
  state.counters["x_zlib"] = ns / double(state.iterations()) / direct;
}

void BM_buf_add_compress(benchmark::State &state)
{
  const auto method = compress_method_t(state.range(0));
  run(state, 1, method, document(), document().size());
}

void BM_buf_add_uncompress(benchmark::State &state)
{
  const auto method = compress_method_t(state.range(0));
  // Static, because the library may enter this function several times while it settles on an
  // iteration count; the inputs are compressed only once.
  static const std::string gz = compressed_document(GZIP_METHOD);
  static const std::string zl = compressed_document(ZLIB_METHOD);
  run(state, 0, method, method == GZIP_METHOD ? gz : zl, document().size());
}

} // namespace

BENCHMARK(BM_buf_add_compress)->Arg(GZIP_METHOD)->Arg(ZLIB_METHOD)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_buf_add_uncompress)->Arg(GZIP_METHOD)->Arg(ZLIB_METHOD)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
