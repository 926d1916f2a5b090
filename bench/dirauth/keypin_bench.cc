// Loading a key-pinning journal of 100 000 pins, as an authority does at
// start-up, beside the least the load must do: base64-decoding the two keys
// of every line. The time ratio of the pair is printed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "feature/dirauth/keypin.h"
#include "feature/dirauth/keypin_internal.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "support/bench_ratio.h"

namespace {

// One in-memory journal, built on first use, feeds both benchmarks. The loader fills a pin table
// that outlives each call, so the table is emptied before every load and again at the end. The
// decoder keeps no table and relies on all lines having the same length to step through the text
// without searching for line ends.
constexpr int kPins = 100000;
// 27 characters of RSA digest, a space, 43 of Ed25519 key and a newline, both keys unpadded.
constexpr size_t kLine = 72;

// Distinct pins of made-up keys, one journal line each.
const std::string &journal_text()
{
  static const std::string text = [] {
    std::string t;
    t.reserve(kPins * kLine);
    for (uint32_t i = 0; i < kPins; ++i) {
      char rsa[20], ed[32];
      memset(rsa, 'r', sizeof(rsa));
      memset(ed, 'e', sizeof(ed));
      // The counter overwrites the first four bytes of both keys, so no key repeats across pins.
      memcpy(rsa, &i, sizeof(i));
      memcpy(ed, &i, sizeof(i));
      char rsa64[BASE64_DIGEST_LEN + 1], ed64[BASE64_DIGEST256_LEN + 1];
      digest_to_base64(rsa64, rsa);
      digest256_to_base64(ed64, ed);
      t += rsa64;
      t += ' ';
      t += ed64;
      t += '\n';
    }
    return t;
  }();
  return text;
}

void BM_keypin_load_journal(benchmark::State &state)
{
  log_global_min_severity_ = LOG_WARN;
  const std::string &text = journal_text();
  for (auto _ : state) {
    // Emptying the table is kept off the clock.
    state.PauseTiming();
    keypin_clear();
    state.ResumeTiming();
    benchmark::DoNotOptimize(keypin_load_journal_impl(text.data(), text.size()));
  }
  // Must precede the final clear; the count covers the last load only.
  if (keypin_count() != kPins)
    state.SkipWithError("not every pin loaded");
  keypin_clear();
  state.SetItemsProcessed(state.iterations() * kPins);
}

void BM_base64_decode_lines(benchmark::State &state)
{
  const std::string &text = journal_text();
  uint8_t rsa[20], ed[32];
  for (auto _ : state) {
    for (size_t off = 0; off < text.size(); off += kLine) {
      const char *line = text.data() + off;
      benchmark::DoNotOptimize(base64_decode(rsa, sizeof(rsa), line, BASE64_DIGEST_LEN));
      benchmark::DoNotOptimize(
          base64_decode(ed, sizeof(ed), line + BASE64_DIGEST_LEN + 1, BASE64_DIGEST256_LEN));
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kPins);
}

BENCHMARK(BM_keypin_load_journal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_base64_decode_lines)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_keypin_load_journal", "BM_base64_decode_lines"}});
}
