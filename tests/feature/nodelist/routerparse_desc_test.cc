/*
 * Runs the server-descriptor and extra-info parsers over documents that the dirgen helpers build
 * from layout structs, whose defaults parse and which the tests bend in a few places. Single
 * documents go through parse() or parse_ei() into holders that free the result and keep the
 * dl_again flag. Longer texts go through router_parse_list_from_string, which moves a cursor and
 * fills lists of documents and bad digests. Two tables pair a broken layout with the log message
 * and dl_again value expected from the parser, and each log capture is opened before the parse it
 * watches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <cstring>
#include <string>
#include <vector>

#include "core/or/policies.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerparse.h"
#include "feature/nodelist/zubcert.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/malloc.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"

namespace {

using dirgen::DescFault;
using dirgen::DescLayout;
using dirgen::ExtraInfoLayout;

// Owns the parsed router for the length of a test scope, also when an ASSERT leaves early. After a
// refusal ri stays null. Copying a filled holder would free the router twice, so it is passed by
// reference.
struct Parsed {
  routerinfo_t *ri = nullptr;
  // Starts at -1, which no test expects back, so a parser that forgets to write the flag is
  // noticed.
  int dl_again = -1;
  ~Parsed() { routerinfo_free(ri); }
};

void parse(Parsed &p, const std::string &text, int allow_annotations = 0,
           const char *prepend = nullptr)
{
  // No end pointer is given, so the text runs to its NUL. Some callers pass a temporary string and
  // read signed_descriptor_body afterwards, so the result has to hold its own copy of the text.
  p.ri = router_parse_entry_from_string(text.c_str(), nullptr, 1, allow_annotations, prepend,
                                        &p.dl_again);
}

// Moves the first item that begins with `prefix` to just after the first
// item that begins with `after`.
void move_item(std::vector<std::string> &items, const std::string &prefix,
               const std::string &after)
{
  auto it = std::find_if(items.begin(), items.end(),
                         [&](const std::string &s) { return s.rfind(prefix, 0) == 0; });
  // ASSERT here returns from the helper only. The test is marked as failed, but the caller carries
  // on with the items unchanged.
  ASSERT_NE(it, items.end()) << prefix;
  // The string is copied before the erase, which destroys the element and shifts the later ones.
  std::string moved = *it;
  items.erase(it);
  // Searched only after the erase, since an iterator taken earlier could be invalid or point at
  // the wrong item by now.
  auto at = std::find_if(items.begin(), items.end(),
                         [&](const std::string &s) { return s.rfind(after, 0) == 0; });
  ASSERT_NE(at, items.end()) << after;
  items.insert(at + 1, moved);
}

// Removes the first match only. The prefix must be long enough to single out the item:
// "ntor-onion-key " with its blank does not match "ntor-onion-key-crosscert", whereas without the
// blank it could.
void drop_item(std::vector<std::string> &items, const std::string &prefix)
{
  auto it = std::find_if(items.begin(), items.end(),
                         [&](const std::string &s) { return s.rfind(prefix, 0) == 0; });
  ASSERT_NE(it, items.end()) << prefix;
  items.erase(it);
}

// Overwrites the whole item, not just the prefix, so the new text must bring its own newline. If
// nothing matches, the test fails but goes on.
void replace_item(std::vector<std::string> &items, const std::string &prefix,
                  const std::string &with)
{
  for (auto &s : items)
    if (s.rfind(prefix, 0) == 0) {
      s = with;
      return;
    }
  ADD_FAILURE() << prefix;
}

// The parameter says whether the descriptor carries the ed25519 certificate and signatures.
class ServerDescriptor : public ::testing::TestWithParam<bool> {};

TEST_P(ServerDescriptor, GeneratedOneParsesToItsFields)
{
  const bool ed = GetParam();
  const dirgen::Relay &r = dirgen::relay(0);
  DescLayout l;
  l.ed25519 = ed;
  l.dir_port = "9030";
  l.family = "$" + dirgen::hex(dirgen::relay(1).id_digest) + " friend";
  l.or_addresses = {"[2001:db8::1]:9002"};
  // Two digests on one line: 20 bytes in hex, then 32 bytes in base64 without padding. The
  // distinct fill bytes 0x11 and 0x22 would show a mix-up between the two fields.
  l.extra_info_digest = dirgen::hex(std::string(20, '\x11')) + " " +
                        dirgen::b64_nopad(std::string(32, '\x22'));
  l.ipv6_policy = "accept 80,443";
  const std::string text = dirgen::server_descriptor(l);

  Parsed p;
  parse(p, text);
  ASSERT_NE(p.ri, nullptr);
  routerinfo_t *ri = p.ri;
  // The flag is 1 for an accepted descriptor too, so it cannot be used to tell success from
  // refusal; ri does that.
  EXPECT_EQ(p.dl_again, 1);
  EXPECT_STREQ(ri->nickname, "testrelay0");
  EXPECT_EQ(ri->addr, 0x7f000001u);
  EXPECT_EQ(ri->or_port, 9001);
  EXPECT_EQ(ri->dir_port, 9030);
  EXPECT_EQ(ri->ipv6_orport, 9002);
  EXPECT_EQ(zub_addr_family(&ri->ipv6_addr), AF_INET6);
  EXPECT_EQ(ri->bandwidthrate, 1048576u);
  EXPECT_EQ(ri->bandwidthburst, 2097152u);
  EXPECT_EQ(ri->bandwidthcapacity, 524288u);
  EXPECT_EQ(ri->uptime, 3600);
  // 2026-01-01 00:00:00 UTC.
  EXPECT_EQ(ri->cache_info.published_on, 1767225600);
  EXPECT_STREQ(ri->platform, "Zub 0.4.8.1 on Linux");
  EXPECT_EQ(std::string(ri->protocol_list), l.proto);
  EXPECT_TRUE(ri->pv.protocols_known);
  EXPECT_TRUE(ri->pv.supports_extend2_cells);
  EXPECT_STREQ(ri->contact_info, "ops <ops@example.org>");
  EXPECT_EQ(std::string(ri->cache_info.identity_digest, 20), r.id_digest);
  EXPECT_EQ(std::string(ri->cache_info.signed_descriptor_digest, 20),
            dirgen::desc_signed_digest(text));
  EXPECT_EQ(std::string(ri->cache_info.extra_info_digest, 20), std::string(20, '\x11'));
  EXPECT_EQ(std::string(ri->cache_info.extra_info_digest256, 32), std::string(32, '\x22'));
  // Without annotations the stored body is the input itself, which is why annotations_len below is
  // 0 and the signed length is the full size.
  EXPECT_EQ(std::string(ri->cache_info.signed_descriptor_body), text);
  EXPECT_EQ(ri->cache_info.signed_descriptor_len, text.size());
  EXPECT_EQ(ri->cache_info.annotations_len, 0u);
  // -1 marks a router that is not yet in a router list.
  EXPECT_EQ(ri->cache_info.routerlist_index, -1);
  EXPECT_EQ(ri->purpose, ROUTER_PURPOSE_GENERAL);
  EXPECT_TRUE(ri->cache_info.send_unencrypted);
  EXPECT_TRUE(ri->wants_to_be_hs_dir);
  EXPECT_TRUE(ri->supports_tunnelled_dir_requests);  // a directory port
  EXPECT_FALSE(ri->caches_extra_info);
  EXPECT_FALSE(ri->policy_is_reject_star);
  ASSERT_NE(ri->exit_policy, nullptr);
  EXPECT_EQ(smartlist_len(ri->exit_policy), 2);
  ASSERT_NE(ri->ipv6_exit_policy, nullptr);
  EXPECT_TRUE(ri->ipv6_exit_policy->is_accept);
  ASSERT_NE(ri->declared_family, nullptr);
  ASSERT_EQ(smartlist_len(ri->declared_family), 2);
  // The members keep the order of the family line, so the plain nickname comes second.
  EXPECT_STREQ(static_cast<const char *>(smartlist_get(ri->declared_family, 1)), "friend");
  ASSERT_NE(ri->onion_curve25519_pkey, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ri->onion_curve25519_pkey->public_key), 32),
            r.ntor_pk);
  // The router stores the RSA onion key as encoded bytes. This builds a separate key object, which
  // the test has to free itself, as it does the PEM buffer below.
  crypto_pk_t *onion = router_get_rsa_onion_pkey(ri->onion_pkey, ri->onion_pkey_len);
  ASSERT_NE(onion, nullptr);
  char *pem = nullptr;
  size_t pem_len = 0;
  ASSERT_EQ(crypto_pk_write_public_key_to_string(onion, &pem, &pem_len), 0);
  EXPECT_EQ(std::string(pem), dirgen::public_pem(r.onion));
  zub_free(pem);
  crypto_pk_free(onion);
  if (ed) {
    // The certificate must be known to exist before its signing_key is read; in this test that key
    // is the relay's master key.
    ASSERT_NE(ri->cache_info.signing_key_cert, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(
                              ri->cache_info.signing_key_cert->signing_key.pubkey), 32),
              r.master_pk);
    // Both certificates expire 30 days after publication, rounded up to the hour.
    EXPECT_EQ(ri->cert_expiration_time, 1767225600 + 30 * 86400);
  } else {
    EXPECT_EQ(ri->cache_info.signing_key_cert, nullptr);
    // Without certificates nothing can expire, which the parser expresses as the latest possible
    // time.
    EXPECT_EQ(ri->cert_expiration_time, std::numeric_limits<time_t>::max());
  }
}

// Bool() runs the test twice, with false and with true.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutEd25519, ServerDescriptor, ::testing::Bool());

TEST(ServerDescriptorFields, DefaultsAndLenientFields)
{
  DescLayout l;
  l.ed25519 = false;
  l.platform = "";
  l.policy = {"reject *:*"};
  l.bandwidth = "1000 0 0";                     // a burst of 0 is allowed
  // One digit short of the 40 that 20 bytes need. The descriptor is still accepted and its
  // extra-info digest stays all zero.
  l.extra_info_digest = std::string(39, 'A');  // only warned about
  l.extra = {"caches-extra-info", "allow-single-hop-exits", "hibernating 1",
             "tunnelled-dir-server"};
  // Takes the platform line out of the generated items, so the parser has to supply "<unknown>".
  // The edit has to happen before the generator signs, as the result still passes the signature
  // check.
  l.edit = [](std::vector<std::string> &items) { drop_item(items, "platform"); };
  LogCapture logs;
  Parsed p;
  parse(p, dirgen::server_descriptor(l));
  ASSERT_NE(p.ri, nullptr);
  EXPECT_STREQ(p.ri->platform, "<unknown>");
  EXPECT_EQ(p.ri->bandwidthburst, 0u);
  EXPECT_TRUE(logs.contains("Invalid extra info digest \"AAAA"));
  EXPECT_EQ(std::string(p.ri->cache_info.extra_info_digest, 20), std::string(20, '\0'));
  EXPECT_TRUE(p.ri->policy_is_reject_star);
  EXPECT_TRUE(p.ri->caches_extra_info);
  EXPECT_TRUE(p.ri->allow_single_hop_exits);
  EXPECT_TRUE(p.ri->is_hibernating);
  EXPECT_TRUE(p.ri->supports_tunnelled_dir_requests);
}

TEST(ServerDescriptorFields, PrivateRulesExpandAndStarMeansIpv4)
{
  DescLayout l;
  l.ed25519 = false;
  l.policy = {"reject private:*", "accept *:80", "reject *:*"};
  Parsed p;
  parse(p, dirgen::server_descriptor(l));
  ASSERT_NE(p.ri, nullptr);
  // Three policy lines went in, so more than three entries show that a rule was expanded. None of
  // the results may still carry the is_private mark.
  ASSERT_GT(smartlist_len(p.ri->exit_policy), 3);
  for (int i = 0; i < smartlist_len(p.ri->exit_policy); ++i)
    EXPECT_FALSE(static_cast<addr_policy_t *>(smartlist_get(p.ri->exit_policy, i))->is_private);
  // Counted from the end, because the number of rules that "private" expands to is not fixed here.
  // The last entry is "reject *:*", so "accept *:80" is the one before it.
  auto *star = static_cast<addr_policy_t *>(
      smartlist_get(p.ri->exit_policy, smartlist_len(p.ri->exit_policy) - 2));
  EXPECT_EQ(zub_addr_family(&star->addr), AF_INET);
  EXPECT_EQ(star->prt_min, 80);
}

TEST(ServerDescriptorFields, TrailingBlankLinesAreNotPartOfTheDocument)
{
  DescLayout l;
  const std::string text = dirgen::server_descriptor(l);
  Parsed p;
  // Three more newlines are passed than the document has, yet both the stored length and the body
  // must end where the generated text ends.
  parse(p, text + "\n\n\n");
  ASSERT_NE(p.ri, nullptr);
  EXPECT_EQ(p.ri->cache_info.signed_descriptor_len, text.size());
  EXPECT_EQ(std::string(p.ri->cache_info.signed_descriptor_body), text);
}

// One way to spoil a good descriptor. The change is applied to a fresh default layout; the message
// need only be a part of what is logged, and dl_again is the exact flag expected with it.
struct Refusal {
  const char *name;
  std::function<void(DescLayout &)> change;
  const char *message;
  int dl_again;
};

class ServerDescriptorRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ServerDescriptorRefusal, IsRefusedWithItsMessage)
{
  const Refusal &c = GetParam();
  DescLayout l;
  c.change(l);
  // Generated before the capture is opened, so that only messages from the parse can satisfy the
  // check.
  const std::string text = dirgen::server_descriptor(l);
  LogCapture logs;
  Parsed p;
  parse(p, text);
  EXPECT_EQ(p.ri, nullptr);
  EXPECT_TRUE(logs.contains(c.message)) << "missing: " << c.message;
  EXPECT_EQ(p.dl_again, c.dl_again);
}

// Each row should trip one check and no earlier one, or a different message is logged.
// WrongSignBit shows this: 1 - bit is still 0 or 1, so it passes the range check that SignBit2
// fails and is caught by the signature check. Only the two rows with a broken RSA signature expect
// dl_again 1.
const Refusal kRefusals[] = {
    {"PartialBinding", [](DescLayout &l) { l.ed_sig_line = false; },
     "Router descriptor with only partial ed25519/cross-certification support", 0},
    {"BindingWithoutNtorKey",
     [](DescLayout &l) {
       // The blank at the end of the prefix keeps the cross-certificate item in place, and that
       // leftover is what makes the binding partial.
       l.edit = [](std::vector<std::string> &i) { drop_item(i, "ntor-onion-key "); };
     },
     "Router descriptor with only partial ed25519/cross-certification support", 0},
    {"MasterKeyWithoutCertificate",
     [](DescLayout &l) {
       // With the option off the generator writes no ed25519 items, so the master key added by
       // hand is the only one.
       l.ed25519 = false;
       l.extra = {"master-key-ed25519 " + dirgen::b64_nopad(dirgen::relay(0).master_pk)};
     },
     "Router descriptor has ed25519 master key but no certificate", 0},
    {"CertificateInWrongPosition",
     [](DescLayout &l) {
       // Puts the certificate after the platform line; its content is unchanged, so only its
       // position can be at fault.
       l.edit = [](std::vector<std::string> &i) { move_item(i, "identity-ed25519", "platform"); };
     },
     "Ed25519 certificate in wrong position", 0},
    {"SignatureInWrongPosition", [](DescLayout &l) { l.after_ed_sig = {"caches-extra-info"}; },
     "Ed25519 signature in wrong position", 0},
    {"SignBit2", [](DescLayout &l) { l.sign_bit = 2; },
     "Bad sign bit on ntor-onion-key-crosscert", 0},
    {"WrongSignBit",
     [](DescLayout &l) { l.sign_bit = 1 - dirgen::relay(0).ntor_sign_bit; },
     "Incorrect ed25519 signature(s)", 0},
    {"MasterKeyMismatch",
     [](DescLayout &l) {
       l.edit = [](std::vector<std::string> &i) {
         // The certificate still holds relay 0's master key, so a well-formed key of relay 1
         // contradicts it.
         replace_item(i, "master-key-ed25519",
                      "master-key-ed25519 " + dirgen::b64_nopad(dirgen::relay(1).master_pk) +
                          "\n");
       };
     },
     "Ed25519 master key does not match key in certificate", 0},
    {"BrokenIdentityCertificate", [](DescLayout &l) { l.fault = DescFault::IdCertSig; },
     "Incorrect ed25519 signature(s)", 0},
    {"BrokenNtorCrossCertificate", [](DescLayout &l) { l.fault = DescFault::NtorCrossSig; },
     "Incorrect ed25519 signature(s)", 0},
    {"BrokenEd25519Signature", [](DescLayout &l) { l.fault = DescFault::EdSig; },
     "Incorrect ed25519 signature(s)", 0},
    {"BrokenTapCrossCertificate", [](DescLayout &l) { l.fault = DescFault::TapCross; },
     "Incorrect TAP cross-verification", 0},
    {"BrokenRsaSignature", [](DescLayout &l) { l.fault = DescFault::RsaSig; },
     "Error reading router descriptor: signature does not match.", 1},
    {"BrokenRsaSignatureWithoutEd25519",
     [](DescLayout &l) {
       // Repeats the row above without any ed25519 items, to show that the RSA signature is
       // checked on its own as well.
       l.ed25519 = false;
       l.fault = DescFault::RsaSig;
     },
     "Error reading router descriptor: signature does not match.", 1},
    {"Accept6", [](DescLayout &l) { l.extra = {"accept6 *:80"}; },
     "Rejecting router with reject6/accept6 line: they crash older Zubs.", 0},
    {"Ipv6InAccept", [](DescLayout &l) { l.policy = {"accept [::1]:80", "reject *:*"}; },
     "Mismatch between field type and address type in exit policy '[::1]:80'. Discarding "
     "entire router descriptor.",
     0},
    {"BadPolicyLine", [](DescLayout &l) { l.policy = {"accept nonsense", "reject *:*"}; },
     "Error in exit policy", 0},
    {"NoExitPolicy", [](DescLayout &l) { l.policy = {}; }, "No exit policy tokens in descriptor.",
     0},
    {"BadIpv6Policy", [](DescLayout &l) { l.ipv6_policy = "allow 80"; },
     "Error in ipv6-policy \"allow 80\"", 0},
    {"FingerprintOfAnotherKey",
     [](DescLayout &l) {
       l.edit = [](std::vector<std::string> &i) {
         // A well-formed fingerprint, but of relay 1, while the descriptor's identity key belongs
         // to relay 0.
         replace_item(i, "fingerprint",
                      "fingerprint " + dirgen::hex(dirgen::relay(1).id_digest) + "\n");
       };
     },
     "does not match identity digest.", 0},
    {"UndecodableFingerprint",
     [](DescLayout &l) {
       l.edit = [](std::vector<std::string> &i) {
         // The parser joins the blank-separated groups before decoding, so the message shows
         // "ABCDXYZ" without the blank.
         replace_item(i, "fingerprint", "fingerprint ABCD XYZ\n");
       };
     },
     "Couldn't decode router fingerprint \"ABCDXYZ\"", 0},
    {"TrailingBlankAfterPublished",
     [](DescLayout &l) { l.published_text = "2026-01-01 00:00:00 "; }, "ISO time", 0},
    {"BandwidthRate0", [](DescLayout &l) { l.bandwidth = "0 100 100"; },
     "bandwidthrate \"0\" unreadable or 0. Failing.", 0},
    {"BadBurst", [](DescLayout &l) { l.bandwidth = "100 -1 100"; },
     "Invalid bandwidthburst \"-1\"", 0},
    {"OrPort0", [](DescLayout &l) { l.or_port = "0"; }, "or_port unreadable or 0. Failing.", 0},
    {"OrPortTooLarge", [](DescLayout &l) { l.or_port = "65536"; }, "Invalid OR port \"65536\"",
     0},
    {"BadDirPort", [](DescLayout &l) { l.dir_port = "x"; }, "Invalid dir port \"x\"", 0},
    {"BadNickname", [](DescLayout &l) { l.nickname = "bad-name"; }, "Router nickname is invalid",
     0},
    {"AddressNotIp", [](DescLayout &l) { l.address = "relay.example.org"; },
     "Router address is not an IP address.", 0},
    {"BadUptime", [](DescLayout &l) { l.uptime = -1; }, "Invalid uptime \"-1\"", 0},
    {"IllegalFamilyMember", [](DescLayout &l) { l.family = "ok $12AB"; },
     "Illegal nickname \"$12AB\" in family line", 0},
    {"BogusNtorKey",
     [](DescLayout &l) {
       // With ed25519 on, a cross-certificate would also depend on this key. Turned off, the key's
       // own check is the one that refuses it: four base64 digits give 3 bytes, not 32.
       l.ed25519 = false;
       l.edit = [](std::vector<std::string> &i) {
         replace_item(i, "ntor-onion-key ", "ntor-onion-key AAAA\n");
       };
     },
     "Bogus ntor-onion-key in routerinfo", 0},
    {"MissingBandwidth",
     [](DescLayout &l) {
       // A missing required line is already refused while the text is split into tokens, so the
       // message names no field.
       l.edit = [](std::vector<std::string> &i) { drop_item(i, "bandwidth"); };
     },
     "Error tokenizing router descriptor.", 0},
    {"WrongCertObjectType",
     [](DescLayout &l) {
       l.edit = [](std::vector<std::string> &i) {
         // Renames the label wherever it occurs in the item, since the begin and end lines of an
         // object must agree for it to be read at all. The inner loop ends because the new label
         // no longer matches the search.
         for (auto &s : i)
           if (s.rfind("identity-ed25519", 0) == 0)
             for (size_t p; (p = s.find("ED25519 CERT")) != std::string::npos;)
               s.replace(p, 12, "ED25519 KERT");
       };
     },
     "Wrong object type on identity-ed25519 in decriptor", 0},
    {"AnnotationsNotAllowed", [](DescLayout &l) { l.annotations = {"@purpose bridge"}; },
     "Found unexpected annotations on router descriptor not loaded from disk.  Dropping it.", 0},
};

// The row name becomes part of the test name, so it must be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, ServerDescriptorRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ServerDescriptorText, NoRouterKeyword)
{
  LogCapture logs;
  int dl = -1;
  // One character short of the keyword "router". The flag changes from -1 to 0, so it is written
  // even on this early refusal.
  EXPECT_EQ(router_parse_entry_from_string("route", nullptr, 0, 0, nullptr, &dl), nullptr);
  EXPECT_TRUE(logs.contains("No router keyword found."));
  EXPECT_EQ(dl, 0);
}

TEST(ServerDescriptorAnnotations, PurposeFromTextOrPrepended)
{
  DescLayout l;
  l.annotations = {"@downloaded-at 2026-01-01 00:00:00", "@purpose bridge"};
  const std::string text = dirgen::server_descriptor(l);
  {
    Parsed p;
    // The 1 allows annotations in the text; with 0 the same kind of text is refused, as the
    // AnnotationsNotAllowed row shows.
    parse(p, text, 1);
    ASSERT_NE(p.ri, nullptr);
    EXPECT_EQ(p.ri->purpose, ROUTER_PURPOSE_BRIDGE);
    // A general router has this flag set, a bridge must not.
    EXPECT_FALSE(p.ri->cache_info.send_unencrypted);
    // The annotations come first, so the offset of "router " is their length. The signed length
    // counts only the rest, and the two add up to the whole text.
    EXPECT_EQ(p.ri->cache_info.annotations_len, text.find("router "));
    EXPECT_EQ(p.ri->cache_info.signed_descriptor_len, text.size() - text.find("router "));
  }
  // A purpose the parser does not know is accepted and mapped to UNKNOWN; it does not refuse the
  // descriptor.
  l.annotations = {"@purpose something-new"};
  {
    Parsed p;
    parse(p, dirgen::server_descriptor(l), 1);
    ASSERT_NE(p.ri, nullptr);
    EXPECT_EQ(p.ri->purpose, ROUTER_PURPOSE_UNKNOWN);
  }
  l.annotations = {};
  const std::string plain = dirgen::server_descriptor(l);
  const char prepend[] = "@purpose controller\n";
  {
    Parsed p;
    // Annotations in the text are not allowed here, yet the prepended one takes effect. It becomes
    // part of the stored body and is counted in annotations_len.
    parse(p, plain, 0, prepend);
    ASSERT_NE(p.ri, nullptr);
    EXPECT_EQ(p.ri->purpose, ROUTER_PURPOSE_CONTROLLER);
    EXPECT_EQ(std::string(p.ri->cache_info.signed_descriptor_body), prepend + plain);
    EXPECT_EQ(p.ri->cache_info.annotations_len, strlen(prepend));
  }
  // Prepended annotations exclude annotations of the text's own.
  {
    LogCapture logs;
    Parsed p;
    parse(p, "@purpose bridge\n" + plain, 0, prepend);
    EXPECT_EQ(p.ri, nullptr);
  }
}

// ---- Texts of many documents ----

struct ListResult {
  // Holds what one call of the list parser returns, and owns both lists with their elements. A
  // second call needs a second holder if the results are to be kept apart.
  smartlist_t *docs = smartlist_new();
  smartlist_t *bad = smartlist_new();
  ~ListResult()
  {
    for (int i = 0; i < smartlist_len(docs); ++i) {
      auto *sd = static_cast<signed_descriptor_t *>(smartlist_get(docs, i));
      // The list stores pointers to the signed_descriptor_t part of a larger object. is_extrainfo
      // tells which type it sits in, and the cast relies on that part being at the start of both
      // structs.
      if (sd->is_extrainfo)
        extrainfo_free_(reinterpret_cast<extrainfo_t *>(sd));
      else
        routerinfo_free_(reinterpret_cast<routerinfo_t *>(sd));
    }
    smartlist_free(docs);
    // Each entry is a separately allocated raw digest of 20 bytes, so it is freed with the plain
    // allocator call.
    for (int i = 0; i < smartlist_len(bad); ++i)
      zub_free_(smartlist_get(bad, i));
    smartlist_free(bad);
  }
  signed_descriptor_t *at(int i)
  {
    return static_cast<signed_descriptor_t *>(smartlist_get(docs, i));
  }
};

// The same text is read twice, first for router descriptors and then for extra-info documents, to
// show that each pass skips the other kind along with stray lines between documents.
TEST(DescriptorList, SplitsWithOffsetsAndListsUndownloadableDigests)
{
  DescLayout a, b, bad_nick, bad_sig;
  a.annotations = {"@downloaded-at 2026-01-01 00:00:00", "@source \"127.0.0.1\""};
  b.relay = 1;
  bad_nick.relay = 2;
  bad_nick.nickname = "bad-name";
  bad_sig.relay = 3;
  bad_sig.fault = DescFault::RsaSig;
  ExtraInfoLayout ei;
  const std::string da = dirgen::server_descriptor(a), db = dirgen::server_descriptor(b),
                    dn = dirgen::server_descriptor(bad_nick),
                    ds = dirgen::server_descriptor(bad_sig), de = dirgen::extra_info(ei);
  // Holds four complete router descriptors, of which two are broken, one extra-info document, a
  // comment line, a blank line and a short fragment at the end.
  const std::string text = "# store\n" + da + de + "\n" + dn + ds + db + "router short\n";

  ListResult r;
  const char *cursor = text.c_str();
  LogCapture logs;
  EXPECT_EQ(router_parse_list_from_string(&cursor, nullptr, r.docs, SAVED_IN_JOURNAL, 0, 1,
                                          nullptr, r.bad),
            0);
  ASSERT_EQ(smartlist_len(r.docs), 2);
  EXPECT_EQ(r.at(0)->saved_location, SAVED_IN_JOURNAL);
  // The offset is that of the first annotation, not of the "router" line. Here it is 8, the length
  // of "# store\n".
  EXPECT_EQ(r.at(0)->saved_offset, off_t(text.find(da)));
  EXPECT_EQ(r.at(1)->saved_offset, off_t(text.find(db)));
  EXPECT_EQ(std::string(r.at(1)->identity_digest, 20), dirgen::relay(1).id_digest);
  // The unparseable nickname may not be fetched again; the bad signature may.
  ASSERT_EQ(smartlist_len(r.bad), 1);
  // Compared as 20 raw bytes, since the digest is not a C string and may contain a NUL.
  EXPECT_EQ(std::string(static_cast<char *>(smartlist_get(r.bad, 0)), 20),
            dirgen::desc_signed_digest(dn));
  EXPECT_TRUE(logs.contains("Read router 'testrelay1', purpose 'general'"));
  // The short fragment at the end was never looked at.
  EXPECT_STREQ(cursor, "router short\n");

  ListResult e;
  // The first call moved the cursor to the fragment at the end, so it must be set back before the
  // second pass.
  cursor = text.c_str();
  // The 1 asks for extra-info documents. No list for bad digests is passed, so that argument is
  // optional.
  EXPECT_EQ(router_parse_list_from_string(&cursor, nullptr, e.docs, SAVED_NOWHERE, 1, 0,
                                          nullptr, nullptr),
            0);
  ASSERT_EQ(smartlist_len(e.docs), 1);
  EXPECT_TRUE(e.at(0)->is_extrainfo);
  EXPECT_EQ(e.at(0)->saved_location, SAVED_NOWHERE);
  // With SAVED_NOWHERE there is no file to point into, so the offset is 0 even though the document
  // lies further on in the text.
  EXPECT_EQ(e.at(0)->saved_offset, 0);
  EXPECT_EQ(std::string(e.at(0)->identity_digest, 20), dirgen::relay(0).id_digest);
}

TEST(DescriptorList, MissingEndLineStopsAtThatDocument)
{
  DescLayout a, b;
  b.relay = 1;
  const std::string da = dirgen::server_descriptor(a);
  std::string db = dirgen::server_descriptor(b);
  // erase() with a position alone cuts to the end of the string. rfind picks the last such line,
  // the one that closes the router signature, so earlier objects stay whole.
  db.erase(db.rfind("-----END SIGNATURE-----\n"));
  const std::string text = da + db;
  ListResult r;
  const char *cursor = text.c_str();
  EXPECT_EQ(router_parse_list_from_string(&cursor, nullptr, r.docs, SAVED_NOWHERE, 0, 0, nullptr,
                                          nullptr),
            0);
  EXPECT_EQ(smartlist_len(r.docs), 1);
  // The cursor is left at the start of the unfinished document, just after the first one, and the
  // call still returns 0.
  EXPECT_EQ(cursor, text.c_str() + da.size());
}

TEST(DescriptorList, UnknownPurposeIsLoggedAsUnknown)
{
  DescLayout a;
  a.annotations = {"@purpose damaged"};
  const std::string text = dirgen::server_descriptor(a);
  ListResult r;
  const char *cursor = text.c_str();
  LogCapture logs;
  EXPECT_EQ(router_parse_list_from_string(&cursor, nullptr, r.docs, SAVED_IN_CACHE, 0, 1,
                                          nullptr, nullptr),
            0);
  ASSERT_EQ(smartlist_len(r.docs), 1);
  // The cast goes back from the embedded descriptor part to the router around it; it holds because
  // this pass asked for routers, not extra-info documents.
  EXPECT_EQ(reinterpret_cast<routerinfo_t *>(r.at(0))->purpose, ROUTER_PURPOSE_UNKNOWN);
  EXPECT_TRUE(logs.contains("Read router 'testrelay0', purpose 'unknown'"));
  // Text from the store file itself is not copied.
  EXPECT_EQ(r.at(0)->signed_descriptor_body, nullptr);
  EXPECT_EQ(r.at(0)->saved_location, SAVED_IN_CACHE);
}

// ---- Extra-info documents ----

struct ParsedEi {
  extrainfo_t *ei = nullptr;
  int dl_again = -1;
  ~ParsedEi() { extrainfo_free(ei); }
};

// A router map holding relay 0's descriptor.
struct RouterMap {
  // Keyed by the 20-byte identity digest. The map keeps the pointer itself, so ri must outlive it.
  digestmap_t *map = digestmap_new();
  routerinfo_t *ri = nullptr;
  RouterMap()
  {
    DescLayout l;
    const std::string text = dirgen::server_descriptor(l);
    ri = router_parse_entry_from_string(text.c_str(), nullptr, 0, 0, nullptr, nullptr);
    // Uses ri without a check, so every test with this fixture depends on the default layout being
    // accepted.
    digestmap_set(map, ri->cache_info.identity_digest, ri);
  }
  ~RouterMap()
  {
    // The null free function leaves the values alone. The router is then released once, through
    // ri.
    digestmap_free_(map, nullptr);
    routerinfo_free(ri);
  }
};

// With a map the parser can look up the router that signed the document and check the RSA
// signature. With a null map it cannot, and keeps the signature in pending_sig.
void parse_ei(ParsedEi &p, const std::string &text, digestmap_t *map)
{
  p.ei = extrainfo_parse_entry_from_string(text.c_str(), nullptr, 1, map, &p.dl_again);
}

TEST(ExtraInfo, CheckedWithTheDescriptorPendingWithout)
{
  for (bool ed : {true, false}) {
    SCOPED_TRACE(ed);
    ExtraInfoLayout l;
    l.ed25519 = ed;
    const std::string text = dirgen::extra_info(l);
    RouterMap rm;
    {
      ParsedEi p;
      parse_ei(p, text, rm.map);
      ASSERT_NE(p.ei, nullptr);
      EXPECT_EQ(p.dl_again, 1);
      EXPECT_STREQ(p.ei->nickname, "testrelay0");
      EXPECT_TRUE(p.ei->cache_info.is_extrainfo);
      EXPECT_EQ(std::string(p.ei->cache_info.identity_digest, 20), dirgen::relay(0).id_digest);
      EXPECT_EQ(p.ei->cache_info.published_on, 1767225600);
      // This digest covers the complete generated text, and is compared as 32 raw bytes.
      EXPECT_EQ(std::string(reinterpret_cast<char *>(p.ei->digest256), 32), dirgen::sha256(text));
      EXPECT_EQ(std::string(p.ei->cache_info.signed_descriptor_digest, 20),
                dirgen::desc_signed_digest(text));
      EXPECT_EQ(std::string(p.ei->cache_info.signed_descriptor_body), text);
      // Null here means the signature has already been checked against the router from the map.
      EXPECT_EQ(p.ei->pending_sig, nullptr);
      EXPECT_TRUE(p.ei->cache_info.send_unencrypted);
      EXPECT_EQ(p.ei->cache_info.signing_key_cert != nullptr, ed);
    }
    {
      ParsedEi p;
      // The same text without a map is accepted too, but its signature is handed on unchecked.
      parse_ei(p, text, nullptr);
      ASSERT_NE(p.ei, nullptr);
      ASSERT_NE(p.ei->pending_sig, nullptr);
      // 128 bytes is the size of a signature made with a 1024-bit RSA key.
      EXPECT_EQ(p.ei->pending_sig_len, 128u);
    }
  }
}

// One document, two outcomes: refused when the router is known, accepted with pending_sig set when
// it is not. Acceptance without a map therefore says nothing about the RSA signature, and the
// holder must still check it.
TEST(ExtraInfo, WrongSignatureIsRefusedOnlyWithTheDescriptor)
{
  ExtraInfoLayout l;
  l.fault = DescFault::RsaSig;
  const std::string text = dirgen::extra_info(l);
  RouterMap rm;
  {
    LogCapture logs;
    ParsedEi p;
    parse_ei(p, text, rm.map);
    EXPECT_EQ(p.ei, nullptr);
    EXPECT_EQ(p.dl_again, 1);
    EXPECT_TRUE(logs.contains("Error reading extra-info: signature does not match."));
  }
  {
    ParsedEi p;
    parse_ei(p, text, nullptr);
    ASSERT_NE(p.ei, nullptr);
    EXPECT_NE(p.ei->pending_sig, nullptr);
  }
}

TEST(ExtraInfo, SignatureObjectOf127Or513BytesIsRefusedEitherWay)
{
  RouterMap rm;
  // One byte less than the 128 of a 1024-bit RSA signature, and one more than the 512 of a
  // 4096-bit one.
  for (size_t len : {size_t(127), size_t(513)}) {
    // The cast gives both elements the same type; a bare nullptr would keep the list's type from
    // being deduced. Both are tried because the length check must not depend on finding the
    // router.
    for (digestmap_t *map : {rm.map, static_cast<digestmap_t *>(nullptr)}) {
      ExtraInfoLayout l;
      l.sig_object_len = len;
      LogCapture logs;
      ParsedEi p;
      parse_ei(p, dirgen::extra_info(l), map);
      EXPECT_EQ(p.ei, nullptr) << len;
      EXPECT_EQ(p.dl_again, 1);
      EXPECT_TRUE(logs.contains("Bad object type or length on extra-info signature"));
    }
  }
}

// Same pattern as Refusal, but the change works on an extra-info layout.
struct EiRefusal {
  const char *name;
  std::function<void(ExtraInfoLayout &)> change;
  const char *message;
  int dl_again;
};

class ExtraInfoRefusal : public ::testing::TestWithParam<EiRefusal> {};

TEST_P(ExtraInfoRefusal, IsRefusedWithItsMessage)
{
  const EiRefusal &c = GetParam();
  ExtraInfoLayout l;
  c.change(l);
  LogCapture logs;
  ParsedEi p;
  // The null map leaves the RSA signature unchecked, so every refusal here comes from the document
  // alone. The ed25519 rows still fail because the signing certificate travels inside the
  // document.
  parse_ei(p, dirgen::extra_info(l), nullptr);
  EXPECT_EQ(p.ei, nullptr);
  EXPECT_TRUE(logs.contains(c.message)) << "missing: " << c.message;
  EXPECT_EQ(p.dl_again, c.dl_again);
}

// FingerprintNotHex has the right length of 40, so only the digit G can be at fault.
// DuplicateStatistic counts on the default lines already holding one dirreq-v3-ips. All rows
// expect dl_again 0.
const EiRefusal kEiRefusals[] = {
    {"BadNickname", [](ExtraInfoLayout &l) { l.nickname = "no_underscores"; },
     "Bad nickname \"no_underscores\" on \"extra-info\"", 0},
    {"FingerprintNotHex", [](ExtraInfoLayout &l) { l.fingerprint = std::string(40, 'G'); },
     "Invalid fingerprint \"GGGG", 0},
    {"CertificateNotSecond",
     [](ExtraInfoLayout &l) {
       // The certificate has to come directly after the first line; here it lands one item too
       // late, behind "published".
       l.edit = [](std::vector<std::string> &i) { move_item(i, "identity-ed25519", "published"); };
     },
     "Ed25519 certificate in wrong position", 0},
    {"PartialBinding",
     [](ExtraInfoLayout &l) {
       // The ed25519 signature stays behind without its certificate, which is refused as half a
       // binding.
       l.edit = [](std::vector<std::string> &i) { drop_item(i, "identity-ed25519"); };
     },
     "Router descriptor with only partial ed25519/cross-certification support", 0},
    {"BrokenCertificate", [](ExtraInfoLayout &l) { l.fault = DescFault::IdCertSig; },
     "Incorrect ed25519 signature(s)", 0},
    {"BrokenEd25519Signature", [](ExtraInfoLayout &l) { l.fault = DescFault::EdSig; },
     "Incorrect ed25519 signature(s)", 0},
    {"DuplicateStatistic",
     [](ExtraInfoLayout &l) { l.lines.push_back("dirreq-v3-ips us=1"); },
     "Error tokenizing extra-info document.", 0},
};

INSTANTIATE_TEST_SUITE_P(Table, ExtraInfoRefusal, ::testing::ValuesIn(kEiRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

// Adding other statistics lines must not cause a refusal, in contrast to repeating a known one as
// in DuplicateStatistic.
TEST(ExtraInfo, UnknownStatisticsAreAccepted)
{
  ExtraInfoLayout l;
  l.lines.push_back("hidserv-stats-end 2026-01-01 00:00:00 (86400 s)");
  l.lines.push_back("geoip-db-digest 0123456789ABCDEF0123456789ABCDEF01234567");
  ParsedEi p;
  parse_ei(p, dirgen::extra_info(l), nullptr);
  EXPECT_NE(p.ei, nullptr);
}

TEST(ExtraInfo, ListSplitterChecksAgainstTheRouterListMap)
{
  // The hook is set with a lambda that captures nothing. Such a lambda can still use a static
  // variable, so the map of the local holder is reached through this pointer.
  static RouterMap *rm = nullptr;
  RouterMap holder;
  rm = &holder;
  ExtraInfoLayout good, bad;
  bad.fault = DescFault::RsaSig;
  const std::string text = dirgen::extra_info(good) + dirgen::extra_info(bad);
  // Installed for the whole process, so it also applies to later parses until it is cleared.
  router_parse_set_identity_map_fn([]() { return rm->map; });
  ListResult r;
  const char *cursor = text.c_str();
  EXPECT_EQ(router_parse_list_from_string(&cursor, nullptr, r.docs, SAVED_NOWHERE, 1, 0, nullptr,
                                          r.bad),
            0);
  // Cleared before holder goes out of scope, since the hook would otherwise reach a destroyed map.
  // No ASSERT stands between setting and clearing, so a failure cannot skip this line.
  router_parse_set_identity_map_fn(nullptr);
  ASSERT_EQ(smartlist_len(r.docs), 1);
  // Had the list parser not used the hook's map, the signature would still be pending and the bad
  // document would have been kept as well.
  EXPECT_EQ(reinterpret_cast<extrainfo_t *>(r.at(0))->pending_sig, nullptr);
  // A bad signature may be fetched again: its digest is not listed.
  EXPECT_EQ(smartlist_len(r.bad), 0);
}

TEST(GeneratedRelays, ConsensusEntryNamesTheDescriptor)
{
  DescLayout l;
  l.relay = 2;
  l.address = "127.0.0.3";
  l.dir_port = "9030";
  // 77 seconds off the usual publication time, so the comparison below cannot pass on a default
  // value.
  l.published = 1767225600 + 77;
  const std::string text = dirgen::server_descriptor(l);
  // The entry is built from the same text that is parsed below, so names, digests and times must
  // agree. The last argument is the microdescriptor text, whose SHA-256 becomes md_digest.
  const dirgen::Entry e = dirgen::relay_entry(2, text, "md");
  Parsed p;
  parse(p, text);
  ASSERT_NE(p.ri, nullptr);
  EXPECT_EQ(e.nickname, p.ri->nickname);
  EXPECT_EQ(e.identity, std::string(p.ri->cache_info.identity_digest, 20));
  EXPECT_EQ(e.desc_digest, std::string(p.ri->cache_info.signed_descriptor_digest, 20));
  EXPECT_EQ(e.published, p.ri->cache_info.published_on);
  EXPECT_EQ(e.ipv4, "127.0.0.3");
  EXPECT_EQ(e.or_port, "9001");
  EXPECT_EQ(e.dir_port, "9030");
  EXPECT_EQ(e.md_digest, dirgen::sha256("md"));
}

}  // namespace
