/*
 * Builds the entry in a string, one keyword line after another, and returns a heap copy of it. The
 * format decides how far the text goes: the two consensus forms stop after the "r" and "a" lines,
 * NS_V2 stops after the flags, version and protocols, and the controller form adds what bandwidth
 * and policy it can find. What falls through to the end is the vote form, which needs the relay's
 * descriptor from the router list and adds measured values when a vote entry is given.
 */
#include "feature/nodelist/fmt_routerstatus.h"

#include <cstring>
#include <string>

#include "core/or/policies.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/ctime/di_ops.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/net/address.h"
#include "lib/string/printf.h"

char *routerstatus_format_entry(const routerstatus_t *rs, const char *version,
                                const char *protocols, routerstatus_format_type_t format,
                                int consensus_method, const vote_routerstatus_t *vrs)
{
  char id64[BASE64_DIGEST_LEN + 1], dd64[BASE64_DIGEST_LEN + 1];
  char published[ISO_TIME_LEN + 1];
  digest_to_base64(id64, rs->identity_digest);
  digest_to_base64(dd64, rs->descriptor_digest);
  format_iso_time(published, rs->published_on);
  const std::string ipaddr = fmt_addr32(rs->addr);
  const bool md = format == NS_V3_CONSENSUS_MICRODESC;
  std::string out;
  char *line = nullptr;
  // The microdesc form leaves out the descriptor digest together with the space after it, so the
  // remaining fields stay separated by exactly one space.
  zub_asprintf(&line, "r %s %s %s%s%s %s %d %d\n", rs->nickname, id64, md ? "" : dd64,
               md ? "" : " ", published, ipaddr.c_str(), int(rs->or_port), int(rs->dir_port));
  out += line;
  zub_free(line);
  // The method number matters to the microdesc form alone: with method 26 it gets no "a" line,
  // with 27 it does, while other forms write the line whenever an IPv6 address is set.
  if (!zub_addr_is_null(&rs->ipv6_addr) && (!md || consensus_method >= 27)) {
    out += "a ";
    out += fmt_addrport(&rs->ipv6_addr, rs->ipv6_orport);
    out += "\n";
  }
  if (format == NS_V3_CONSENSUS || md)
    return zub_strdup(out.c_str());
  out += "s";
  // The table's order is the order of the words in the "s" line, which is alphabetical; a new flag
  // has to go in at its sorted place.
  const struct {
    bool on;
    const char *word;
  } flags[] = {{bool(rs->is_authority), " Authority"}, {bool(rs->is_bad_exit), " BadExit"},
               {bool(rs->is_exit), " Exit"},           {bool(rs->is_fast), " Fast"},
               {bool(rs->is_possible_guard), " Guard"}, {bool(rs->is_hs_dir), " HSDir"},
               {bool(rs->is_flagged_running), " Running"}, {bool(rs->is_stable), " Stable"},
               {bool(rs->is_v2_dir), " V2Dir"},        {bool(rs->is_valid), " Valid"}};
  for (const auto &f : flags)
    if (f.on)
      out += f.word;
  out += "\n";
  // A version of 120 characters is written; one of 121 makes the whole "v" line disappear without
  // a message.
  if (version && strlen(version) <= 120)
    out += std::string("v ") + version + "\n";
  if (protocols)
    out += std::string("pr ") + protocols + "\n";
  if (format == NS_V2)
    return zub_strdup(out.c_str());
  // May be null. Both lambdas below dereference it without a check, so call them only where a
  // descriptor is known to exist.
  const routerinfo_t *desc = router_get_by_id_digest(rs->identity_digest);
  // "p" line: the ports the descriptor's exit policy accepts over IPv4.
  auto append_policy = [&] {
    char *summary = policy_summarize(desc->exit_policy, AF_INET);
    out += std::string("p ") + summary + "\n";
    zub_free(summary);
  };
  auto advertised_kb = [&] {
    // Integer division rounds down: an advertised 20480 gives 20, and anything under 1000 gives 0.
    return std::to_string(router_get_advertised_bandwidth_capped(desc) / 1000);
  };
  if (format == NS_CONTROL_PORT) {
    // A controller asks about relays whose descriptor we may not hold (a
    // microdescriptor client holds none): without one and without the
    // entry's own bandwidth there is nothing to say on either line.
    if (rs->has_bandwidth)
      out += "w Bandwidth=" + std::to_string(rs->bandwidth_kb) + "\n";
    else if (desc)
      out += "w Bandwidth=" + advertised_kb() + "\n";
    if (desc)
      append_policy();
    return zub_strdup(out.c_str());
  }
  if (!desc) {
    char idhex[HEX_DIGEST_LEN + 1], ddhex[HEX_DIGEST_LEN + 1];
    base16_encode(idhex, sizeof idhex, rs->identity_digest, DIGEST_LEN);
    base16_encode(ddhex, sizeof ddhex, rs->descriptor_digest, DIGEST_LEN);
    log_warn(LD_BUG, "Cannot get any descriptor for %s (wanted descriptor %s).", idhex, ddhex);
    return nullptr;
  }
  // The vote entry was built from this very descriptor.
  if (!zub_memeq(desc->cache_info.signed_descriptor_digest, rs->descriptor_digest, DIGEST_LEN)) {
    char d1[HEX_DIGEST_LEN + 1], d2[HEX_DIGEST_LEN + 1], idhex[HEX_DIGEST_LEN + 1];
    base16_encode(d1, sizeof d1, desc->cache_info.signed_descriptor_digest, DIGEST_LEN);
    base16_encode(d2, sizeof d2, rs->descriptor_digest, DIGEST_LEN);
    base16_encode(idhex, sizeof idhex, rs->identity_digest, DIGEST_LEN);
    log_err(LD_BUG,
            "descriptor digest in routerlist does not match the one in routerstatus: %s vs %s "
            "(router %s)\n",
            d1, d2, idhex);
    zub_require_unreached();
  }
  out += "w Bandwidth=" + advertised_kb();
  // The "w" line is still open here. Measured and GuardFraction are appended to it before the
  // newline, so further bandwidth keywords belong above that point. Without a vote entry the line
  // ends after Bandwidth, and no "id" line follows the policy.
  if (vrs) {
    if (vrs->has_measured_bw)
      out += " Measured=" + std::to_string(vrs->measured_bw_kb);
    if (rs->has_guardfraction)
      out += " GuardFraction=" + std::to_string(rs->guardfraction_percentage);
    out += "\n";
    append_policy();
    if (safe_mem_is_zero(vrs->ed25519_id, sizeof vrs->ed25519_id)) {
      out += "id ed25519 none\n";
    } else {
      char ed64[BASE64_DIGEST256_LEN + 1];
      digest256_to_base64(ed64, reinterpret_cast<const char *>(vrs->ed25519_id));
      out += std::string("id ed25519 ") + ed64 + "\n";
    }
  } else {
    out += "\n";
    append_policy();
  }
  return zub_strdup(out.c_str());
}
