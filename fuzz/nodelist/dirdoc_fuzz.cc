// One parser of directory documents over arbitrary text held in a buffer of
// exactly its size plus the terminating NUL. Which parser is fixed at build
// time by DIRDOC_FUZZ_KIND. Whatever the input, parsing returns and what it
// returns frees cleanly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/or/policies.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/parsecommon.h"
#include "feature/nodelist/routerparse.h"
#include "feature/nodelist/routerparse_internal.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/siphash_global.h"
#include "lib/log/log.h"
#include "lib/memarea/memarea.h"

#include "../quiet_start.h"

// Copies the input into a NUL-terminated heap buffer, runs the parser chosen by DIRDOC_FUZZ_KIND
// on it, aborts if the result contradicts itself or points outside the text, then frees it. An
// entry build instead loops over consecutive entries and reads each consumed stretch again through
// check_plain_entry. No kind is 0, because an undefined macro counts as 0 in #if and so reaches
// the #error.
#define KIND_ENTRY 1
#define KIND_VOTE 2
#define KIND_CONSENSUS 3
#define KIND_CERT 4
#define KIND_DETACHED 5
#define KIND_POLICY 6

#if DIRDOC_FUZZ_KIND == KIND_ENTRY
// Where the plain entry reader takes [s, eos), it reads what the tokenizer
// reads; where it does not, it adds nothing. The text is readable up to
// `end`.
static void check_plain_entry(const char *s, const char *eos, const char *end)
{
  memarea_t *area = memarea_new();
  smartlist_t *plain = smartlist_new(), *general = smartlist_new();
  // A nonzero return means the plain reader took the entry, and the tokenizer must then succeed
  // (return 0) with equally many tokens.
  if (routerstatus_read_plain_entry_(area, s, eos, end, plain)) {
    if (tokenize_string(area, s, eos, general, routerstatus_entry_table_(), 0) ||
        smartlist_len(plain) != smartlist_len(general))
      abort();
    for (int i = 0; i < smartlist_len(plain); ++i) {
      auto *a = static_cast<directory_token_t *>(smartlist_get(plain, i));
      auto *b = static_cast<directory_token_t *>(smartlist_get(general, i));
      // Tokens pair up by position. The tokenizer's one must carry no object or key, so an entry
      // with either has to be refused by the plain reader.
      if (a->tp != b->tp || a->n_args != b->n_args || b->object_type || b->key || b->key_der)
        abort();
      for (int k = 0; k < a->n_args; ++k)
        if (strcmp(a->args[k], b->args[k]))
          abort();
    }
  } else if (smartlist_len(plain)) {
    abort();
  }
  // Keys are released token by token, so this has to come before the area is dropped.
  SMARTLIST_FOREACH(general, directory_token_t *, t, token_clear(t));
  smartlist_free(plain);
  smartlist_free(general);
  memarea_drop_all(area);
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool quiet = (fuzz_quiet_start(), true);
  (void)quiet;
  std::unique_ptr<char[]> text(new char[size + 1]);
  memcpy(text.get(), data, size);
  text[size] = '\0';
  const char *s = text.get();

#if DIRDOC_FUZZ_KIND == KIND_ENTRY
  // The first byte picks the kind of document the entry is read for.
  if (size < 1)
    return 0;
  // 0 reads a vote entry, 1 a consensus entry, 2 a microdescriptor-flavoured one; a first byte of
  // 5 gives 5 % 3 = 2.
  const int mode = data[0] % 3;
  ++s;
  memarea_t *area = memarea_new();
  smartlist_t *tokens = smartlist_new();
  // Stops at the first NUL, so a one-byte input never enters the loop.
  while (*s) {
    const char *before = s;
    if (mode == 0) {
      // A vote entry is read against its vote's known flags, so each round builds a fresh vote
      // listing two.
      auto *ns = zub_new_zero<networkstatus_t>();
      ns->known_flags = smartlist_new();
      smartlist_add_strdup(ns->known_flags, "Fast");
      smartlist_add_strdup(ns->known_flags, "Running");
      auto *vrs = zub_new_zero<vote_routerstatus_t>();
      ns->type = NS_TYPE_VOTE;
      (void)routerstatus_parse_entry_from_string(area, &s, tokens, ns, vrs, 0, FLAV_NS);
      vote_routerstatus_free(vrs);
      networkstatus_vote_free(ns);
    } else {
      routerstatus_t *rs = routerstatus_parse_entry_from_string(
          area, &s, tokens, nullptr, nullptr, 28, mode == 1 ? FLAV_NS : FLAV_MICRODESC);
      routerstatus_free(rs);
    }
    // The token list is shared by all rounds and must come back empty; a cursor that did not
    // advance would keep this loop running forever.
    if (smartlist_len(tokens) != 0 || s <= before)
      abort();
    check_plain_entry(before, s, text.get() + size);
  }
  smartlist_free(tokens);
  memarea_drop_all(area);
#elif DIRDOC_FUZZ_KIND == KIND_VOTE || DIRDOC_FUZZ_KIND == KIND_CONSENSUS
  const char *eos = nullptr;
  networkstatus_t *ns = networkstatus_parse_vote_from_string(
      s, &eos, DIRDOC_FUZZ_KIND == KIND_VOTE ? NS_TYPE_VOTE : NS_TYPE_CONSENSUS);
  // The end may equal s + size, where the terminating NUL sits, but not pass it.
  if (ns && (!eos || eos < s || eos > s + size))
    abort();
  if (ns && ns->type == NS_TYPE_CONSENSUS)
    (void)networkstatus_check_consensus_signature(ns, -1);
  networkstatus_vote_free(ns);
#elif DIRDOC_FUZZ_KIND == KIND_CERT
  const char *next = nullptr;
  authority_cert_t *cert = authority_cert_parse_from_string(s, &next);
  if (cert && (!next || next < s || next > s + size))
    abort();
  authority_cert_free(cert);
#elif DIRDOC_FUZZ_KIND == KIND_DETACHED
  // Given an explicit end, so bytes after an embedded NUL are handed over as well.
  ns_detached_signatures_t *d = networkstatus_parse_detached_signatures(s, s + size);
  ns_detached_signatures_free(d);
#elif DIRDOC_FUZZ_KIND == KIND_POLICY
  int malformed = 0;
  // An item that was returned must not also be flagged malformed, hence the flag starts at 0.
  addr_policy_t *p = router_parse_addr_policy_item_from_string(s, ADDR_POLICY_ACCEPT, &malformed);
  if (p && malformed)
    abort();
  addr_policy_free(p);
#else
#error "DIRDOC_FUZZ_KIND must name a document kind"
#endif
  return 0;
}
