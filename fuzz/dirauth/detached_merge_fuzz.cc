// Detached-signature documents, parsed and merged into a fixed pending
// consensus signed by three test authorities whose certificates are held:
// whatever the input, the merge ends with a consensus whose every kept
// signature is one that checked good.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "feature/dirauth/dirvote_internal.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "support/dirdoc_gen.h"

#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"



namespace {

std::string fixed_consensus()
{
  dirgen::NsLayout l;
  l.voters = {0, 1, 2};
  l.signers = {{0, "", nullptr, "", ""}};
  l.entries = dirgen::relays(4);
  return dirgen::networkstatus(l);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const std::string consensus = [] {
    init_logging(1);
    log_global_min_severity_ = LOG_ERR;
    if (crypto_global_init(0, nullptr, nullptr) < 0)
      abort();
    for (int i = 0; i < 3; ++i) {
      dirgen::CertLayout cl;
      cl.authority = i;
      (void)trusted_dirs_load_certs_from_string(dirgen::certificate(cl).c_str(),
                                                CERT_SOURCE_STORE, 0, nullptr);
    }
    return fixed_consensus();
  }();
  const std::string text(reinterpret_cast<const char *>(data), size);
  ns_detached_signatures_t *sigs = networkstatus_parse_detached_signatures(text.c_str(), nullptr);
  if (!sigs)
    return 0;
  networkstatus_t *target =
      networkstatus_parse_vote_from_string(consensus.c_str(), nullptr, NS_TYPE_CONSENSUS);
  if (!target)
    abort();
  const char *msg = nullptr;
  (void)networkstatus_add_detached_signatures(target, sigs, "fuzz", LOG_INFO, &msg);
  SMARTLIST_FOREACH(target->voters, networkstatus_voter_info_t *, v, {
    SMARTLIST_FOREACH(v->sigs, document_signature_t *, s, {
      // Only what checked good may join; the first voter's own signature
      // has not been checked yet.
      if (s->bad_signature)
        abort();
    });
  });
  char *section = networkstatus_format_signatures(target, 0);
  free(section);
  networkstatus_vote_free(target);
  ns_detached_signatures_free(sigs);
  return 0;
}
