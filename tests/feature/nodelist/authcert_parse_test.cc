/*
 * Builds authority key certificates as text with the dirgen generator, runs them through the
 * parser, and compares the fields, the stop position or the logged warning with what went in.
 * Refusal cases come from editing finished text or from a fault planted at generation, and
 * LogCapture shows which check spoke. The last test also uses the process-wide certificate store,
 * which it fills by hand and empties before it ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authcert_internal.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/routerparse.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"

namespace {

using dirgen::CertLayout;
using dirgen::Fault;

// Changes the first match only. A pattern that is absent fails the test but hands the text back
// unedited, since std::string::replace would throw if given npos as a position.
std::string replace(std::string s, const std::string &from, const std::string &to)
{
  size_t p = s.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos)
    s.replace(p, from.size(), to);
  return s;
}

TEST(AuthorityCert, ParsesWhatWasWrittenAndPointsAtTheNext)
{
  const dirgen::Authority &a = dirgen::authority(0);
  const std::string first = dirgen::certificate(CertLayout{});
  CertLayout second_layout;
  second_layout.authority = 1;
  second_layout.dir_address = false;
  const std::string second = dirgen::certificate(second_layout);
  // Comment and blank lines stand before and between the certificates, so the parser has to skip
  // them to find the start of each one.
  const std::string text = "# cached\n\n" + first + "\n# next\n" + second;
  const char *next = nullptr;
  authority_cert_t *cert = authority_cert_parse_from_string(text.c_str(), &next);
  ASSERT_NE(cert, nullptr);
  // The digests are 20 raw bytes that may contain zeros, so the length is given instead of relying
  // on a terminator.
  EXPECT_EQ(std::string(cert->cache_info.identity_digest, 20), a.id_digest);
  EXPECT_EQ(std::string(cert->signing_key_digest, 20), a.sk_digest);
  EXPECT_EQ(cert->cache_info.published_on, 1767225600);
  EXPECT_EQ(cert->expires, 2082758400);
  EXPECT_EQ(cert->addr, 0x7f000001u);
  EXPECT_EQ(cert->dir_port, a.dir_port);
  // Building the string from a bare pointer reads up to the NUL, so equality also shows that the
  // stored body ends with this certificate and does not run on into the second.
  EXPECT_EQ(std::string(cert->cache_info.signed_descriptor_body), first);
  EXPECT_EQ(cert->cache_info.signed_descriptor_len, first.size());
  EXPECT_EQ(cert->cache_info.saved_location, SAVED_NOWHERE);
  // The signed part includes the keyword line with its newline: "dir-key-certification" is 21
  // characters and the newline makes 22.
  const std::string signed_part = first.substr(0, first.find("dir-key-certification\n") + 22);
  EXPECT_EQ(std::string(cert->cache_info.signed_descriptor_digest, 20), dirgen::sha1(signed_part));
  ASSERT_NE(next, nullptr);
  // next points into the buffer of text, past the comment line, so text must outlive it.
  EXPECT_EQ(std::string(next), second);

  // next is both input and output here. Its old value is passed as the start before the call
  // overwrites it, and after the last certificate it rests on the terminating NUL.
  authority_cert_t *cert2 = authority_cert_parse_from_string(next, &next);
  ASSERT_NE(cert2, nullptr);
  EXPECT_EQ(cert2->addr, 0u);
  EXPECT_EQ(cert2->dir_port, 0);
  EXPECT_EQ(*next, '\0');
  authority_cert_free(cert);
  authority_cert_free(cert2);
}

TEST(AuthorityCert, Refusals)
{
  const std::string good = dirgen::certificate(CertLayout{});
  const std::string fp = dirgen::hex(dirgen::authority(0).id_digest);
  std::string spaced_fp;
  for (size_t i = 0; i < fp.size(); i += 4)
    spaced_fp += (i ? " " : "") + fp.substr(i, 4);
  auto with = [](Fault f) {
    CertLayout s;
    s.fault = f;
    return dirgen::certificate(s);
  };
  // Edited text still carries the signature made before the edit, so refusal alone would not show
  // that the intended check fired; the expected warning does. A null warning means that only the
  // refusal is checked.
  const struct {
    std::string text;
    const char *warning;
  } cases[] = {
      {good.substr(0, good.find("dir-key-certification")), "No signature found on key certificate"},
      {good.substr(0, good.size() - 1), "No end-of-signature found on key certificate"},
      {replace(good, "dir-key-certificate-version 3", "dir-key-certificate-version 4"),
       "Key certificate does not begin with a recognized version (3)."},
      {replace(good, "fingerprint " + fp, "fingerprint " + spaced_fp),
       "Couldn't decode key certificate fingerprint"},
      {replace(good, "fingerprint " + fp, "fingerprint " + std::string(40, '0')),
       "Digest of certificate key didn't match declared fingerprint"},
      {replace(good, "dir-address 127.0.0.1:7000", "dir-address [::1]:7000"),
       "Couldn't parse dir-address in certificate"},
      {replace(good, "dir-key-expires 2036", "dir-key-expires 20x6"), nullptr},
      {replace(good, "dir-identity-key\n", "dir-identity-key x\n"), "Error tokenizing key certificate"},
      {with(Fault::FlipSignedByte), "Error reading key certificate: signature does not match."},
      {with(Fault::WrongKey), "Error reading key certificate"},
      {with(Fault::WrongCrossKey), "Error reading key cross-certification"},
  };
  for (const auto &c : cases) {
    // The first 200 characters are enough to tell the failing case without printing a whole
    // certificate.
    SCOPED_TRACE(c.text.substr(0, 200));
    LogCapture logs;
    EXPECT_EQ(authority_cert_parse_from_string(c.text.c_str(), nullptr), nullptr);
    if (c.warning) {
      EXPECT_TRUE(logs.contains(c.warning));
    }
  }
}

TEST(AuthorityCert, SizeLimit)
{
  // The limit itself is accepted and one byte more is refused. The message names 131073 bytes,
  // which is MAX_CERT_SIZE + 1, so it must show up for the second size and not for the first.
  for (size_t size : {size_t(MAX_CERT_SIZE), size_t(MAX_CERT_SIZE) + 1}) {
    CertLayout s;
    s.pad_to = size;
    const std::string text = dirgen::certificate(s);
    ASSERT_EQ(text.size(), size);
    LogCapture logs;
    authority_cert_t *cert = authority_cert_parse_from_string(text.c_str(), nullptr);
    EXPECT_EQ(cert != nullptr, size == MAX_CERT_SIZE);
    EXPECT_EQ(logs.contains("Certificate is far too big (at 131073 bytes long); rejecting"),
              size != MAX_CERT_SIZE);
    authority_cert_free(cert);
  }
}

TEST(AuthorityCert, HeldCertificateIsNotCheckedAgain)
{
  CertLayout s;
  s.authority = 2;
  const std::string text = dirgen::certificate(s);
  const char *again = "We already checked the signature on this certificate";
  {
    LogCapture logs;
    authority_cert_t *cert = authority_cert_parse_from_string(text.c_str(), nullptr);
    ASSERT_NE(cert, nullptr);
    EXPECT_FALSE(logs.contains(again));
    // The store owns the certificate from here on, so this block does not free it;
    // authcert_free_all at the end does.
    authcert_store_add_(cert);
  }
  {
    LogCapture logs;
    authority_cert_t *cert = authority_cert_parse_from_string(text.c_str(), nullptr);
    ASSERT_NE(cert, nullptr);
    EXPECT_TRUE(logs.contains(again));
    authority_cert_free(cert);
  }
  {
    // Other bytes with the same keys are checked, and fail on their own.
    CertLayout bad = s;
    // The flipped byte makes the text differ from the held certificate, so the shortcut must not
    // apply and the signature check has to run.
    bad.fault = Fault::FlipSignedByte;
    LogCapture logs;
    EXPECT_EQ(authority_cert_parse_from_string(dirgen::certificate(bad).c_str(), nullptr), nullptr);
    EXPECT_FALSE(logs.contains(again));
  }
  authcert_free_all();
}

}  // namespace
