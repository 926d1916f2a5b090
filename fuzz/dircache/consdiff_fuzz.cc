// Consensus diffs over arbitrary input, split at its first NUL byte into two
// texts (the whole input and an empty text when there is none). The applier
// takes them as base and diff; whatever it returns, the process goes on.
// The generator takes them as two documents; when it makes a diff, that
// diff must turn the first into the second, byte for byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "feature/dircache/consdiff.h"
#include "lib/malloc/malloc.h"

#include "../quiet_start.h"

#ifndef CONSDIFF_FUZZ_KIND
#define CONSDIFF_FUZZ_KIND 1
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = false;
  if (!started) {
    fuzz_quiet_start();
    started = true;
  }
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t nul = input.find('\0');
  const std::string first = input.substr(0, nul);
  // The second text ends at the next NUL, as a C string would.
  const std::string second =
      nul == std::string::npos ? std::string() : std::string(input.c_str() + nul + 1);

  if (CONSDIFF_FUZZ_KIND == 1) {
    char *result = consensus_diff_apply(first.c_str(), second.c_str());
    zub_free(result);
    return 0;
  }
  char *diff = consensus_diff_generate(first.c_str(), second.c_str());
  if (!diff)
    return 0;
  if (!looks_like_a_consensus_diff(diff, strlen(diff)))
    abort();
  char *result = consensus_diff_apply(first.c_str(), diff);
  if (!result || second != result)
    abort();
  zub_free(result);
  zub_free(diff);
  return 0;
}
