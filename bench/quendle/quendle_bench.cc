// Parsing and encoding a typical EXTEND2 body and a relay's CERTS body,
// each beside a plain copy of the same bytes; the ratios to the copy are
// printed after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quendle/ed25519_cert.h"
#include "quendle/link_handshake.h"

namespace {

using bytes = std::vector<uint8_t>;

void append(bytes &out, std::initializer_list<uint8_t> b)
{
  for (uint8_t v : b)
    out.push_back(v);
}
void append_fill(bytes &out, size_t n, uint8_t v)
{
  out.resize(out.size() + n, v);
}

// Address, RSA identity and Ed25519 identity of the next hop, then an ntor
// onion skin.
bytes extend2_body()
{
  bytes b;
  append(b, {3, 0, 6, 192, 0, 2, 10, 0x23, 0x29, 2, 20});
  append_fill(b, 20, 0x40);
  append(b, {3, 32});
  append_fill(b, 32, 0x90);
  // Handshake type 2 and length 84, both in two bytes, high byte first. The whole body comes to
  // 153 bytes.
  append(b, {0, 2, 0, 84});
  append_fill(b, 84, 0x01);
  return b;
}

// What a relay sends: its two RSA certificates, the Ed25519 signing and
// link certificates and the RSA-to-Ed25519 cross-certificate.
bytes certs_body()
{
  const struct {
    uint8_t type;
    uint16_t len;
  } entries[] = {{1, 600}, {2, 520}, {4, 140}, {5, 140}, {7, 165}};
  // The leading count must equal the number of entries above.
  bytes b = {5};
  for (const auto &e : entries) {
    // The length goes out high byte first: 600 becomes 2, 88. With 3 header bytes per entry the
    // body is 1 + 15 + 1565 = 1581 bytes.
    append(b, {e.type, uint8_t(e.len >> 8), uint8_t(e.len)});
    append_fill(b, e.len, e.type);
  }
  return b;
}

// The three functions of one message type, gathered so that the parse and encode templates below
// serve both messages.
template <class T>
struct codec {
  ssize_t (*parse)(T **, const uint8_t *, size_t);
  ssize_t (*encode)(uint8_t *, size_t, const T *);
  void (*free)(T *);
};
const codec<extend2_cell_body_t> extend2{extend2_cell_body_parse, extend2_cell_body_encode,
                                         extend2_cell_body_free_};
const codec<certs_cell_t> certs{certs_cell_parse, certs_cell_encode, certs_cell_free_};

template <class T>
void parse(benchmark::State &state, const codec<T> &c, const bytes &wire)
{
  for (auto _ : state) {
    T *obj = nullptr;
    // The parser returns the number of bytes it took. Asking for the full size rejects an error
    // return and also a parse that stops early.
    if (c.parse(&obj, wire.data(), wire.size()) != ssize_t(wire.size()))
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(obj);
    c.free(obj);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * wire.size()));
}

template <class T>
void encode(benchmark::State &state, const codec<T> &c, const bytes &wire)
{
  T *obj = nullptr;
  // Parsing happens once, ahead of the loop, so that only encoding is timed.
  if (c.parse(&obj, wire.data(), wire.size()) != ssize_t(wire.size()))
    state.SkipWithError("parse failed");
  bytes out(wire.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.encode(out.data(), out.size(), obj));
    // Makes the compiler treat the output bytes as read, so the writes cannot be dropped.
    benchmark::ClobberMemory();
  }
  c.free(obj);
  state.SetBytesProcessed(int64_t(state.iterations() * wire.size()));
}

void copy(benchmark::State &state, const bytes &wire)
{
  bytes out(wire.size());
  for (auto _ : state) {
    memcpy(out.data(), wire.data(), wire.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * wire.size()));
}

// The wire body is built as an argument, before the timed loop, and the temporary lives until the
// call returns.
void BM_extend2_parse(benchmark::State &s) { parse(s, extend2, extend2_body()); }
void BM_extend2_encode(benchmark::State &s) { encode(s, extend2, extend2_body()); }
void BM_extend2_memcpy(benchmark::State &s) { copy(s, extend2_body()); }
void BM_certs_parse(benchmark::State &s) { parse(s, certs, certs_body()); }
void BM_certs_encode(benchmark::State &s) { encode(s, certs, certs_body()); }
void BM_certs_memcpy(benchmark::State &s) { copy(s, certs_body()); }

// The main function puts these names together from "BM_", the body and the operation. A renamed
// function would silently lose its ratio line.
BENCHMARK(BM_extend2_parse);
BENCHMARK(BM_extend2_encode);
BENCHMARK(BM_extend2_memcpy);
BENCHMARK(BM_certs_parse);
BENCHMARK(BM_certs_encode);
BENCHMARK(BM_certs_memcpy);

// Keeps each run's time per iteration so the ratios can be printed last.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run> &runs) override
  {
    for (const Run &r : runs) {
      // Aggregates such as means are left out, and so are failed runs. With repetitions, the last
      // one overwrites the others.
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv)
{
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char *body : {"extend2", "certs"}) {
    auto base = reporter.times.find(std::string("BM_") + body + "_memcpy");
    // A filter on the command line can leave the copy out, and a zero time cannot be a divisor;
    // either way this body gets no ratios.
    if (base == reporter.times.end() || base->second <= 0)
      continue;
    for (const char *op : {"parse", "encode"}) {
      // The operation may be filtered out too. A parse of 50 ns beside a copy of 10 ns prints as
      // 5.0x.
      auto t = reporter.times.find(std::string("BM_") + body + "_" + op);
      if (t != reporter.times.end())
        printf("%s %s / memcpy: %.1fx\n", body, op, t->second / base->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
