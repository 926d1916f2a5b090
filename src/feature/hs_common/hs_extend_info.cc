// What a circuit needs to reach a relay that a descriptor or an INTRODUCE2
// names by its link specifiers. Built with the service code, above the
// circuits it makes records for.
#include <arpa/inet.h>

#include <cstring>

#include "core/or/extend_info.h"
#include "core/or/policies.h"
#include "feature/hs_common/hs_common.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "quendle/ed25519_cert.h"

extend_info_t *hs_get_extend_info_from_lspecs(const smartlist_t *lspecs,
                                              const curve25519_public_key_t *onion_key,
                                              int direct_conn)
{
  if (!lspecs || smartlist_len(lspecs) == 0)
    return nullptr;
  zub_addr_t addr;
  zub_addr_make_unspec(&addr);
  uint16_t port = 0;
  bool have_v4 = false, have_legacy = false, have_ed = false;
  char legacy_id[DIGEST_LEN];
  ed25519_public_key_t ed_id;
  memset(&ed_id, 0, sizeof(ed_id));
  for (int i = 0; i < smartlist_len(lspecs); ++i) {
    auto *ls = static_cast<const link_specifier_t *>(smartlist_get(lspecs, i));
    switch (link_specifier_get_ls_type(ls)) {
    case LS_IPV4:
      // A first address wins: a later one is the sender's noise.
      if (!have_v4) {
        zub_addr_from_ipv4n(&addr, htonl(link_specifier_get_un_ipv4_addr(ls)));
        port = link_specifier_get_un_ipv4_port(ls);
        have_v4 = true;
      }
      break;
    case LS_LEGACY_ID:
      memcpy(legacy_id, link_specifier_getconstarray_un_legacy_id(ls), sizeof(legacy_id));
      have_legacy = true;
      break;
    case LS_ED25519_ID:
      memcpy(ed_id.pubkey, link_specifier_getconstarray_un_ed25519_id(ls), sizeof(ed_id.pubkey));
      have_ed = true;
      break;
    default:
      break;
    }
  }

  if (!have_v4 || !have_legacy)
    return nullptr;
  // A single-onion service connects to the point itself: the reachable
  // addresses must allow it.
  if (direct_conn && !fascist_firewall_allows_address_addr(&addr, port, FIREWALL_OR_CONNECTION, 0, 0))
    return nullptr;
  if (!extend_info_addr_is_allowed(&addr)) {
    log_fn(get_protocol_warning_severity_level(), LD_REND,
           "Requested address is private and we are not allowed to extend to it: %s:%u",
           fmt_addr(&addr), unsigned(port));
    return nullptr;
  }
  return extend_info_new(nullptr, legacy_id, have_ed ? &ed_id : nullptr, nullptr, onion_key,
                         &addr, port);
}
