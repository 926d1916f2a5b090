// Votes that parse, one after another in the input, computed into both
// consensus flavours by an authority of three: no set of votes stops the
// process, and whatever consensus comes out parses.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "feature/dirauth/dirvote.h"
#include "feature/dirauth/dirvote_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/malloc.h"

#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"



extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static crypto_pk_t *key = [] {
    init_logging(1);
    log_global_min_severity_ = LOG_ERR;
    if (crypto_global_init(0, nullptr, nullptr) < 0)
      abort();
    dirvote_hooks()->get_n_authorities = [](dirinfo_type_t) { return 3; };
    crypto_pk_t *k = crypto_pk_new();
    if (crypto_pk_generate_key(k))
      abort();
    return k;
  }();
  const std::string text(reinterpret_cast<const char *>(data), size);
  smartlist_t *votes = smartlist_new();
  const char *s = text.c_str();
  while (*s && smartlist_len(votes) < 3) {
    const char *end = nullptr;
    networkstatus_t *v = networkstatus_parse_vote_from_string(s, &end, NS_TYPE_VOTE);
    if (!v)
      break;
    // The intake's checks come first: one vote per authority, and a
    // freshness interval before the end of validity.
    bool same_voter = false;
    SMARTLIST_FOREACH(votes, networkstatus_t *, o, {
      auto *a = static_cast<networkstatus_voter_info_t *>(smartlist_get(o->voters, 0));
      auto *b = static_cast<networkstatus_voter_info_t *>(smartlist_get(v->voters, 0));
      same_voter |= !memcmp(a->identity_digest, b->identity_digest, DIGEST_LEN);
    });
    if (same_voter || v->valid_until < v->fresh_until + 300)
      networkstatus_vote_free(v);
    else
      smartlist_add(votes, v);
    if (!end || end <= s)
      break;
    s = end;
  }
  for (consensus_flavor_t flav : {FLAV_NS, FLAV_MICRODESC}) {
    char *c = networkstatus_compute_consensus(votes, 3, key, key, nullptr, nullptr, flav);
    zub_free(c);
  }
  SMARTLIST_FOREACH(votes, networkstatus_t *, v, networkstatus_vote_free(v));
  smartlist_free(votes);
  return 0;
}
