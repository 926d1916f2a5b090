// The key-pinning journal, loaded as start-up loads it, beside a model that
// reads the same lines into two plain maps with the later pin winning:
// both must end with the same pins.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "feature/dirauth/keypin.h"
#include "feature/dirauth/keypin_internal.h"
#include "lib/malloc/malloc.h"

#include "../quiet_start.h"

namespace {

using Key20 = std::string;
using Key32 = std::string;

// Keeps by_ed as the exact inverse of by_rsa, so either half of a new pair finds the older pin it
// displaces. With pins A-1 and B-2 held, a line A-2 drops A-1 through by_rsa, then B-2 through
// by_ed, and leaves only A-2. by_rsa must come in empty, because by_ed starts empty.
void model_load(const std::string &text, std::map<Key20, Key32> &by_rsa)
{
  std::map<Key32, Key20> by_ed;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos)
      eol = text.size();
    const std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.size() != 71 || line[0] == '@' || line[0] == '#')
      continue;
    keypin_ent_t *ent = keypin_parse_journal_line(line.c_str());
    if (!ent)
      continue;
    // Explicit lengths keep zero bytes inside the binary ids, and both copies must be made before
    // ent is freed.
    const Key20 r(reinterpret_cast<const char *>(ent->rsa_id), 20);
    const Key32 e(reinterpret_cast<const char *>(ent->ed25519_key), 32);
    zub_free(ent);
    auto old_r = by_rsa.find(r);
    if (old_r != by_rsa.end()) {
      // The inverse entry goes first, because erasing old_r invalidates the iterator that supplies
      // its key.
      by_ed.erase(old_r->second);
      by_rsa.erase(old_r);
    }
    auto old_e = by_ed.find(e);
    if (old_e != by_ed.end()) {
      by_rsa.erase(old_e->second);
      by_ed.erase(old_e);
    }
    by_rsa[r] = e;
    by_ed[e] = r;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = [] {
    fuzz_quiet_start();
    return true;
  }();
  (void)ready;
  const std::string text(reinterpret_cast<const char *>(data), size);
  keypin_clear();
  (void)keypin_load_journal_impl(text.data(), text.size());
  std::map<Key20, Key32> model;
  model_load(text, model);
  // With equal totals, finding each model pair below is enough to rule out an extra pin on the
  // other side.
  if (size_t(keypin_count()) != model.size())
    abort();
  for (const auto &[r, e] : model)
    if (keypin_check(reinterpret_cast<const uint8_t *>(r.data()),
                     reinterpret_cast<const uint8_t *>(e.data())) != KEYPIN_FOUND)
      abort();
  keypin_clear();
  return 0;
}
