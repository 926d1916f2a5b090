// Previous-generation identifiers, query records, cookie text and the
// descriptor encoder, each checked against values the test computes with
// the crypto library alone.
#include "feature/rend/rendcommon.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <random>
#include <string>
#include <vector>

#include "feature/rend/rendcache.h"
#include "lib/encoding/binascii.h"
#include "support/hooks.h"
#include "support/log_capture.h"
#include "rend_test_util.h"

namespace {

using rendtest::bytes;

constexpr time_t kMidnight = 1767225600;  // 2026-01-01 00:00:00 UTC

// Each ID is computed twice, by the code under test and by the dirgen helpers, for both replicas
// and with and without a cookie.
TEST(RendIds, ServiceAndDescriptorIdsOfGeneratedKeys)
{
  const std::string cookie = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string label = "service-" + std::to_string(i);
    crypto_pk_t *pk = rendtest::pk(label);
    char id[17];
    ASSERT_EQ(rend_get_service_id(pk, id), 0);
    EXPECT_EQ(id, dirgen::rend_service_id(rendtest::key(label)));
    const std::string perm = dirgen::rend_permanent_id(rendtest::key(label));
    // With first byte b the period is (now + b * 86400 / 256) / 86400. The day starting at
    // kMidnight is number 20454, so one second before it the period is 20453 for b = 0 and 20454
    // for any other b.
    for (time_t now : {kMidnight - 1, kMidnight + 40000}) {
      for (uint8_t replica = 0; replica < 2; ++replica) {
        const uint32_t period = dirgen::rend_time_period(now, uint8_t(perm[0]));
        char got[20];
        ASSERT_EQ(rend_compute_v2_desc_id(got, id, nullptr, now, replica), 0);
        EXPECT_EQ(bytes(got, 20),
                  dirgen::rend_desc_id(perm, dirgen::rend_secret_id_part(period, "", replica)));
        ASSERT_EQ(rend_compute_v2_desc_id(got, id, cookie.data(), now, replica), 0);
        EXPECT_EQ(bytes(got, 20), dirgen::rend_desc_id(perm, dirgen::rend_secret_id_part(
                                                                 period, cookie, replica)));
      }
    }
    crypto_pk_free(pk);
  }
}

// The rows take the checks apart: 15 and 17 characters fail on length, replica 2 fails although
// the ID is well formed, since only 0 and 1 exist, and the last ID has 16 characters but contains
// 0 and 1, which base32 lacks.
TEST(RendIds, BadServiceIdsAndReplicasAreRefused)
{
  const struct {
    const char *id;
    int replica;
    const char *message;
  } cases[] = {
      {"abcdefghijklmno", 0, "Could not compute v2 descriptor ID: Illegal service ID: "},
      {"abcdefghijklmnopq", 0, "Could not compute v2 descriptor ID: Illegal service ID: "},
      {"abcdefghijklmnop", 2, "Replica number out of range: 2"},
      {"abcdefghijklmn01", 0, "Illegal characters in service ID: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    LogCapture logs;
    char out[20];
    EXPECT_EQ(rend_compute_v2_desc_id(out, c.id, nullptr, kMidnight, uint8_t(c.replica)), -1);
    EXPECT_TRUE(logs.contains(c.message));
  }
}

// The period changes first-byte x 86400 / 256 seconds before midnight; the
// validity is what is left of the period plus the offset's whole periods.
TEST(RendIds, PeriodsAndValidityAroundTheirBoundary)
{
  const struct {
    // The shift is cut to whole seconds: 255 * 86400 / 256 is 86062.5 and gives 86062, 128 gives
    // 43200, half a day, and 0 leaves the change at midnight.
    uint8_t first_byte;
    time_t boundary;
  } services[] = {{0, kMidnight}, {255, kMidnight - 86062}, {128, kMidnight - 43200}};
  const uint32_t p = uint32_t(kMidnight / 86400);
  for (const auto &s : services) {
    SCOPED_TRACE(int(s.first_byte));
    EXPECT_EQ(get_time_period(s.boundary - 1, 0, s.first_byte), p - 1);
    EXPECT_EQ(get_time_period(s.boundary, 0, s.first_byte), p);
    EXPECT_EQ(get_time_period(s.boundary, 1, s.first_byte), p + 1);
    for (uint8_t offset : {0, 1}) {
      // At the boundary the whole period is left, 86400 seconds, or 172800 with offset 1. One
      // second earlier a single second is left, plus a whole period for offset 1, so 1 and 86401.
      EXPECT_EQ(get_seconds_valid(s.boundary, s.first_byte, offset), (offset + 1u) * 86400);
      EXPECT_EQ(get_seconds_valid(s.boundary - 1, s.first_byte, offset), offset * 86400u + 1);
      EXPECT_EQ(get_seconds_valid(s.boundary + 100, s.first_byte, offset),
                (offset + 1u) * 86400 - 100);
    }
  }
}

// The responsible directories are the next three HSDirs on the ring from
// the descriptor ID, walked plainly here.
std::vector<std::string> walk(std::vector<std::pair<std::string, bool>> relays,
                              const std::string &id)
{
  std::sort(relays.begin(), relays.end());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < relays.size() && relays[start].first < id)
    ++start;
  // The walk starts at the first relay not below the ID and passes each relay at most once,
  // wrapping at the end. Relays that are no directories are stepped over without using up one of
  // the three places. With fewer than three directories the result is simply shorter.
  for (size_t k = 0; k < relays.size() && out.size() < 3; ++k) {
    const auto &r = relays[(start + k) % relays.size()];
    if (r.second)
      out.push_back(r.first);
  }
  return out;
}

TEST(RendIds, ResponsibleDirectoriesEqualAPlainWalk)
{
  std::mt19937_64 rng(88);
  auto random_id = [&] {
    std::string s(20, '\0');
    for (char &c : s)
      c = char(rng());
    return s;
  };
  // The counts cover no directory, fewer than three, and more than three. Zero still has a
  // consensus with four other relays in it, and must give an empty list and -1.
  for (int hsdirs : {0, 1, 2, 5, 60}) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(std::to_string(hsdirs) + " hsdirs, round " + std::to_string(round));
      std::vector<std::pair<std::string, bool>> relays;
      for (int i = 0; i < hsdirs; ++i)
        relays.push_back({random_id(), true});
      for (int i = 0; i < 4; ++i)
        relays.push_back({random_id(), false});
      // The consensus is in place for one round only, as the object ends with it. The check after
      // the loops depends on this: it expects that no consensus is there.
      rendtest::Consensus c(relays);
      // The random ID is joined by the two ends of the ring: the lowest ID starts at the first
      // relay, and the highest lies past the last one and wraps to the first.
      std::vector<std::string> ids = {random_id(), std::string(20, '\0'),
                                      std::string(20, '\xff')};
      for (const std::string &id : ids) {
        smartlist_t *out = smartlist_new();
        const int r = hid_serv_get_responsible_directories(out, id.data());
        std::vector<std::string> got;
        SMARTLIST_FOREACH(out, routerstatus_t *, rs, got.push_back(bytes(rs->identity_digest, 20)));
        smartlist_free(out);
        EXPECT_EQ(got, walk(relays, id));
        EXPECT_EQ(r, hsdirs ? 0 : -1);
        EXPECT_EQ(got.size(), size_t(std::min(hsdirs, 3)));
      }
    }
  }
  LogCapture logs;
  smartlist_t *out = smartlist_new();
  EXPECT_EQ(hid_serv_get_responsible_directories(out, std::string(20, 'a').data()), -1);
  smartlist_free(out);
  EXPECT_TRUE(logs.contains("We don't have a consensus, so we can't perform v2 rendezvous"));
}

// A record made from an address gets the IDs of both replicas at creation and leaves desc_id_fetch
// zero. One made from a descriptor ID does the reverse: it holds that ID and has an empty address
// and zero replica IDs.
TEST(RendData, ClientRecordsFromAddressOrDescriptorId)
{
  HookRestore<rend_hooks_t> restore(rend_hooks());
  rend_hooks()->wallclock_now = [] { return kMidnight + 5000; };
  const std::string label = "service-0";
  const std::string service_id = dirgen::rend_service_id(rendtest::key(label));
  const std::string perm = dirgen::rend_permanent_id(rendtest::key(label));
  const uint32_t period = dirgen::rend_time_period(kMidnight + 5000, uint8_t(perm[0]));
  const std::string cookie = "fedcba9876543210";

  // The record's IDs are those its fetch asks for: with the cookie only
  // under stealth authorization.
  for (rend_auth_type_t type : {REND_NO_AUTH, REND_BASIC_AUTH, REND_STEALTH_AUTH}) {
    SCOPED_TRACE(int(type));
    const bool has_cookie = type != REND_NO_AUTH;
    rend_data_t *by_addr = rend_data_client_create(
        service_id.c_str(), nullptr, has_cookie ? cookie.data() : nullptr, type);
    ASSERT_TRUE(by_addr);
    const rend_data_v2_t *v2 = TO_REND_DATA_V2(by_addr);
    EXPECT_EQ(std::string(rend_data_get_address(by_addr)), service_id);
    EXPECT_EQ(v2->auth_type, type);
    EXPECT_EQ(bytes(v2->descriptor_cookie, 16), has_cookie ? cookie : std::string(16, '\0'));
    const std::string id_cookie = type == REND_STEALTH_AUTH ? cookie : "";
    for (uint8_t r = 0; r < 2; ++r)
      EXPECT_EQ(bytes(rend_data_get_desc_id(by_addr, r, nullptr), 20),
                dirgen::rend_desc_id(perm, dirgen::rend_secret_id_part(period, id_cookie, r)));
    EXPECT_EQ(bytes(v2->desc_id_fetch, 20), std::string(20, '\0'));
    rend_data_free(by_addr);
  }

  const std::string desc_id(20, '\x42');
  rend_data_t *by_id = rend_data_client_create(nullptr, desc_id.data(), nullptr, REND_NO_AUTH);
  ASSERT_TRUE(by_id);
  EXPECT_STREQ(rend_data_get_address(by_id), "");
  EXPECT_EQ(bytes(TO_REND_DATA_V2(by_id)->desc_id_fetch, 20), desc_id);
  EXPECT_EQ(bytes(rend_data_get_desc_id(by_id, 0, nullptr), 20), std::string(20, '\0'));
  EXPECT_EQ(bytes(rend_data_get_desc_id(by_id, 1, nullptr), 20), std::string(20, '\0'));

  {
    LogCapture logs;
    EXPECT_EQ(rend_data_client_create("not-an-address", nullptr, nullptr, REND_NO_AUTH), nullptr);
    EXPECT_EQ(rend_data_client_create("abcdefghijklmn01", nullptr, nullptr, REND_NO_AUTH),
              nullptr);
  }
  rend_data_free(by_id);
  rend_data_free_(nullptr);
}

TEST(RendData, CopiesOwnTheirDirectoryListAndServiceFields)
{
  const uint8_t cookie[20] = {9, 9, 9};
  // The address given has 20 characters and reads back as its first 16, the length of a service
  // ID. The digest and the cookie are binary, so they are compared by length and not as C strings.
  rend_data_t *a = rend_data_service_create("abcdefghijklmnopqrst", "01234567890123456789",
                                            cookie, REND_STEALTH_AUTH);
  EXPECT_STREQ(rend_data_get_address(a), "abcdefghijklmnop");
  EXPECT_EQ(bytes(rend_data_get_pk_digest(a, nullptr), 20), "01234567890123456789");
  EXPECT_EQ(bytes(a->rend_cookie, 20), bytes(cookie, 20));
  for (char c : {'x', 'y', 'z'})
    smartlist_add(a->hsdirs_fp, zub_memdup(std::string(20, c).data(), 20));
  rend_data_t *b = rend_data_dup(a);
  // The original goes first, before the copy is read. A copy that shared the list, its digests or
  // the address would now point into freed memory, so the checks below need a deep copy.
  rend_data_free(a);
  ASSERT_EQ(smartlist_len(b->hsdirs_fp), 3);
  EXPECT_EQ(bytes(smartlist_get(b->hsdirs_fp, 2), 20), std::string(20, 'z'));
  EXPECT_EQ(TO_REND_DATA_V2(b)->auth_type, REND_STEALTH_AUTH);
  EXPECT_STREQ(rend_data_get_address(b), "abcdefghijklmnop");
  rend_data_free(b);
}

TEST(RendCookie, TextRoundTripsAndDecoderErrorsNeverQuoteTheCookie)
{
  std::mt19937 rng(7);
  for (rend_auth_type_t type : {REND_BASIC_AUTH, REND_STEALTH_AUTH}) {
    for (int round = 0; round < 20; ++round) {
      uint8_t cookie[16];
      for (uint8_t &b : cookie)
        b = uint8_t(rng());
      char *text = rend_auth_encode_cookie(cookie, type);
      // The 22 characters carry 132 bits: the 128 of the cookie and four more that tell the type.
      // This is why the decoder can hand back the type from the text alone.
      ASSERT_EQ(strlen(text), 22u);
      uint8_t back[16];
      rend_auth_type_t back_type = REND_NO_AUTH;
      ASSERT_EQ(rend_auth_decode_cookie(text, back, &back_type, nullptr), 0);
      EXPECT_EQ(bytes(back, 16), bytes(cookie, 16));
      EXPECT_EQ(back_type, type);
      // The 24-character form with its padding reads the same.
      const std::string padded = std::string(text) + "A=";
      ASSERT_EQ(rend_auth_decode_cookie(padded.c_str(), back, &back_type, nullptr), 0);
      EXPECT_EQ(back_type, type);
      zub_free(text);
    }
  }
  // Type byte 0x20 is past every known type.
  const struct {
    const char *text;
    bool ask_type;
    const char *message;
  } bad[] = {
      {"AAAAAAAAAAAAAAAAAAAAA", true, "Authorization cookie has wrong length."},
      {"AAAAAAAAAAAAAAAAAAAAAAAAA", true, "Authorization cookie has wrong length."},
      {"AAAAAAAAAAAAAAAAAAAA*!", true, "Authorization cookie has invalid characters."},
      {"AAAAAAAAAAAAAAAAAAAAACA=", true, "Authorization cookie type is unknown."},
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.text);
    uint8_t out[16];
    rend_auth_type_t type;
    char *err = nullptr;
    LogCapture logs;
    // On failure the message is allocated for the caller, who frees it. Neither it nor the log may
    // contain the text, which could be a real cookie with a typing error.
    EXPECT_EQ(rend_auth_decode_cookie(c.text, out, c.ask_type ? &type : nullptr, &err), -1);
    ASSERT_TRUE(err);
    EXPECT_STREQ(err, c.message);
    EXPECT_EQ(std::string(err).find(c.text), std::string::npos);
    for (const auto &m : logs.messages())
      EXPECT_EQ(m.msg.find(c.text), std::string::npos);
    zub_free(err);
  }
  // Without asking for the type, an unknown type byte is no error.
  uint8_t out[16];
  EXPECT_EQ(rend_auth_decode_cookie("AAAAAAAAAAAAAAAAAAAAACA=", out, nullptr, nullptr), 0);
}

// Names have 1 to 16 characters. Alice+bob-caro_1 has exactly 16, and the one letter more in carol
// makes it too long. Letters, digits, plus, minus and underscore pass, a space does not.
TEST(RendNames, ClientNames)
{
  EXPECT_TRUE(rend_valid_client_name("a"));
  EXPECT_TRUE(rend_valid_client_name("Alice+bob-caro_1"));
  EXPECT_FALSE(rend_valid_client_name("Alice+bob-carol_1"));
  EXPECT_FALSE(rend_valid_client_name(""));
  EXPECT_FALSE(rend_valid_client_name("al ice"));
  EXPECT_TRUE(rend_valid_client_name("abcdefghijklmnop"));
  EXPECT_FALSE(rend_valid_client_name("abcdefghijklmnopq"));
}

// ---- The encoder, read back with the crypto library ----

std::string b64_decode(const std::string &text)
{
  std::string clean;
  for (char c : text)
    if (c != '\n')
      clean += c;
  std::string out(clean.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(clean.data()), int(clean.size()));
  EXPECT_GE(n, 0);
  // EVP_DecodeBlock counts padding as data: QQ== yields three bytes with two zero bytes at the
  // end. One byte is cut for each equals sign, which leaves the single real one.
  size_t pad = 0;
  while (pad < clean.size() && clean[clean.size() - 1 - pad] == '=')
    ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

std::string object(const std::string &doc, const std::string &tag)
{
  const std::string begin = "-----BEGIN " + tag + "-----\n";
  const size_t b = doc.find(begin);
  if (b == std::string::npos)
    return {};
  const size_t e = doc.find("-----END " + tag + "-----", b);
  return b64_decode(doc.substr(b + begin.size(), e - b - begin.size()));
}

std::string field(const std::string &doc, const std::string &keyword)
{
  // The newline before the keyword ties the match to the start of a line, and the 2 added below
  // skips that newline and the space after the keyword.
  const size_t at = doc.find("\n" + keyword + " ");
  const size_t start = at + keyword.size() + 2;
  return doc.substr(start, doc.find('\n', start) - start);
}

// What the signature opens to under `key`, by the library's recovery.
std::string recovered(EVP_PKEY *key, const std::string &sig)
{
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::string out(256, '\0');
  // `len` goes in as the room in the buffer and comes out as the length recovered. No digest is
  // set on the context, so the library returns what was under the padding as it is, here a bare
  // SHA-1 without an algorithm prefix.
  size_t len = out.size();
  EXPECT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_verify_recover(ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                                    reinterpret_cast<const unsigned char *>(sig.data()),
                                    sig.size()),
            1);
  EVP_PKEY_CTX_free(ctx);
  out.resize(len);
  return out;
}

// Encoding without authorization also writes to the local service cache, so the cache has to exist
// first.
class RendEncode : public testing::Test {
 protected:
  void SetUp() override { rend_cache_init(); }
  void TearDown() override { rend_cache_free_all(); }
};

// Builds descriptors for the following period and takes each apart: its IDs, the fields, the
// signature and the section with the introduction points, which is opened as a client would open
// it. The client counts 16 and 17 lie on either side of a full block of 16 entries.
TEST_F(RendEncode, EachDescriptorChecksWithTheLibraryAlone)
{
  const struct {
    const char *name;
    rend_auth_type_t type;
    int clients;
    int points;
  } cases[] = {
      {"none, no points", REND_NO_AUTH, 0, 0}, {"none", REND_NO_AUTH, 0, 3},
      {"basic 1", REND_BASIC_AUTH, 1, 2},      {"basic 16", REND_BASIC_AUTH, 16, 2},
      {"basic 17", REND_BASIC_AUTH, 17, 2},    {"basic 512", REND_BASIC_AUTH, 512, 1},
      {"stealth", REND_STEALTH_AUTH, 1, 2},
  };
  std::mt19937 rng(3);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const time_t now = kMidnight + 7777;
    auto *desc = zub_new_zero<rend_service_descriptor_t>();
    desc->pk = rendtest::pk("service-1");
    desc->timestamp = now - 60;
    desc->protocols = (1 << 2) | (1 << 3) | (1 << 9);
    desc->intro_nodes = smartlist_new();
    for (int i = 0; i < c.points; ++i)
      smartlist_add(desc->intro_nodes, rendtest::intro_point(i));
    std::vector<std::string> cookies;
    smartlist_t *cookie_list = smartlist_new();
    for (int i = 0; i < c.clients; ++i) {
      std::string ck(16, '\0');
      for (char &b : ck)
        b = char(rng());
      cookies.push_back(ck);
    }
    // Filled only after the vector is complete: the list borrows pointers into the strings, and
    // growth of the vector could move them. As they are borrowed, only the list itself is freed at
    // the end.
    for (const std::string &ck : cookies)
      smartlist_add(cookie_list, const_cast<char *>(ck.data()));
    crypto_pk_t *client_key = rendtest::pk("client-0");
    // Under stealth authorization the client's key takes the service's place: it is published, it
    // signs, and it determines the permanent ID and with it the period.
    EVP_PKEY *signer = rendtest::key(c.type == REND_STEALTH_AUTH ? "client-0" : "service-1");
    smartlist_t *out = smartlist_new();
    const int valid = rend_encode_v2_descriptors(out, desc, now, 1, c.type, client_key, cookie_list);
    const std::string perm = dirgen::rend_permanent_id(signer);
    // The next period was asked for, so two periods minus the part of the current one already gone
    // are left. With `now` 7777 seconds after midnight, a first byte of 0 gives 172800 - 7777 =
    // 165023, and 128 gives 172800 - 50977 = 121823.
    EXPECT_EQ(valid, int(2 * 86400 - (now + uint8_t(perm[0]) * 86400 / 256) % 86400));
    ASSERT_EQ(smartlist_len(out), 2);
    const uint32_t period = dirgen::rend_time_period(now, uint8_t(perm[0]), 1);
    const std::string id_cookie = c.type == REND_STEALTH_AUTH ? cookies[0] : "";
    std::string sections[2];
    for (int r = 0; r < 2; ++r) {
      auto *enc = static_cast<rend_encoded_v2_service_descriptor_t *>(smartlist_get(out, r));
      const std::string doc = enc->desc_str;
      const std::string secret = dirgen::rend_secret_id_part(period, id_cookie, uint8_t(r));
      const std::string desc_id = dirgen::rend_desc_id(perm, secret);
      EXPECT_EQ(bytes(enc->desc_id, 20), desc_id);
      EXPECT_EQ(doc.rfind("rendezvous-service-descriptor " + dirgen::base32(desc_id) +
                              "\nversion 2\npermanent-key\n" + dirgen::public_pem(signer) +
                              "secret-id-part " + dirgen::base32(secret) + "\n",
                          0),
                0u);
      EXPECT_EQ(field(doc, "publication-time"), dirgen::iso_time(now - 60));
      EXPECT_EQ(field(doc, "protocol-versions"), "2,3");
      // The signature covers the text up to and including the line with the word signature, so the
      // digest is taken that far and not over the signature itself.
      const size_t sig_at = doc.find("\nsignature\n") + strlen("\nsignature\n");
      EXPECT_EQ(recovered(signer, object(doc, "SIGNATURE")), dirgen::sha1(doc.substr(0, sig_at)));
      sections[r] = object(doc, "MESSAGE");
      EXPECT_EQ(doc.find("introduction-points") == std::string::npos, c.points == 0);
    }
    // Both replicas carry the one section.
    EXPECT_EQ(sections[0], sections[1]);
    const std::string plain =
        c.points ? dirgen::rend_intro_section(rendtest::intros_gen(c.points)) : "";
    const std::string &s = sections[0];
    if (c.type == REND_NO_AUTH) {
      EXPECT_EQ(s, plain);
    } else if (c.type == REND_STEALTH_AUTH) {
      // A stealth section is the type byte 2, a 16-byte IV and the text encrypted with the cookie.
      // Counter mode keeps the length, which gives 17 bytes more than the plain text.
      ASSERT_EQ(s.size(), 1 + 16 + plain.size());
      EXPECT_EQ(s[0], 2);
      EXPECT_EQ(dirgen::aes128_ctr(cookies[0], s.substr(1, 16), s.substr(17)), plain);
    } else {
      // Entries come in blocks of 16, at 20 bytes each or 320 a block, and the count is rounded
      // up: 1 and 16 clients need one block, 17 need two, 512 need 32. For 17 the section is 2 +
      // 640 + 16 bytes plus the text.
      const size_t blocks = (cookies.size() + 15) / 16;
      ASSERT_EQ(s.size(), 2 + 320 * blocks + 16 + plain.size());
      EXPECT_EQ(s[0], 1);
      EXPECT_EQ(uint8_t(s[1]), blocks);
      const std::string iv = s.substr(2 + 320 * blocks, 16);
      std::vector<std::string> entries;
      for (size_t e = 0; e < 16 * blocks; ++e)
        entries.push_back(s.substr(2 + 20 * e, 20));
      // Sorting mixes the filler entries with the real ones, so a place in the list does not tell
      // which client was added first.
      EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
      for (const std::string &ck : cookies) {
        const std::string client_id = dirgen::sha1(ck + iv).substr(0, 4);
        // An entry is found by the first four bytes of a hash over cookie and IV, and holds the
        // session key encrypted with the cookie. Four bytes can match by chance, so every match is
        // tried and exactly one must open the text.
        int opened = 0;
        for (const std::string &e : entries) {
          if (e.substr(0, 4) != client_id)
            continue;
          const std::string session = dirgen::aes128_ctr(ck, std::string(16, '\0'), e.substr(4));
          opened += dirgen::aes128_ctr(session, iv, s.substr(2 + 320 * blocks + 16)) == plain;
        }
        EXPECT_EQ(opened, 1);
      }
    }
    SMARTLIST_FOREACH(out, rend_encoded_v2_service_descriptor_t *, d,
                      rend_encoded_v2_service_descriptor_free(d));
    smartlist_free(out);
    smartlist_free(cookie_list);
    crypto_pk_free(client_key);
    rend_service_descriptor_free(desc);
  }
}

TEST_F(RendEncode, TheLocalServiceCacheKeepsWhatWasEncoded)
{
  auto *desc = zub_new_zero<rend_service_descriptor_t>();
  desc->pk = rendtest::pk("service-2");
  desc->timestamp = kMidnight;
  desc->protocols = 1 << 2;
  desc->intro_nodes = smartlist_new();
  smartlist_add(desc->intro_nodes, rendtest::intro_point(0));
  smartlist_t *out = smartlist_new();
  ASSERT_GT(rend_encode_v2_descriptors(out, desc, kMidnight, 0, REND_NO_AUTH, nullptr, nullptr), 0);
  rend_cache_entry_t *e = nullptr;
  const std::string id = dirgen::rend_service_id(rendtest::key("service-2"));
  ASSERT_EQ(rend_cache_lookup_v2_desc_as_service(id.c_str(), &e), 0);
  // The cache keeps one text for the service, and it is the one with index 1: the document of the
  // second replica was stored last and replaced the first.
  EXPECT_STREQ(e->desc,
               static_cast<rend_encoded_v2_service_descriptor_t *>(smartlist_get(out, 1))->desc_str);
  SMARTLIST_FOREACH(out, rend_encoded_v2_service_descriptor_t *, d,
                    rend_encoded_v2_service_descriptor_free(d));
  smartlist_free(out);
  rend_service_descriptor_free(desc);
  LogCapture logs;
  EXPECT_EQ(rend_encode_v2_descriptors(out = smartlist_new(), nullptr, kMidnight, 0, REND_NO_AUTH,
                                       nullptr, nullptr),
            -1);
  EXPECT_TRUE(logs.contains("Could not encode v2 descriptor: No desc given."));
  smartlist_free(out);
}

}  // namespace
