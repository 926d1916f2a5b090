// Tokenizing a consensus-sized document beside the least any tokenizer must
// do (one memchr pass over its lines), and a protocol check of a range that
// spans almost every version beside a short one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/or/protover.h"
#include "feature/nodelist/parsecommon.h"
#include "lib/container/smartlist.h"
#include "lib/memarea/memarea.h"
#include "support/bench_ratio.h"

namespace {

const token_rule_t entry_table[] = {
    {"r", K_R, 7, TOKEN_NO_LIMIT, 0, NO_OBJ, 0, TOKEN_NO_LIMIT, 0, 0},
    {"a", K_A, 1, 1, 0, NO_OBJ, 0, TOKEN_NO_LIMIT, 0, 0},
    {"s", K_S, 0, TOKEN_NO_LIMIT, 0, NO_OBJ, 0, TOKEN_NO_LIMIT, 0, 0},
    {"v", K_V, 0, TOKEN_NO_LIMIT, 1, NO_OBJ, 0, TOKEN_NO_LIMIT, 0, 0},
    {"pr", K_PROTO, 0, TOKEN_NO_LIMIT, 0, NO_OBJ, 0, TOKEN_NO_LIMIT, 0, 0},
    {"w", K_W, 1, TOKEN_NO_LIMIT, 0, NO_OBJ, 0, TOKEN_NO_LIMIT, 0, 0},
    {"p", K_P, 2, 2, 0, NO_OBJ, 0, TOKEN_NO_LIMIT, 0, 0},
    {"m", K_M, 1, TOKEN_NO_LIMIT, 1, NO_OBJ, 0, TOKEN_NO_LIMIT, 0, 0},
    {"directory-signature", K_DIRECTORY_SIGNATURE, 2, 2, 0, NEED_OBJ, 0, TOKEN_NO_LIMIT, 0, 0},
    TOKEN_RULE_END,
};

// About 3 MB: 8000 relay entries and a few signatures.
const std::string &document()
{
  static const std::string doc = [] {
    std::string d;
    char line[256];
    for (int i = 0; i < 8000; ++i) {
      snprintf(line, sizeof(line),
               "r relay%d AAoQ1DAR6kkoo19hBAX5K0QztNw %027d 2038-01-01 00:00:00 10.%d.%d.%d "
               "9001 0\n",
               i, i, (i >> 16) & 255, (i >> 8) & 255, i & 255);
      d += line;
      d += "a [2001:db8::1]:9001\ns Fast Guard HSDir Running Stable V2Dir Valid\n"
           "v Zub 0.4.8.10\npr Cons=1-2 Desc=1-2 DirCache=2 HSDir=2 HSIntro=4 HSRend=1-2 "
           "Link=1-5 LinkAuth=1,3 Microdesc=1-2 Relay=1-2\nw Bandwidth=12345\n"
           "p accept 20-23,43,53,79-81,88,110,143,194,220,389,443,464-465,531,543-544\n"
           "m 5n9WcYMRG3WHfCHdWPgm8fJLYLnOvtXL6VL4tWSBBNM\n";
    }
    for (int i = 0; i < 9; ++i)
      d += "directory-signature 0232AF901C31A04EE9848595AF9BB7620D4C5B2E "
           "9B3CE6E8E0A2A3E0D3BA7BD2E07E3F5E1E30C2A0\n-----BEGIN SIGNATURE-----\n"
           "zl4dKnmxRHBpWhmJHQ9SAcJnyBgEAbBRasRP9dU5pC7sJ2ZWVwdxSw1pHr02DjCY\n"
           "FJXmqzC8FBP1g7B0PyZvlJ0NIz6P4uYt3kJLhO2Y3bQbeXU4wAJ0Q6ZbSc7+UxMa\n"
           "-----END SIGNATURE-----\n";
    return d;
  }();
  return doc;
}

// Ratio to BM_memchr_lines: 23.9 with out-of-line scanners comparing each
// byte against six characters, 13.2 with table-driven inlined scanners,
// 9.9 with 64-byte SSE2 class masks of the words. Now each line's end,
// keyword and words come from one classification of its bytes, 64 at a
// time (one newline test per 64 bytes: a test per 16 cost a mispredicted
// branch per line), keywords are found by first byte, each token is one
// arena request, and the up-front NUL scan is folded into the reading:
// about 13.5 -> 9 side by side (real-time priority, loaded machine). Then
// the classes of the whole text are found once, 64 bytes to a word (AVX2
// where the processor has it) over a sliding window, words are cut by one
// copy that makes each blank a NUL, and the calls per line (list append,
// arena request, word split, keyword match) are gone: 8.8 -> 7.0, one run
// each. Then a table's index and counts are made once per table, not per
// text, and the words of the usual lines (no '#', no NUL) are pointed to in
// one cut copy of the text written as it is classified, their starts taken
// from the whole text's masks, in place of a copy and a split per line,
// and an item with no object after it skips the object reader: 7.0 -> 5.4,
// run beside the old binary on one core. The rest is per line and spread
// thinly (the line's masks and end, the keyword match, the token and its
// pointers, the count checks); without the arena's stores for the tokens
// it is only about 4% faster. Then a usual line is read from word-start
// and separator words made once per 64 bytes of the window (no per-line
// copy of its words), runs of such lines in a loop of their own with the
// object reader out of it, and each search first looks in the word at
// hand, a set bit's offset taken full width: 5.2 -> 3.9, beside the old
// binary on one core.
void BM_tokenize_document(benchmark::State &state)
{
  const std::string &doc = document();
  memarea_t *area = memarea_new();
  smartlist_t *toks = smartlist_new();
  for (auto _ : state) {
    if (tokenize_string(area, doc.data(), doc.data() + doc.size(), toks, entry_table,
                        TOKENIZE_NO_CHECK) < 0)
      state.SkipWithError("tokenize failed");
    benchmark::DoNotOptimize(smartlist_len(toks));
    smartlist_clear(toks);
    memarea_clear(area);
  }
  smartlist_free(toks);
  memarea_drop_all(area);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void BM_memchr_lines(benchmark::State &state)
{
  const std::string &doc = document();
  for (auto _ : state) {
    const char *p = doc.data(), *end = p + doc.size();
    size_t lines = 0;
    while (p < end) {
      const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
      p = nl ? nl + 1 : end;
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void BM_all_supported_huge_range(benchmark::State &state)
{
  for (auto _ : state) {
    char *missing = nullptr;
    benchmark::DoNotOptimize(protover_all_supported("Link=1-4294967294", &missing));
    zub_free(missing);
  }
}

void BM_all_supported_short_range(benchmark::State &state)
{
  for (auto _ : state) {
    char *missing = nullptr;
    benchmark::DoNotOptimize(protover_all_supported("Link=1-7", &missing));
    zub_free(missing);
  }
}

}  // namespace

BENCHMARK(BM_tokenize_document);
BENCHMARK(BM_memchr_lines);
BENCHMARK(BM_all_supported_huge_range);
BENCHMARK(BM_all_supported_short_range);

int main(int argc, char **argv)
{
  return zub_bench::run_with_ratios(argc, argv,
                                    {
                                        {"BM_tokenize_document", "BM_memchr_lines"},
                                        {"BM_all_supported_huge_range",
                                         "BM_all_supported_short_range"},
                                    });
}
