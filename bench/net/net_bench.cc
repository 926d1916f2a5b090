// Address parsing and formatting beside the C library converters, which are
// their physical limit here (same work, looser grammar); hashing beside the
// bare SipHash of the same bytes. Each pair's ratio is printed after the
// table.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>

#include "ext/csiphash/siphash.h"
#include "lib/ctime/siphash_global.h"
#include "lib/net/address.h"
#include "lib/net/inaddr.h"
#include "support/bench_ratio.h"

namespace {

// Times address conversion, pattern parsing, hashing and comparison, each next to a cheaper
// counterpart. Inputs that need preparing, such as parsed addresses, are made before the timed
// loop, and DoNotOptimize keeps the compiler from dropping results. The strings given to Name are
// what main pairs up for the ratios, so a rename has to be made in both places.
const char *const v4_text = "192.168.250.17";
const char *const v6_text = "2001:db8:85a3::8a2e:370:7334";

// AF picks the text and Ours the converter. Both are compile-time constants, so the timed loop
// need not test them.
template <int AF, bool Ours>
void BM_pton(benchmark::State &state)
{
  const char *text = AF == AF_INET ? v4_text : v6_text;
  uint8_t out[16];
  for (auto _ : state) {
    benchmark::DoNotOptimize(text);
    const int r = Ours ? zub_inet_pton(AF, text, out) : inet_pton(AF, text, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_pton<AF_INET, false>)->Name("pton4/libc");
BENCHMARK(BM_pton<AF_INET, true>)->Name("pton4/zub");
BENCHMARK(BM_pton<AF_INET6, false>)->Name("pton6/libc");
BENCHMARK(BM_pton<AF_INET6, true>)->Name("pton6/zub");

template <int AF, bool Ours>
void BM_ntop(benchmark::State &state)
{
  uint8_t in[16];
  inet_pton(AF, AF == AF_INET ? v4_text : v6_text, in);
  // The longest IPv6 text takes 46 bytes with its terminator, so neither formatter runs out of
  // room.
  char buf[64];
  for (auto _ : state) {
    benchmark::DoNotOptimize(in);
    const char *r = Ours ? zub_inet_ntop(AF, in, buf, sizeof(buf)) : inet_ntop(AF, in, buf, sizeof(buf));
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_ntop<AF_INET, false>)->Name("ntop4/libc");
BENCHMARK(BM_ntop<AF_INET, true>)->Name("ntop4/zub");
BENCHMARK(BM_ntop<AF_INET6, false>)->Name("ntop6/libc");
BENCHMARK(BM_ntop<AF_INET6, true>)->Name("ntop6/zub");

// A policy line's pattern: the parser's whole job beside the one libc
// conversion it cannot avoid.
void BM_pattern_libc_floor(benchmark::State &state)
{
  struct in_addr in;
  for (auto _ : state) {
    benchmark::DoNotOptimize(v4_text);
    benchmark::DoNotOptimize(inet_pton(AF_INET, "10.0.0.0", &in));
  }
}
BENCHMARK(BM_pattern_libc_floor)->Name("pattern/libc_pton_floor");

void BM_pattern(benchmark::State &state)
{
  zub_addr_t a;
  maskbits_t bits;
  uint16_t lo, hi;
  for (auto _ : state) {
    // The text holds an address, an 8-bit mask length and the port range 80 to 443, received in a,
    // bits, lo and hi.
    const int r = zub_addr_parse_mask_ports("10.0.0.0/8:80-443", 0, &a, &bits, &lo, &hi);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_pattern)->Name("pattern/zub");

// The benchmark library may call a benchmark function several times while it settles the iteration
// count; the flag keeps the global key from being set again.
void set_key()
{
  static bool done = false;
  if (!done) {
    const sipkey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    siphash_set_global_key(&key);
    done = true;
  }
}

void BM_hash_raw(benchmark::State &state)
{
  // Passed straight to siphash24, so this needs no set_key. The value differs from the global key,
  // but SipHash's work depends on the input length, not on the key.
  const sipkey key = {1, 2};
  uint8_t b[16];
  inet_pton(AF_INET6, v6_text, b);
  for (auto _ : state) {
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(siphash24(b, 16, &key));
  }
}
BENCHMARK(BM_hash_raw)->Name("hash6/siphash24");

void BM_hash_addr(benchmark::State &state)
{
  set_key();
  zub_addr_t a;
  zub_addr_parse(&a, v6_text);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(zub_addr_hash(&a));
  }
}
BENCHMARK(BM_hash_addr)->Name("hash6/zub_addr_hash");

void BM_compare_memcmp(benchmark::State &state)
{
  zub_addr_t a, b;
  zub_addr_parse(&a, v6_text);
  // Differs from v6_text in the last byte alone, so memcmp finds the difference only at the end of
  // the 16 bytes.
  zub_addr_parse(&b, "2001:db8:85a3::8a2e:370:7335");
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(memcmp(&a.addr, &b.addr, 16));
  }
}
BENCHMARK(BM_compare_memcmp)->Name("compare6/memcmp");

void BM_compare(benchmark::State &state)
{
  zub_addr_t a, b;
  zub_addr_parse(&a, v6_text);
  zub_addr_parse(&b, "2001:db8:85a3::8a2e:370:7335");
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    // The first 64 bits of both addresses are equal and the difference lies beyond the mask, so no
    // early mismatch shortens the comparison.
    benchmark::DoNotOptimize(zub_addr_compare_masked(&a, &b, 64, CMP_SEMANTIC));
  }
}
BENCHMARK(BM_compare)->Name("compare6/zub_masked64");

}  // namespace

// The read16k and write16k pairs are registered in buffers_net_bench.cc, which has no main of its
// own.
int main(int argc, char **argv)
{
  return zub_bench::run_with_ratios(
      argc, argv,
      {
          {"pton4/zub", "pton4/libc"},
          {"pton6/zub", "pton6/libc"},
          {"ntop4/zub", "ntop4/libc"},
          {"ntop6/zub", "ntop6/libc"},
          {"pattern/zub", "pattern/libc_pton_floor"},
          {"hash6/zub_addr_hash", "hash6/siphash24"},
          {"compare6/zub_masked64", "compare6/memcmp"},
          {"read16k/buf_read_from_socket", "read16k/recv"},
          {"write16k/buf_add+buf_flush_to_socket", "write16k/memcpy+send"},
      });
}
