// The text of our descriptor and extra-info document: their lines for each
// kind of relay, both signatures checked apart from our parsers, the
// statistics files and the extra-info size limit, and the fallback when a
// document with statistics fails to parse.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/config/options.h"
#include "core/or/protover.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/relay/own_descriptor_fixture.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dirrequest.h"
#include "feature/nodelist/dirinfo_type.h"
#include "feature/relay/relay_periodic.h"
#include "feature/relay/routermode.h"
#include "feature/relay/router_internal.h"
#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/osinfo/uname.h"
#include "support/desc_check.h"
#include "support/log_capture.h"

namespace {

std::string iso(time_t t)
{
  char buf[ISO_TIME_LEN + 1];
  format_iso_time(buf, t);
  return buf;
}

// The lines of a document outside its objects, each without its newline.
std::vector<std::string> keyword_lines(const std::string &text)
{
  std::vector<std::string> out;
  bool in_object = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (line.rfind("-----BEGIN ", 0) == 0)
      in_object = true;
    else if (line.rfind("-----END ", 0) == 0)
      in_object = false;
    else if (!in_object)
      out.push_back(line);
  }
  return out;
}

bool has_line(const std::string &text, const std::string &line)
{
  for (const std::string &l : keyword_lines(text))
    if (l == line)
      return true;
  return false;
}

bool has_keyword(const std::string &text, const std::string &keyword)
{
  for (const std::string &l : keyword_lines(text))
    if (l == keyword || l.rfind(keyword + " ", 0) == 0)
      return true;
  return false;
}

class Documents : public OwnDescriptor {
 protected:
  std::string descriptor()
  {
    const char *d = router_get_my_descriptor();
    return d ? d : "";
  }
  std::string extrainfo()
  {
    const extrainfo_t *ei = router_get_my_extrainfo();
    return ei ? std::string(ei->cache_info.signed_descriptor_body,
                            ei->cache_info.signed_descriptor_len)
              : "";
  }
  void stats_file(const std::string &name, const std::string &text)
  {
    mkdir(data_dir().c_str(), 0700);
    mkdir(data_file("stats").c_str(), 0700);
    write(data_file("stats/" + name), text);
  }
  // A statistics block ending `age` seconds before the fixture's time, with
  // `filler` bytes of lines after its end line.
  static std::string stats_block(const std::string &keyword, time_t age, size_t filler = 0)
  {
    std::string text = keyword + " " + iso(T0 - age) + " (86400 s)\n";
    while (filler >= 100) {
      text += "stats-filler " + std::string(100 - 14, 'x') + "\n";
      filler -= 100;
    }
    return text;
  }
};

TEST_F(Documents, DescriptorLinesForEachKindOfRelay)
{
  struct Case {
    const char *options;
    std::vector<std::string> lines;    // present, exactly
    std::vector<std::string> missing;  // no line with this keyword
  };
  const Case cases[] = {
      {"ExitPolicy reject *:*\n",
       {"router keytest 127.0.0.2 9001 0 0", "reject *:*", "hidden-service-dir", "uptime 0"},
       {"ipv6-policy", "contact", "bridge-distribution-request", "hibernating", "family"}},
      // An IPv6 summary that refuses everything is no line at all.
      {"IPv6Exit 1\nExitPolicy accept *4:443,reject *:*\n",
       {"accept *:443", "reject *:*"},
       {"ipv6-policy"}},
      {"IPv6Exit 1\nExitPolicy accept *:443,reject *:*\n",
       {"ipv6-policy accept 443"},
       {}},
      {"ContactInfo \"alice\\nbob\"\n", {"contact \"alice\\nbob\""}, {}},
      {"ContactInfo alice <a@example.org>\n", {"contact alice <a@example.org>"}, {}},
      {"BridgeRelay 1\n", {"bridge-distribution-request any"}, {}},
      {"BridgeRelay 1\nBridgeDistribution moat\n", {"bridge-distribution-request moat"}, {}},
      {"DownloadExtraInfo 1\n", {"caches-extra-info"}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    router_free_all();
    relay(c.options);
    const std::string text = descriptor();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(desc_check::router_descriptor(text), "");
    for (const std::string &line : c.lines)
      EXPECT_TRUE(has_line(text, line)) << line;
    for (const std::string &keyword : c.missing)
      EXPECT_FALSE(has_keyword(text, keyword)) << keyword;
    // The signature block's end line, then an empty line.
    EXPECT_EQ(text.substr(text.size() - 25), "-----END SIGNATURE-----\n\n");
  }
}

TEST_F(Documents, DescriptorWithoutEd25519KeysIsByteExact)
{
  relay("ExitPolicy reject *:*\nContactInfo op\n");
  const routerinfo_t *me = router_get_my_routerinfo();
  ASSERT_NE(me, nullptr);
  routerinfo_t *ri = const_cast<routerinfo_t *>(me);
  char *raw = router_dump_router_to_string(ri, get_server_identity_key(), get_onion_key(),
                                           router_curve25519_onion_key_mutable(0), nullptr);
  ASSERT_NE(raw, nullptr);
  const std::string text = raw;
  zub_free(raw);

  auto pem = [](crypto_pk_t *key) {
    char *s = nullptr;
    size_t len = 0;
    EXPECT_EQ(crypto_pk_write_public_key_to_string(key, &s, &len), 0);
    std::string out = s;
    zub_free(s);
    return out;
  };
  char fp[FINGERPRINT_LEN + 1];
  ASSERT_EQ(crypto_pk_get_fingerprint(me->identity_pkey, fp, 1), 0);
  char ei_hex[HEX_DIGEST_LEN + 1];
  base16_encode(ei_hex, sizeof(ei_hex), me->cache_info.extra_info_digest, DIGEST_LEN);
  char ei_b64[BASE64_DIGEST256_LEN + 1];
  digest256_to_base64(ei_b64, me->cache_info.extra_info_digest256);
  char ntor[64];
  ASSERT_GT(base64_encode(ntor, sizeof(ntor), me->onion_curve25519_pkey->public_key, 32, 0), 0);
  crypto_pk_t *onion = router_get_rsa_onion_pkey(me->onion_pkey, me->onion_pkey_len);
  const std::string expected_head =
      "router keytest 127.0.0.2 9001 0 0\n"
      "platform Zub " + std::string(get_short_version()) + " on " + get_uname() + "\n"
      "proto " + protover_get_supported_protocols() + "\n"
      "published " + iso(T0) + "\n"
      "fingerprint " + fp + "\n"
      "uptime 0\n"
      "bandwidth " + std::to_string(me->bandwidthrate) + " " + std::to_string(me->bandwidthburst) +
      " 0\n"
      "extra-info-digest " + ei_hex + " " + ei_b64 + "\n"
      "onion-key\n" + pem(onion) +
      "signing-key\n" + pem(me->identity_pkey) +
      "hidden-service-dir\n"
      "contact op\n"
      "ntor-onion-key " + ntor + "\n"
      "reject *:*\n"
      "tunnelled-dir-server\n"
      "router-signature\n"
      "-----BEGIN SIGNATURE-----\n";
  crypto_pk_free(onion);
  EXPECT_EQ(text.substr(0, expected_head.size()), expected_head);
  EXPECT_EQ(text.substr(text.size() - 25), "-----END SIGNATURE-----\n\n");
  // Without Ed25519 lines the RSA signature covers "router " through
  // "router-signature\n", and nothing else needs it.
  EXPECT_EQ(desc_check::router_descriptor(text), "");
  for (const char *keyword : {"identity-ed25519", "master-key-ed25519", "onion-key-crosscert",
                              "ntor-onion-key-crosscert", "router-sig-ed25519"})
    EXPECT_FALSE(has_keyword(text, keyword)) << keyword;

  // With them: the certificate first after the router line, the master
  // key, both cross-certificates, and the Ed25519 signature last but one.
  const std::string full = descriptor();
  const std::vector<std::string> lines = keyword_lines(full);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "identity-ed25519");
  EXPECT_EQ(lines[2].rfind("master-key-ed25519 ", 0), 0u);
  EXPECT_TRUE(has_line(full, "onion-key-crosscert"));
  EXPECT_TRUE(has_keyword(full, "ntor-onion-key-crosscert"));
  EXPECT_EQ(lines[lines.size() - 3].rfind("router-sig-ed25519 ", 0), 0u);
  EXPECT_EQ(lines[lines.size() - 2], "router-signature");
  EXPECT_EQ(desc_check::router_descriptor(full), "");
}

TEST_F(Documents, RefusesAMismatchedKey)
{
  relay("");
  routerinfo_t *ri = const_cast<routerinfo_t *>(router_get_my_routerinfo());
  ASSERT_NE(ri, nullptr);
  crypto_pk_t *other = crypto_pk_new();
  ASSERT_EQ(crypto_pk_generate_key(other), 0);
  LogCapture logs;
  EXPECT_EQ(router_dump_router_to_string(ri, other, nullptr, nullptr, nullptr), nullptr);
  EXPECT_TRUE(logs.contains("Tried to sign a router with a private key that didn't match "
                            "router's public key!"));
  crypto_pk_free(other);
}

TEST_F(Documents, ExtraInfoEndsWithItsSignatureAndIsNamedByTheDescriptor)
{
  relay("");
  const std::string ei = extrainfo();
  ASSERT_FALSE(ei.empty());
  const std::vector<std::string> lines = keyword_lines(ei);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "extra-info keytest " + std::string(hex_str(router_get_my_id_digest(), 20)));
  EXPECT_EQ(lines[1], "identity-ed25519");
  EXPECT_EQ(lines[2], "published " + iso(T0));
  EXPECT_EQ(ei.substr(ei.size() - 24), "-----END SIGNATURE-----\n");
  EXPECT_EQ(desc_check::extrainfo_document(ei, descriptor()), "");
  EXPECT_TRUE(router_extrainfo_digest_is_me(router_get_my_extrainfo()->cache_info.signed_descriptor_digest));
  EXPECT_FALSE(router_extrainfo_digest_is_me(router_get_my_id_digest() ? "01234567890123456789" : nullptr));
}

TEST_F(Documents, StatisticsFiles)
{
  use_options("Nickname keytest\n");
  mkdir(data_dir().c_str(), 0700);
  mkdir(data_file("stats").c_str(), 0700);
  mkdir(data_file("stats/adir").c_str(), 0700);
  const std::string fresh = stats_block("dirreq-stats-end", 3600);
  const std::string older = stats_block("dirreq-stats-end", 100000);
  struct Case {
    const char *name;
    std::string contents;  // "" with `create` false: no file
    bool create;
    int result;
    std::string out;
  };
  const Case cases[] = {
      {"missing", "", false, 0, ""},
      {"empty", "", true, 0, ""},
      {"adir", "", false, -1, ""},
      {"fresh", "junk\n" + fresh + "dirreq-v3-ips us=8\n", true, 1, fresh + "dirreq-v3-ips us=8\n"},
      // The newest block counts, from its end line on.
      {"two", older + "old\n" + fresh, true, 1, fresh},
      {"stale", stats_block("dirreq-stats-end", 26 * 3600), true, -1, ""},
      {"ahead", stats_block("dirreq-stats-end", -3601), true, -1, ""},
      {"just-ahead", stats_block("dirreq-stats-end", -3600), true, 1,
       stats_block("dirreq-stats-end", -3600)},
      {"oldest-fresh", stats_block("dirreq-stats-end", 90000), true, 1,
       stats_block("dirreq-stats-end", 90000)},
      {"nokeyword", "entry-stats-end " + iso(T0) + " (86400 s)\n", true, -1, ""},
      {"short", "dirreq-stats-end 2023-11-14\n", true, -1, ""},
      {"badtime", "dirreq-stats-end 2023-13-14 22:13:20 (86400 s)\n", true, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.create)
      write(data_file(std::string("stats/") + c.name), c.contents);
    char *out = nullptr;
    EXPECT_EQ(load_stats_file((std::string("stats/") + c.name).c_str(), "dirreq-stats-end", T0,
                              &out),
              c.result);
    EXPECT_EQ(out ? std::string(out) : "", c.out);
    zub_free(out);
  }
}

TEST_F(Documents, ExtraInfoTakesFreshStatisticsInOrder)
{
  stats_file("dirreq-stats", stats_block("dirreq-stats-end", 3600));
  stats_file("entry-stats", stats_block("entry-stats-end", 26 * 3600));
  stats_file("exit-stats", stats_block("exit-stats-end", 60));
  relay("ExtraInfoStatistics 1\n");
  or_options_t *o = get_options_mutable();
  o->DirReqStatistics = o->EntryStatistics = o->ExitPortStatistics = 1;
  mark_my_descriptor_dirty("statistics");
  const std::string ei = extrainfo();
  const size_t dirreq = ei.find("\ndirreq-stats-end ");
  const size_t exit = ei.find("\nexit-stats-end ");
  EXPECT_NE(dirreq, std::string::npos);
  EXPECT_NE(exit, std::string::npos);
  EXPECT_LT(dirreq, exit);
  EXPECT_EQ(ei.find("entry-stats-end"), std::string::npos);  // 26 hours old
  EXPECT_EQ(desc_check::extrainfo_document(ei, descriptor()), "");

  // Statistics the options do not ask for stay out.
  o->ExtraInfoStatistics = 0;
  mark_my_descriptor_dirty("statistics");
  EXPECT_EQ(extrainfo().find("stats-end"), std::string::npos);
}

TEST_F(Documents, StatisticsPastTheUploadLimitGoLastFirst)
{
  stats_file("dirreq-stats", stats_block("dirreq-stats-end", 60, 20000));
  stats_file("entry-stats", stats_block("entry-stats-end", 60, 20000));
  stats_file("exit-stats", stats_block("exit-stats-end", 60, 20000));
  relay("ExtraInfoStatistics 1\n");
  or_options_t *o = get_options_mutable();
  o->DirReqStatistics = o->EntryStatistics = o->ExitPortStatistics = 1;
  mark_my_descriptor_dirty("statistics");
  LogCapture logs;
  const std::string ei = extrainfo();
  EXPECT_EQ(logs.count("We just generated an extra-info descriptor with statistics that exceeds "
                       "the 50 KB upload limit. Removing last added statistics."),
            1);
  EXPECT_NE(ei.find("dirreq-stats-end"), std::string::npos);
  EXPECT_NE(ei.find("entry-stats-end"), std::string::npos);
  EXPECT_EQ(ei.find("exit-stats-end"), std::string::npos);
  // Up to "router-signature\n" within the limit; the signatures were made
  // again over what is left.
  EXPECT_LE(ei.find("\nrouter-signature\n") + 18, 49744u);
  EXPECT_EQ(desc_check::extrainfo_document(ei, descriptor()), "");
}

TEST_F(Documents, StatisticsThatDoNotParseAreDroppedForGood)
{
  // A second "published" line breaks the document.
  stats_file("dirreq-stats",
             stats_block("dirreq-stats-end", 60) + "published 2020-01-01 00:00:00\n");
  LogCapture logs;
  relay("ExtraInfoStatistics 1\n");
  or_options_t *o = get_options_mutable();
  o->DirReqStatistics = 1;
  mark_my_descriptor_dirty("statistics");
  std::string ei = extrainfo();
  EXPECT_TRUE(logs.contains("We just generated an extra-info descriptor with statistics that we "
                            "can't parse. Not adding statistics to this or any future extra-info "
                            "descriptors."));
  ASSERT_FALSE(ei.empty());
  EXPECT_EQ(ei.find("dirreq-stats-end"), std::string::npos);
  EXPECT_EQ(desc_check::extrainfo_document(ei, descriptor()), "");
  // Mended files are not taken any more.
  stats_file("dirreq-stats", stats_block("dirreq-stats-end", 60));
  mark_my_descriptor_dirty("statistics");
  ei = extrainfo();
  EXPECT_EQ(ei.find("dirreq-stats-end"), std::string::npos);
}

}  // namespace

namespace {

// The hourly rotation check on a clock past the key's lifetime: the next
// descriptor carries the new onion keys, with cross-certificates that
// verify, and says why it was built.
TEST_F(Documents, RotatedOnionKeysReachTheNextDescriptor)
{
  relay("");
  const std::string before = descriptor();
  const std::string old_tap = desc_check::object_after(before, "onion-key");
  const std::string old_ntor = desc_check::value_of(before, "ntor-onion-key");
  set_server_advertised(1);
  get_options_mutable()->PublishServerDescriptor_ = V3_DIRINFO;
  static std::vector<std::string> posted;
  posted.clear();
  HookRestore<dirrequest_hooks_t> restore(dirrequest_hooks());
  dirrequest_hooks()->post_to_dirservers = [](uint8_t purpose, uint8_t, dirinfo_type_t,
                                              const char *payload, size_t len, size_t extra) {
    if (purpose == DIR_PURPOSE_UPLOAD_SERVERDESC)
      posted.emplace_back(payload, len + extra);
  };
  const time_t later = get_onion_key_set_at() + get_onion_key_lifetime();
  update_approx_time(later);
  LogCapture logs;
  EXPECT_EQ(rotate_onion_key_callback(later, get_options()), 3600);
  EXPECT_TRUE(logs.contains("Rotating onion key."));
  EXPECT_STREQ(router_get_descriptor_gen_reason(), "rotated onion key");
  // Advertised with the network on: the rebuilt documents are posted.
  ASSERT_EQ(posted.size(), 1u);
  const std::string &body = posted[0];
  const size_t split = body.find("\nextra-info ") + 1;
  const std::string after = body.substr(0, split), extra = body.substr(split);
  EXPECT_EQ(after, descriptor());
  EXPECT_NE(desc_check::object_after(after, "onion-key"), old_tap);
  EXPECT_NE(desc_check::value_of(after, "ntor-onion-key"), old_ntor);
  EXPECT_EQ(desc_check::router_descriptor(after), "");
  EXPECT_EQ(desc_check::extrainfo_document(extra, after), "");
  set_server_advertised(0);
}

}  // namespace
