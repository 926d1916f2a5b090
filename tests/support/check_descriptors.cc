// zub_test_checkdesc FILE: checks a relay's descriptor upload (the router
// descriptor immediately followed by its extra-info document) the way the
// process tests want it shown: both documents parse with the daemon's
// parsers, signatures checked (the extra-info one with the descriptor's
// key), they belong together, and every signature, the TAP
// cross-certificate and the extra-info digests also check with OpenSSL and
// libsodium alone. Prints the descriptor's fields as "key=value" lines and
// "ok"; on failure prints why and exits 1.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "support/desc_check.h"

namespace {

int fail(const std::string &why)
{
  printf("failed: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc != 2) {
    fprintf(stderr, "usage: zub_test_checkdesc FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  log_global_min_severity_ = LOG_ERR;
  if (crypto_early_init() < 0 || crypto_global_init(0, nullptr, nullptr) < 0)
    return fail("crypto start-up");

  const size_t split = body.find("\nextra-info ");
  if (body.rfind("router ", 0) != 0 || split == std::string::npos)
    return fail("not a descriptor followed by an extra-info document");
  const std::string desc = body.substr(0, split + 1), extra = body.substr(split + 1);

  routerinfo_t *ri = router_parse_entry_from_string(desc.c_str(), desc.c_str() + desc.size(), 1,
                                                    0, nullptr, nullptr);
  if (!ri)
    return fail("the descriptor does not parse");
  digestmap_t *map = digestmap_new();
  digestmap_set(map, ri->cache_info.identity_digest, ri);
  extrainfo_t *ei = extrainfo_parse_entry_from_string(extra.c_str(), extra.c_str() + extra.size(),
                                                      0, map, nullptr);
  digestmap_free(map, nullptr);
  int r = 0;
  const char *msg = nullptr;
  if (!ei)
    r = fail("the extra-info document does not parse with the descriptor's key");
  else if (routerinfo_incompatible_with_extrainfo(ri->identity_pkey, ei, &ri->cache_info, &msg))
    r = fail(std::string("the documents do not belong together: ") + (msg ? msg : ""));
  else if (std::string e = desc_check::router_descriptor(desc); !e.empty())
    r = fail("descriptor: " + e);
  else if (std::string e2 = desc_check::extrainfo_document(extra, desc); !e2.empty())
    r = fail("extra-info: " + e2);
  if (r == 0) {
    printf("nickname=%s\n", ri->nickname);
    printf("address=%s\n", fmt_addr32(ri->addr));
    printf("or_port=%d\n", ri->or_port);
    printf("dir_port=%d\n", ri->dir_port);
    printf("platform=%s\n", ri->platform ? ri->platform : "");
    printf("contact=%s\n", ri->contact_info ? ri->contact_info : "");
    printf("bandwidth=%u %u %u\n", ri->bandwidthrate, ri->bandwidthburst, ri->bandwidthcapacity);
    printf("extra_info_nickname=%s\n", ei->nickname);
    printf("ed25519=%d\n", ri->cache_info.signing_key_cert ? 1 : 0);
    printf("ok\n");
  }
  extrainfo_free(ei);
  routerinfo_free(ri);
  return r;
}
