// Every check of the decoder, one row each: a document made from a good
// one by the smallest change that trips the check (re-signed and
// re-encrypted where the change lies inside), the message the check gives,
// and what decodes when the row is one of the edge values that pass.
// Introduction-point rows put the bad block between two good ones, which
// stay.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_descriptor_internal.h"
#include "hs_desc_test_util.h"
#include "lib/log/log.h"
#include "lib/wallclock/wallclock.h"
#include "support/hs_desc_builder.h"
#include "support/log_capture.h"

namespace {

using namespace hstest;

// The clock for the whole fixture. Certificates are dated relative to it, so whether one has
// expired does not depend on the day the test runs.
constexpr time_t kNow = 1700000000;
constexpr const char *kInnerHeader = "create2-formats 2\nintro-auth-required ed25519\n";

// `text` with the line that starts with `prefix` (at the start of a line)
// replaced by `line`, or removed when `line` is empty.
std::string replace_line(std::string text, const std::string &prefix, const std::string &line)
{
  size_t at = text.rfind(prefix, 0) == 0 ? 0 : text.find("\n" + prefix);
  EXPECT_NE(at, std::string::npos) << prefix;
  if (at == std::string::npos)
    return text;
  // A match found through the newline before it is moved one on, so that newline stays in the
  // text. The second half covers a text whose first character is that newline, where the position
  // is 0 too.
  if (at || text.rfind(prefix, 0) != 0)
    ++at;
  const size_t end = text.find('\n', at);
  // The old line goes with its newline, and the new one brings its own, so removing a line leaves
  // no gap. Only the first match changes.
  text.replace(at, (end == std::string::npos ? text.size() : end + 1) - at,
               line.empty() ? "" : line + "\n");
  return text;
}

// `text` with the object after `keyword`'s line replaced by `object`.
std::string replace_object(std::string text, const std::string &keyword, const std::string &object)
{
  const size_t kw = text.find(keyword + "\n-----BEGIN ");
  EXPECT_NE(kw, std::string::npos) << keyword;
  const size_t from = kw + keyword.size() + 1;
  const size_t end_line = text.find("-----END ", from);
  // Nine is the length of "-----END ", so the search skips those dashes and finds the closing
  // ones. The newline after them stays, which is why the new object comes without one and why an
  // empty object leaves an empty line behind.
  const size_t to = text.find("-----", end_line + 9) + 5;
  text.replace(from, to - from, object);
  return text;
}

// SetUp builds one good document, good_, and one good introduction-point block, block_. The
// helpers go by how deep a change lies: resign only signs the outer text again, with_middle also
// encrypts the middle layer again, and with_inner does both layers. An edit without the matching
// helper would be refused for its signature or its MAC, not by the check under test.
class HsDescriptorRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    update_approx_time(kNow);
    keys_ = hsdesc::ServiceKeys::make(18000);
    other_ = hsdesc::ServiceKeys::make(18000);
    desc_.d = hsdesc::build(keys_, opts());
    good_ = hsdesc::encode(desc_.d, keys_);
    ASSERT_FALSE(good_.empty());
    block_ = block(keys_, opts());
  }
  void TearDown() override { update_approx_time(0); }

  static hsdesc::Options opts()
  {
    // One point keeps the counts in the table small, and block relies on it: it cuts from the
    // first introduction-point line to the end.
    hsdesc::Options o;
    o.now = kNow;
    o.n_intro_points = 1;
    return o;
  }
  // One introduction-point block signed by `keys`, ending with a newline.
  static std::string block(const hsdesc::ServiceKeys &keys, const hsdesc::Options &o)
  {
    DescOwner one{hsdesc::build(keys, o)};
    const std::string inner = inner_of(one.d);
    return inner.substr(inner.find("introduction-point "));
  }
  std::string resign(const std::string &text) const { return sign(unsigned_part(text), keys_); }
  // A whole document around an inner-layer plaintext.
  std::string with_inner(const std::string &inner) const
  {
    return assemble(desc_.d, keys_, header_of(desc_.d), middle_of(desc_.d, inner));
  }
  std::string with_middle(const std::string &middle) const
  {
    return assemble(desc_.d, keys_, header_of(desc_.d), middle);
  }
  // The block between two good ones.
  std::string with_bad_block(const std::string &bad) const
  {
    // Two surviving points mean the bad block alone was dropped, three that it was accepted. A
    // decoder that stopped at the bad block would leave one.
    return with_inner(kInnerHeader + block_ + bad + block_);
  }
  // The good document with its outer line edited, signed again.
  std::string outer_line(const std::string &prefix, const std::string &line) const
  {
    return resign(replace_line(good_, prefix, line));
  }
  std::string signing_cert_with(const hsdesc::Options &o) const
  {
    // A fresh descriptor with the same keys. Header, middle and encryption are all taken from it,
    // since they have to agree on the certificate and the revision counter.
    DescOwner d{hsdesc::build(keys_, o)};
    return assemble(d.d, keys_, header_of(d.d), middle_of(d.d, inner_of(d.d)));
  }
  // A good document of exactly the given size, filled up by a line with an unknown keyword. The
  // size must leave room for the body and 108 more bytes, or the subtraction wraps.
  std::string sized(size_t total) const
  {
    const std::string body = unsigned_part(good_);
    // 11 characters around an 86-character signature make 97, and the padding line has 11 besides
    // its filler. For a total of 50000 and a body of 12000, the filler is 38000 - 97 - 11 = 37892.
    const size_t sig_line = strlen("signature \n") + ED25519_SIG_BASE64_LEN;
    const size_t pad = total - body.size() - sig_line - strlen("x-padding \n");
    return sign(body + "x-padding " + std::string(pad, 'A') + "\n", keys_);
  }

  hsdesc::ServiceKeys keys_, other_;
  DescOwner desc_;
  std::string good_, block_;
};

// The make function is called in the loop, not when the table is built, so a document is assembled
// only when its turn comes. The lambdas capture by reference and must not outlive the test body. A
// null message means the log is not looked at.
struct Row {
  const char *name;
  std::function<std::string()> make;
  const char *message;  // a line the check logs
  int intro_points;     // -1: refused; else the points it decodes with
  int times = 1;        // how often the message is logged
};

TEST_F(HsDescriptorRefusalTest, EachCheckRefusesWithItsMessage)
{
  const size_t max = hs_cache_get_max_descriptor_size();
  ASSERT_EQ(max, size_t(HS_DESC_MAX_LEN));
  auto opts_with = [](auto change) {
    hsdesc::Options o = opts();
    change(o);
    return o;
  };
  // 48 bytes are salt and MAC with nothing between them and are refused as too small; 49 leave one
  // byte of ciphertext and get as far as the MAC.
  const std::string raw_48(48, 'x'), raw_49(49, 'x');
  // "!" is not in the base64 alphabet, but at 86 characters the length is right, so the length
  // check passes and the decoding fails. The rows with 85 and 87 characters stop at the length.
  const std::string bad_sig86(86, '!');

  // Several limits are tried from both sides. A document of max bytes is refused and one of max -
  // 1 decodes; 720 minutes are 43200 seconds and pass, 721 are 43260 and do not. 71582789 minutes
  // are 4294967340 seconds, which is 2^32 + 44: cut to 32 bits this would look like a lifetime of
  // 44 seconds and pass. The revision counter 18446744073709551616 is 2^64, one more than 64 bits
  // hold.
  const std::vector<Row> rows = {
      // The outer layer.
      {"exactly the size limit", [&] { return sized(max); },
       "Service descriptor is too big (50000 bytes)", -1},
      {"one byte under the limit", [&] { return sized(max - 1); }, nullptr, 1},
      {"a version that is no number",
       [&] { return outer_line("hs-descriptor ", "hs-descriptor x3"); },
       "Service descriptor has unparseable version \"x3\"", -1},
      {"version 4", [&] { return outer_line("hs-descriptor ", "hs-descriptor 4"); },
       "Service descriptor has unsupported version 4", -1},
      {"a lifetime that is no number",
       [&] { return outer_line("descriptor-lifetime ", "descriptor-lifetime 3h"); },
       "Service descriptor lifetime value is invalid", -1},
      {"720 minutes", [&] { return outer_line("descriptor-lifetime ", "descriptor-lifetime 720"); },
       nullptr, 1},
      {"721 minutes", [&] { return outer_line("descriptor-lifetime ", "descriptor-lifetime 721"); },
       "Service descriptor lifetime is too big. Got 43260 but max is 43200", -1},
      {"71582789 minutes, 44 seconds in 32 bits",
       [&] { return outer_line("descriptor-lifetime ", "descriptor-lifetime 71582789"); },
       "Service descriptor lifetime is too big. Got 4294967340 but max is 43200", -1},
      {"a signing certificate in a MESSAGE object",
       [&] {
         // The bytes are those of the good certificate; the label alone is wrong.
         return resign(replace_object(
             good_, "descriptor-signing-key-cert",
             message_object(bytes(desc_.d->plaintext_data.signing_key_cert->encoded,
                                  desc_.d->plaintext_data.signing_key_cert->encoded_len))));
       },
       "Service descriptor signing cert wrong type (\"MESSAGE\")", -1},
      {"a signing certificate that does not parse",
       [&] {
         // Right label and valid base64, so the parser gets 60 bytes that are no certificate.
         return resign(replace_object(good_, "descriptor-signing-key-cert",
                                      message_object(std::string(60, 'c'), "ED25519 CERT")));
       },
       "Certificate for service descriptor signing key couldn't be parsed.", -1},
      {"a signing certificate of type 9",
       [&] {
         // Signed by the right blinded key, over the right signing key and not expired, so the
         // type is what gets it refused.
         zub_cert_t *cert =
             zub_cert_create(&keys_.blinded, CERT_TYPE_AUTH_HS_IP_KEY, &keys_.signing.pubkey, kNow,
                             3600, CERT_FLAG_INCLUDE_SIGNING_KEY);
         std::string t =
             resign(replace_object(good_, "descriptor-signing-key-cert", cert_object(cert)));
         zub_cert_free(cert);
         return t;
       },
       "Invalid cert type 09 for service descriptor signing key.", -1},
      {"an expired signing certificate",
       [&] {
         return signing_cert_with(opts_with([](hsdesc::Options &o) {
           // Made ten hours ago for one hour, so at kNow it has been over for about nine.
           o.now = kNow - 10 * 3600;
           o.signing_cert_lifetime = 3600;
         }));
       },
       "Invalid signature for service descriptor signing key: expired", -1},
      {"a signing certificate without its signing key",
       [&] {
         return signing_cert_with(opts_with([](hsdesc::Options &o) { o.signing_cert_flags = 0; }));
       },
       "Signing key is NOT included for service descriptor signing key.", -1},
      {"a revision counter that is no number",
       [&] { return outer_line("revision-counter ", "revision-counter 18446744073709551616"); },
       "Service descriptor revision-counter is invalid", -1},
      {"the middle layer in a SIGNATURE object",
       [&] {
         // message_object encodes again, so the body is decoded first; the content stays the same.
         return resign(replace_object(
             good_, "superencrypted",
             message_object(b64decode(object_after(good_, "superencrypted")), "SIGNATURE")));
       },
       "Desc superencrypted data section is invalid", -1},
      {"a middle layer of 48 bytes",
       [&] { return resign(replace_object(good_, "superencrypted", message_object(raw_48))); },
       "Length of descriptor's encrypted data is too small. Got 48 but minimum value is 48", -1},
      {"a middle layer of 49 bytes reaches the MAC",
       [&] { return resign(replace_object(good_, "superencrypted", message_object(raw_49))); },
       "Encrypted service descriptor MAC check failed", -1},
      {"a flipped ciphertext byte",
       [&] {
         std::string blob = b64decode(object_after(good_, "superencrypted"));
         // Offset 100 lies behind the 16 bytes of salt and before the MAC. The document is signed
         // again, so the outer signature holds and the MAC finds the change.
         blob[100] ^= 1;
         return resign(replace_object(good_, "superencrypted", message_object(blob)));
       },
       "Decrypting superencrypted desc failed.", -1},
      {"a signature of 85 characters",
       [&] { return replace_line(good_, "signature ", "signature " + bad_sig86.substr(1)); },
       "Service descriptor has an invalid signature length.Exptected 86 but got 85", -1},
      {"a signature of 87 characters",
       [&] { return replace_line(good_, "signature ", "signature " + bad_sig86 + "A"); },
       "Service descriptor has an invalid signature length.Exptected 86 but got 87", -1},
      {"a signature that is no base64",
       [&] { return replace_line(good_, "signature ", "signature " + bad_sig86); },
       "Service descriptor does not contain a valid signature", -1},
      {"text after the signature", [&] { return good_ + "x-after 1\n"; },
       "Service descriptor is not parseable", -1},
      {"a changed byte under the signature",
       [&] { return replace_line(good_, "revision-counter ", "revision-counter 43"); },
       "Invalid signature on service descriptor", -1},
      {"no revision counter", [&] { return outer_line("revision-counter ", ""); },
       "Service descriptor is not parseable", -1},

      // The middle layer.
      {"another auth type",
       [&] {
         return with_middle(replace_line(middle_of(desc_.d, inner_of(desc_.d)), "desc-auth-type ",
                                         "desc-auth-type x448"));
       },
       "Unrecognized desc auth type", -1},
      {"an ephemeral key that is no key",
       [&] {
         return with_middle(replace_line(middle_of(desc_.d, inner_of(desc_.d)),
                                         "desc-auth-ephemeral-key ",
                                         "desc-auth-ephemeral-key " + b64(std::string(31, 'k'))));
       },
       "Bogus desc auth ephemeral key in HS desc", -1},
      {"a client id of 9 bytes",
       [&] {
         // Only the first auth-client line is changed. One bad entry refuses the whole descriptor,
         // unlike a bad introduction point, which is dropped alone.
         return with_middle(replace_line(middle_of(desc_.d, inner_of(desc_.d)), "auth-client ",
                                         "auth-client " + b64(std::string(9, 'i')) + " " +
                                             b64(std::string(16, 'v')) + " " +
                                             b64(std::string(16, 'c'))));
       },
       "Descriptor client authorization section can't be decoded.", -1},
      {"no auth-client line",
       [&] {
         std::string m = middle_of(desc_.d, inner_of(desc_.d));
         while (m.find("auth-client ") != std::string::npos)
           m = replace_line(m, "auth-client ", "");
         return with_middle(m);
       },
       "Superencrypted service descriptor is not parseable.", -1},
      {"the inner layer in a SIGNATURE object",
       [&] {
         const std::string m = middle_of(desc_.d, inner_of(desc_.d));
         return with_middle(replace_object(
             m, "encrypted", message_object(b64decode(object_after(m, "encrypted")), "SIGNATURE")));
       },
       "Desc encrypted data section is invalid", -1},
      {"an inner layer of 48 bytes",
       [&] {
         return with_middle(replace_object(middle_of(desc_.d, inner_of(desc_.d)), "encrypted",
                                           message_object(raw_48)));
       },
       "Length of descriptor's encrypted data is too small. Got 48 but minimum value is 48", -1},
      {"a flipped inner ciphertext byte",
       [&] {
         const std::string m = middle_of(desc_.d, inner_of(desc_.d));
         std::string blob = b64decode(object_after(m, "encrypted"));
         // The fifth byte of ciphertext, after 16 of salt. The middle layer around it is made anew
         // and opens; only the inner MAC fails.
         blob[20] ^= 0x80;
         return with_middle(replace_object(m, "encrypted", message_object(blob)));
       },
       "Decrypting encrypted desc failed.", -1},

      // The inner layer.
      {"create2 formats without ntor", [&] { return with_inner("create2-formats 1 x\n" + block_); },
       "Service create2-formats does not include ntor.", -1},
      {"create2 formats \"1 2 x\"", [&] { return with_inner("create2-formats 1 2 x\n" + block_); },
       "Unparseable value \"x\" in create2 list", 1},
      {"no create2-formats line",
       [&] { return with_inner("intro-auth-required ed25519\n" + block_); },
       "Encrypted service descriptor is not parseable.", -1},
      {"an auth type that is no ed25519",
       [&] { return with_inner("create2-formats 2\nintro-auth-required rsa1024\n" + block_); },
       "Service descriptor authentication type has invalid entry(ies).", -1},
      {"an auth-required line naming nothing",
       [&] { return with_inner("create2-formats 2\nintro-auth-required\n" + block_); },
       "Service descriptor authentication type has invalid entry(ies).", -1},
      {"21 points",
       [&] {
         std::string inner = kInnerHeader;
         for (int i = 0; i < 21; ++i)
           inner += block_;
         return with_inner(inner);
       },
       "Service descriptor contains too many introduction points. Maximum allowed is 20 but we "
       "have 21",
       -1},
      {"20 points and 5 malformed ones",
       [&] {
         std::string inner = kInnerHeader;
         const std::string bad = replace_line(block_, "enc-key ", "enc-key tap AAAA");
         // Positions 2, 7, 12, 17 and 22 are bad, which leaves 20 good ones of 25 blocks. The
         // limit thus counts the points that parsed and not the blocks, and the message comes once
         // for each bad block.
         for (int i = 0; i < 25; ++i)
           inner += i % 5 == 2 ? bad : block_;
         return with_inner(inner);
       },
       "Introduction point encryption key is unrecognized.", 20, 5},

      // Introduction points, each dropped alone.
      {"a point without auth-key",
       [&] {
         // Emptying the object leaves the keyword line, and the nine characters of "auth-key" with
         // its newline are then cut out. The offset comes from block_ but still fits, because the
         // text in front of the keyword has not changed.
         return with_bad_block(
             replace_object(block_, "auth-key", "").replace(block_.find("auth-key"), 9, ""));
       },
       "Introduction point is not parseable", 2},
      {"an unknown link-specifier type",
       [&] {
         const std::string list("\x01\x09\x02\x00\x00", 5);
         return with_bad_block(
             replace_line(block_, "introduction-point ", "introduction-point " + b64(list)));
       },
       "Introduction point has invalid link specifiers", 2},
      {"bytes after the link-specifier list",
       [&] {
         // 19 is the length of "introduction-point " with its space. The list itself stays good
         // and gets one byte too many at its end.
         const std::string arg = block_.substr(19, block_.find('\n') - 19);
         return with_bad_block(replace_line(block_, "introduction-point ",
                                            "introduction-point " + b64(b64decode(arg) + "z")));
       },
       "Introduction point has invalid link specifiers", 2},
      {"an ntor onion key that is no key",
       [&] { return with_bad_block(replace_line(block_, "onion-key ", "onion-key ntor AAAA")); },
       "Introduction point ntor onion-key is invalid", 2},
      {"no ntor onion key",
       [&] {
         return with_bad_block(
             replace_line(block_, "onion-key ", "onion-key tap " + b64(std::string(32, 'o'))));
       },
       "Descriptor did not contain ntor onion keys", 2},
      {"a good ntor onion key before a bad one",
       [&] {
         const size_t line = block_.find("\nonion-key ") + 1;
         std::string b = block_;
         // Put in after the good key's line. The bad one is logged, yet the point stays and all
         // three decode.
         b.insert(b.find('\n', line) + 1, "onion-key ntor AAAA\n");
         return with_bad_block(b);
       },
       "Introduction point ntor onion-key is invalid", 3},
      {"an auth key in a MESSAGE object",
       [&] {
         return with_bad_block(
             replace_object(block_, "auth-key", message_object(std::string(140, 'a'))));
       },
       "Unexpected object type for introduction auth key", 2},
      {"an auth-key certificate of type 10",
       [&] {
         return with_bad_block(block(
             keys_, opts_with([](hsdesc::Options &o) { o.auth_cert_type = CERT_TYPE_ONION_ID; })));
       },
       "Invalid cert type 0a for introduction point auth-key.", 2},
      {"an expired auth-key certificate",
       [&] {
         return with_bad_block(block(keys_, opts_with([](hsdesc::Options &o) {
                                       o.now = kNow - 10 * 3600;
                                       o.intro_cert_lifetime = 3600;
                                     })));
       },
       "Invalid signature for introduction point auth-key: expired", 2},
      {"an auth-key certificate without its signing key",
       [&] {
         return with_bad_block(
             block(keys_, opts_with([](hsdesc::Options &o) { o.intro_cert_flags = 0; })));
       },
       "Signing key is NOT included for introduction point auth-key.", 2},
      {"an auth key certified by another signing key",
       [&] { return with_bad_block(block(other_, opts())); },
       "Invalid authentication key signature: mis-signed", 2},
      {"an encryption key of another type",
       [&] {
         return with_bad_block(
             replace_line(block_, "enc-key ", "enc-key tap " + b64(std::string(32, 'e'))));
       },
       "Introduction point encryption key is unrecognized.", 2},
      {"an ntor encryption key that is no key",
       [&] { return with_bad_block(replace_line(block_, "enc-key ", "enc-key ntor AAAA")); },
       "Introduction point ntor enc-key is invalid", 2},
      {"an enc-key-cert line without its object",
       [&] {
         std::string b = replace_object(block_, "enc-key-cert", "");
         // replace_object leaves an empty line after the keyword. Twelve is the length of
         // "enc-key-cert", so one of the two newlines goes and the next line follows directly.
         b.erase(b.find("enc-key-cert\n") + 12, 1);
         return with_bad_block(b);
       },
       "Introduction point ntor encryption key cross-certification has an unknown format.", 2},
      {"an encryption key certified by another signing key",
       [&] {
         const std::string foreign = block(other_, opts());
         // The certificate is lifted as text, without decoding. object_after keeps the last
         // newline, so the END line can follow. The block's own keys stay, and only this
         // certificate comes from the other service.
         const std::string obj = "-----BEGIN ED25519 CERT-----\n" +
                                 object_after(foreign, "enc-key-cert", "ED25519 CERT") +
                                 "-----END ED25519 CERT-----";
         return with_bad_block(replace_object(block_, "enc-key-cert", obj));
       },
       "Invalid encryption key signature: mis-signed", 2},
      {"a legacy key without its cross-certificate",
       [&] {
         const std::string legacy =
             block(keys_, opts_with([](hsdesc::Options &o) { o.legacy = true; }));
         // Everything from the certificate's keyword on is cut, which leaves the legacy key and
         // the newline after it.
         return with_bad_block(legacy.substr(0, legacy.find("legacy-key-cert\n")));
       },
       "Introduction point legacy key cert is missing", 2},
      {"a legacy cross-certificate in a MESSAGE object",
       [&] {
         const std::string legacy =
             block(keys_, opts_with([](hsdesc::Options &o) { o.legacy = true; }));
         return with_bad_block(
             replace_object(legacy, "legacy-key-cert", message_object(std::string(80, 'x'))));
       },
       "Introduction point legacy encryption key cross-certification has an unknown format.", 2},
      {"a legacy cross-certificate expired 55 hours ago",
       [&] {
         return with_bad_block(block(keys_, opts_with([](hsdesc::Options &o) {
                                       o.legacy = true;
                                       o.legacy_cert_expires = kNow - 55 * 3600;
                                     })));
       },
       "Unable to check cross-certification on the introduction point legacy encryption key.", 2},
      {"a legacy cross-certificate expired 53 hours ago",
       [&] {
         return with_bad_block(block(keys_, opts_with([](hsdesc::Options &o) {
                                       o.legacy = true;
                                       // Together with the row before, this brackets the grace
                                       // given to these certificates: 53 hours after expiry the
                                       // point is kept, at 55 it is dropped.
                                       o.legacy_cert_expires = kNow - 53 * 3600;
                                     })));
       },
       nullptr, 3},
  };

  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Made before the log is captured, so messages from building or encoding a descriptor are not
    // counted.
    const std::string text = row.make();
    ASSERT_FALSE(text.empty());
    LogCapture log(LOG_INFO);
    // Starts out as something other than null, so the comparison with nullptr below shows that the
    // decoder itself cleared it. It must not be read or freed unless decoding worked.
    hs_descriptor_t *desc = reinterpret_cast<hs_descriptor_t *>(&log);  // overwritten
    const int r = hs_desc_decode_descriptor(text.c_str(), keys_.subcredential, nullptr, &desc);
    if (row.message) {
      EXPECT_EQ(log.count(row.message), row.times) << row.message;
    }
    if (row.intro_points < 0) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(desc, nullptr);
    } else {
      ASSERT_EQ(r, 0);
      ASSERT_NE(desc, nullptr);
      EXPECT_EQ(smartlist_len(desc->encrypted_data.intro_points), row.intro_points);
      EXPECT_TRUE(desc->encrypted_data.create2_ntor);
      SMARTLIST_FOREACH(desc->encrypted_data.intro_points, const hs_desc_intro_point_t *, ip,
                        EXPECT_TRUE(ip->cross_certified));
      hs_descriptor_free(desc);
    }
  }
}

TEST_F(HsDescriptorRefusalTest, TheWholeDecoderNeedsASubcredential)
{
  LogCapture log(LOG_WARN);
  const uint8_t zero[32] = {0};
  hs_descriptor_t *desc = nullptr;
  EXPECT_EQ(hs_desc_decode_descriptor(good_.c_str(), zero, nullptr, &desc), -1);
  EXPECT_EQ(hs_desc_decode_descriptor(good_.c_str(), nullptr, nullptr, &desc), -1);
  EXPECT_EQ(desc, nullptr);
  EXPECT_EQ(log.count("Tried to decrypt without subcred. Impossible!"), 2);
  // Another service's subcredential opens nothing.
  EXPECT_EQ(hs_desc_decode_descriptor(good_.c_str(), other_.subcredential, nullptr, &desc), -1);
  // The signature does not depend on the subcredential, so the outer document passes; the layer
  // keys do, so the first MAC check fails.
  EXPECT_TRUE(log.contains("Decrypting superencrypted desc failed."));
}

TEST_F(HsDescriptorRefusalTest, TheEncoderRefusesWhatItCannotWrite)
{
  LogCapture log(LOG_WARN);
  // Again not null at first, so the encoder has to clear it on failure.
  char *out = reinterpret_cast<char *>(&log);
  desc_.d->plaintext_data.version = 4;
  EXPECT_EQ(hs_desc_encode_descriptor(desc_.d, &keys_.signing, nullptr, &out), -1);
  EXPECT_EQ(out, nullptr);
  // Each change is taken back before the next, or the earlier check would refuse again and hide
  // the one being tested.
  desc_.d->plaintext_data.version = 3;

  desc_.d->encrypted_data.create2_ntor = 0;
  EXPECT_EQ(hs_desc_encode_descriptor(desc_.d, &keys_.signing, nullptr, &out), -1);
  EXPECT_TRUE(log.contains("HS desc doesn't have recognized handshake type."));
  desc_.d->encrypted_data.create2_ntor = 1;

  // A legacy cross-certificate too long for its text.
  auto *ip =
      static_cast<hs_desc_intro_point_t *>(smartlist_get(desc_.d->encrypted_data.intro_points, 0));
  // Duplicated, so the descriptor holds a key of its own and the one from legacy_key() is left
  // alone.
  ip->legacy.key = crypto_pk_dup_key(hsdesc::legacy_key());
  ip->legacy.cert.len = 200;
  // The buffer really has as many bytes as the length says, because an encoder may read them all.
  // Their content does not matter; the length is what makes the text too long.
  ip->legacy.cert.encoded = static_cast<uint8_t *>(zub_malloc_zero(200));
  EXPECT_EQ(hs_desc_encode_descriptor(desc_.d, &keys_.signing, nullptr, &out), -1);
  EXPECT_TRUE(log.contains("Unable to encode legacy crosscert."));
  EXPECT_TRUE(log.contains("HS desc intro point is malformed."));

  // Twenty points with legacy keys are more than a descriptor may hold.
  log.clear();
  hsdesc::Options o = opts();
  // Twenty is as many as the decoder takes, so it is the size that fails here and not the number.
  o.n_intro_points = 20;
  o.legacy = true;
  o.client = nullptr;
  DescOwner big{hsdesc::build(keys_, o)};
  // Points 1, 3, 5 and so on up to 19, ten in all, get the legacy key and certificate of a
  // descriptor built for each of them.
  for (int i = 1; i < 20; i += 2) {
    auto *p =
        static_cast<hs_desc_intro_point_t *>(smartlist_get(big.d->encrypted_data.intro_points, i));
    DescOwner with_legacy{hsdesc::build(keys_, [&] {
      hsdesc::Options l = opts();
      l.legacy = true;
      return l;
    }())};
    auto *lp = static_cast<hs_desc_intro_point_t *>(
        smartlist_get(with_legacy.d->encrypted_data.intro_points, 0));
    // Swapped, not copied, so each key and certificate keeps exactly one owner. What the point
    // held before goes to with_legacy, whose life ends with this pass of the loop.
    std::swap(p->legacy, lp->legacy);
  }
  EXPECT_EQ(hs_desc_encode_descriptor(big.d, &keys_.signing, nullptr, &out), -1);
  EXPECT_TRUE(log.contains("We just made an HS descriptor that's too big ("));
  EXPECT_TRUE(log.contains(").Failing."));
  EXPECT_EQ(out, nullptr);
}

}  // namespace
