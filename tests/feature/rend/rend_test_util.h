#pragma once
// Keys, introduction points and consensuses for the previous generation's
// tests, with the generator's view of the same points beside the daemon's.

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/or/circuit.h"
#include "core/or/extend_info.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/rend/rendcommon.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "support/consensus.h"
#include "support/dirdoc_gen.h"

namespace rendtest {

// Relay cells sent through the relay layer's send recorder, in order.
struct Sent {
  circuit_t *circ;
  uint8_t command;
  std::string body;
};
inline std::vector<Sent> sent;

inline void record(streamid_t, circuit_t *circ, uint8_t command, const char *payload, size_t len,
                   crypt_path_t *)
{
  sent.push_back({circ, command, std::string(payload, len)});
}

// A fixed key per label, made once.
inline EVP_PKEY *key(const std::string &label)
{
  // Kept for the whole run, like the generator's own keys.
  static auto *keys = new std::map<std::string, EVP_PKEY *>;
  EVP_PKEY *&k = (*keys)[label];
  if (!k)
    k = dirgen::fixed_rsa_key("rend-" + label);
  return k;
}

// The daemon's handle of the same key (with its private half).
inline crypto_pk_t *pk(const std::string &label)
{
  EVP_PKEY *k = key(label);
  EVP_PKEY_up_ref(k);
  return crypto_new_pk_from_openssl_evp_pkey_(k);
}

inline std::string bytes(const void *p, size_t n)
{
  return std::string(static_cast<const char *>(p), n);
}

// The i-th test introduction point, for the generator.
inline dirgen::RendIntro intro_gen(int i, const std::string &address = "127.0.0.1", int port = 0)
{
  dirgen::RendIntro ip;
  ip.identity = dirgen::key_digest(key("relay-id-" + std::to_string(i)));
  ip.address = address;
  ip.port = port ? port : 9000 + i;
  ip.onion_key = key("relay-onion-" + std::to_string(i));
  ip.service_key = key("intro-" + std::to_string(i));
  return ip;
}

inline std::vector<dirgen::RendIntro> intros_gen(int n)
{
  std::vector<dirgen::RendIntro> out;
  for (int i = 0; i < n; ++i)
    out.push_back(intro_gen(i));
  return out;
}

// The same point as the daemon holds it.
inline rend_intro_point_t *intro_point(int i)
{
  const dirgen::RendIntro g = intro_gen(i);
  zub_addr_t addr;
  zub_addr_parse(&addr, g.address.c_str());
  crypto_pk_t *onion = pk("relay-onion-" + std::to_string(i));
  auto *ip = zub_new_zero<rend_intro_point_t>();
  ip->extend_info =
      extend_info_new("x", g.identity.data(), nullptr, onion, nullptr, &addr, uint16_t(g.port));
  crypto_pk_free(onion);
  ip->intro_key = pk("intro-" + std::to_string(i));
  return ip;
}

// A consensus of these identities (20 bytes each; HSDir where flagged),
// made the current one of both flavours while it lives.
class Consensus {
 public:
  Consensus(std::vector<std::pair<std::string, bool>> relays)
  {
    std::sort(relays.begin(), relays.end());
    ns_ = empty_consensus(FLAV_NS, 1767225600);
    for (const auto &r : relays) {
      auto *rs = zub_new_zero<routerstatus_t>();
      memcpy(rs->identity_digest, r.first.data(), DIGEST_LEN);
      rs->is_hs_dir = r.second;
      smartlist_add(ns_->routerstatus_list, rs);
    }
    current_ns_consensus = ns_;
    current_md_consensus = ns_;
  }
  ~Consensus()
  {
    current_ns_consensus = nullptr;
    current_md_consensus = nullptr;
    networkstatus_vote_free(ns_);
  }
  Consensus(const Consensus &) = delete;
  Consensus &operator=(const Consensus &) = delete;
  networkstatus_t *ns() const { return ns_; }

 private:
  networkstatus_t *ns_;
};

}  // namespace rendtest
