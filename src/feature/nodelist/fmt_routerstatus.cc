#include "feature/nodelist/fmt_routerstatus.h"

#include <cstring>
#include <string>

#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/string/printf.h"

char *routerstatus_format_entry(const routerstatus_t *rs, const char *version,
                                const char *protocols, routerstatus_format_type_t format,
                                int consensus_method, const vote_routerstatus_t *vrs)
{
  (void)vrs;
  char id64[BASE64_DIGEST_LEN + 1], dd64[BASE64_DIGEST_LEN + 1];
  char published[ISO_TIME_LEN + 1];
  digest_to_base64(id64, rs->identity_digest);
  digest_to_base64(dd64, rs->descriptor_digest);
  format_iso_time(published, rs->published_on);
  const std::string ipaddr = fmt_addr32(rs->addr);
  const bool md = format == NS_V3_CONSENSUS_MICRODESC;
  std::string out;
  char *line = nullptr;
  zub_asprintf(&line, "r %s %s %s%s%s %s %d %d\n", rs->nickname, id64, md ? "" : dd64,
               md ? "" : " ", published, ipaddr.c_str(), int(rs->or_port), int(rs->dir_port));
  out += line;
  zub_free(line);
  if (!zub_addr_is_null(&rs->ipv6_addr) && (!md || consensus_method >= 27)) {
    out += "a ";
    out += fmt_addrport(&rs->ipv6_addr, rs->ipv6_orport);
    out += "\n";
  }
  if (format == NS_V3_CONSENSUS || md)
    return zub_strdup(out.c_str());
  out += "s";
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
  if (version && strlen(version) <= 120)
    out += std::string("v ") + version + "\n";
  if (protocols)
    out += std::string("pr ") + protocols + "\n";
  if (format == NS_V2)
    return zub_strdup(out.c_str());
  // Descriptors (their bandwidths and policy summaries) come with the router
  // list; until then only the entry's own bandwidth is written.
  if (format == NS_CONTROL_PORT && rs->has_bandwidth) {
    out += "w Bandwidth=" + std::to_string(rs->bandwidth_kb) + "\n";
    return zub_strdup(out.c_str());
  }
  char idhex[HEX_DIGEST_LEN + 1], ddhex[HEX_DIGEST_LEN + 1];
  base16_encode(idhex, sizeof idhex, rs->identity_digest, DIGEST_LEN);
  base16_encode(ddhex, sizeof ddhex, rs->descriptor_digest, DIGEST_LEN);
  log_warn(LD_BUG, "Cannot get any descriptor for %s (wanted descriptor %s).", idhex, ddhex);
  return nullptr;
}
