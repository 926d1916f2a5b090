// Previous-generation descriptors, sections and client-keys files written
// by the generator (signed with the crypto library alone), read by the
// daemon's parsers.
#include "feature/rend/rendparse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/container/map.h"
#include "support/log_capture.h"
#include "rend_test_util.h"

namespace {

using rendtest::bytes;

constexpr time_t kNow = 1767225600 + 5000;

struct Parsed {
  int result = -1;
  rend_service_descriptor_t *desc = nullptr;
  char id[20] = {};
  std::string section;
  size_t size = 0;
  const char *next = nullptr;
  ~Parsed() { rend_service_descriptor_free(desc); }
};

void parse(Parsed &p, const char *text, int as_hsdir = 1)
{
  char *ipos = nullptr;
  size_t ipos_size = 0;
  p.result = rend_parse_v2_service_descriptor(&p.desc, p.id, &ipos, &ipos_size, &p.size, &p.next,
                                              text, as_hsdir);
  if (ipos)
    p.section.assign(ipos, ipos_size);
  zub_free(ipos);
}

dirgen::RendDescLayout layout(const std::string &section = "")
{
  dirgen::RendDescLayout l;
  l.key = rendtest::key("service-0");
  l.now = kNow;
  l.published = kNow - 100;
  l.section = section;
  return l;
}

TEST(RendParse, AGeneratedDescriptorReadsBack)
{
  const std::string plain = dirgen::rend_intro_section(rendtest::intros_gen(2));
  dirgen::RendDescLayout l = layout(plain);
  l.replica = 1;
  const std::string doc = dirgen::rend_descriptor(l);
  Parsed p;
  parse(p, doc.c_str());
  ASSERT_EQ(p.result, 0);
  const std::string perm = dirgen::rend_permanent_id(l.key);
  EXPECT_EQ(bytes(p.id, 20),
            dirgen::rend_desc_id(perm, dirgen::rend_secret_id_part(
                                           dirgen::rend_time_period(kNow, uint8_t(perm[0])), "", 1)));
  EXPECT_EQ(p.desc->version, 2);
  EXPECT_EQ(p.desc->timestamp, kNow - 100);
  EXPECT_EQ(p.desc->protocols, (1 << 2) | (1 << 3));
  EXPECT_EQ(p.desc->intro_nodes, nullptr);
  EXPECT_EQ(p.section, plain);
  EXPECT_EQ(p.size, doc.size());
  EXPECT_EQ(p.next, doc.c_str() + doc.size());
  char service_id[17];
  ASSERT_EQ(rend_get_service_id(p.desc->pk, service_id), 0);
  EXPECT_EQ(service_id, dirgen::rend_service_id(l.key));

  ASSERT_EQ(rend_parse_introduction_points(p.desc, p.section.data(), p.section.size()), 2);
  for (int i = 0; i < 2; ++i) {
    const auto *ip = static_cast<rend_intro_point_t *>(smartlist_get(p.desc->intro_nodes, i));
    const dirgen::RendIntro g = rendtest::intro_gen(i);
    EXPECT_EQ(bytes(ip->extend_info->identity_digest, 20), g.identity);
    EXPECT_EQ(std::string(ip->extend_info->nickname), "$" + dirgen::hex(g.identity));
    EXPECT_EQ(ip->extend_info->port, g.port);
    EXPECT_STREQ(fmt_addr(&ip->extend_info->addr), "127.0.0.1");
    crypto_pk_t *want = rendtest::pk("intro-" + std::to_string(i));
    EXPECT_TRUE(crypto_pk_eq_keys(ip->intro_key, want));
    crypto_pk_free(want);
  }
}

TEST(RendParse, TwoConcatenatedDescriptorsParseOneAtATime)
{
  dirgen::RendDescLayout a = layout(), b = layout();
  b.key = rendtest::key("service-1");
  const std::string first = dirgen::rend_descriptor(a), second = dirgen::rend_descriptor(b);
  const std::string both = first + second;
  Parsed p1;
  parse(p1, both.c_str());
  ASSERT_EQ(p1.result, 0);
  EXPECT_EQ(p1.size, first.size());
  ASSERT_EQ(p1.next, both.c_str() + first.size());
  Parsed p2;
  parse(p2, p1.next);
  ASSERT_EQ(p2.result, 0);
  EXPECT_EQ(p2.next, both.c_str() + both.size());
}

TEST(RendParse, FaultsAreRefusedWithTheirMessages)
{
  const std::string plain = dirgen::rend_intro_section(rendtest::intros_gen(1));
  const struct {
    const char *name;
    dirgen::RendFault fault;
    size_t total_size;
    const char *message;
  } cases[] = {
      {"bad start", dirgen::RendFault::BadStart, 0, "Descriptor does not start correctly."},
      {"too long", dirgen::RendFault::None, 20481,
       "Descriptor length is 20481 which exceeds maximum rendezvous descriptor size of 20480 "
       "bytes."},
      {"bad ID characters", dirgen::RendFault::BadIdChars, 0, "Invalid descriptor ID: '"},
      {"version 3", dirgen::RendFault::Version3, 0, "Unrecognized descriptor version: \"3\""},
      {"ID mismatch", dirgen::RendFault::IdMismatch, 0,
       "Parsed descriptor ID does not match computed descriptor ID."},
      {"bad signature", dirgen::RendFault::BadSignature, 0, "v2 rendezvous service descriptor"},
      {"object type", dirgen::RendFault::WrongObjectType, 0,
       "Bad object type: introduction points should be of type MESSAGE"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dirgen::RendDescLayout l = layout(plain);
    l.fault = c.fault;
    l.total_size = c.total_size;
    const std::string doc = dirgen::rend_descriptor(l);
    LogCapture logs;
    Parsed p;
    parse(p, doc.c_str());
    EXPECT_EQ(p.result, -1);
    EXPECT_EQ(p.desc, nullptr);
    EXPECT_TRUE(p.section.empty());
    EXPECT_TRUE(logs.contains(c.message));
  }
  // The largest size is read.
  dirgen::RendDescLayout l = layout(plain);
  l.total_size = 20480;
  const std::string doc = dirgen::rend_descriptor(l);
  ASSERT_EQ(doc.size(), 20480u);
  Parsed p;
  parse(p, doc.c_str());
  EXPECT_EQ(p.result, 0);
}

TEST(RendParse, ProtocolVersionsKeepOnlyNumbersUpToFifteen)
{
  const struct {
    const char *list;
    uint16_t bits;
  } cases[] = {{"2,3,99,x", 0x000c}, {"0,15,16", 0x8001}, {",,2,,", 0x0004}, {"-1,7", 0x0080}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    dirgen::RendDescLayout l = layout();
    l.protocols = c.list;
    Parsed p;
    parse(p, dirgen::rend_descriptor(l).c_str());
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.desc->protocols, c.bits);
  }
}

TEST(RendParse, IntroductionPointFaultsFailTheSection)
{
  const struct {
    const char *name;
    std::string address;
    int port;
    const char *message;
  } cases[] = {
      {"IPv6", "::1", 9001, "Introduction point address was not ipv4."},
      {"port 0", "127.0.0.1", -1, "Introduction point onion port \"0\" is invalid"},
      {"port 65536", "127.0.0.1", 65536, "Introduction point onion port \"65536\" is invalid"},
      {"not an address", "127.0.0.x", 9001, "Could not parse introduction point address."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<dirgen::RendIntro> intros = rendtest::intros_gen(2);
    intros[1].address = c.address;
    intros[1].port = c.port < 0 ? 0 : c.port;
    const std::string section = dirgen::rend_intro_section(intros);
    auto *desc = zub_new_zero<rend_service_descriptor_t>();
    LogCapture logs;
    EXPECT_EQ(rend_parse_introduction_points(desc, section.data(), section.size()), -1);
    EXPECT_TRUE(logs.contains(c.message));
    rend_service_descriptor_free(desc);
  }
  auto *desc = zub_new_zero<rend_service_descriptor_t>();
  LogCapture logs;
  EXPECT_EQ(rend_parse_introduction_points(desc, "", 0), -1);
  EXPECT_TRUE(logs.contains("Empty or zero size introduction point list"));
  rend_service_descriptor_free(desc);
}

TEST(RendParse, BasicSectionsOpenForEachClientAndSkipACollision)
{
  const std::string plain = dirgen::rend_intro_section(rendtest::intros_gen(1));
  const std::string iv(16, '\x11'), session(16, '\x22');
  std::vector<std::string> cookies;
  for (int i = 0; i < 17; ++i)
    cookies.push_back(std::string(15, 'c') + char('a' + i));
  const std::string section = dirgen::rend_basic_section(plain, cookies, iv, session);
  ASSERT_EQ(section.size(), 2 + 640 + 16 + plain.size());
  for (const std::string &ck : cookies) {
    char *out = nullptr;
    size_t out_size = 0;
    ASSERT_EQ(rend_decrypt_introduction_points(&out, &out_size, ck.data(), section.data(),
                                               section.size()),
              0);
    EXPECT_EQ(std::string(out, out_size), plain);
    zub_free(out);
  }
  // Another client's entry with this client's 4-byte ID comes first after
  // sorting: it opens to nonsense, and the scan goes on to the real one.
  const std::string mine = "the-clients-cook";
  const std::string id = dirgen::sha1(mine + iv).substr(0, 4);
  const std::string decoy = id + std::string(16, '\0');
  const std::string two =
      dirgen::rend_basic_section(plain, {mine}, iv, session, {decoy});
  ASSERT_LT(two.find(decoy), two.find(id + dirgen::aes128_ctr(mine, std::string(16, '\0'), session)));
  {
    LogCapture logs;
    char *out = nullptr;
    size_t out_size = 0;
    ASSERT_EQ(rend_decrypt_introduction_points(&out, &out_size, mine.data(), two.data(), two.size()),
              0);
    EXPECT_EQ(std::string(out, out_size), plain);
    EXPECT_TRUE(logs.contains("Decrypted introduction points don't look like we could parse them."));
    zub_free(out);
  }
  const struct {
    const char *name;
    std::string bytes;
    const char *message;
  } bad[] = {
      {"one byte", "\x01", "Size of encrypted introduction points is too small."},
      {"type 3", std::string("\x03\x01") + std::string(400, 'x'),
       "Unknown authorization type number: 3"},
      {"short basic", section.substr(0, 2 + 640 + 16), "Size of encrypted introduction points is too small."},
      {"short stealth", std::string("\x02") + std::string(16, 'x'),
       "Size of encrypted introduction points is too small."},
      {"not a client", section, "Please check your authorization for this service!"},
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    char *out = nullptr;
    size_t out_size = 0;
    EXPECT_EQ(rend_decrypt_introduction_points(&out, &out_size, "not-a-client-ck!", c.bytes.data(),
                                               c.bytes.size()),
              -1);
    EXPECT_TRUE(logs.contains(c.message));
  }
}

TEST(RendParse, StealthSectionsOpenWithTheCookie)
{
  const std::string plain = dirgen::rend_intro_section(rendtest::intros_gen(2));
  const std::string cookie = "stealth-cookie-1";
  const std::string section = dirgen::rend_stealth_section(plain, cookie, std::string(16, '\x33'));
  char *out = nullptr;
  size_t out_size = 0;
  ASSERT_EQ(rend_decrypt_introduction_points(&out, &out_size, cookie.data(), section.data(),
                                             section.size()),
            0);
  EXPECT_EQ(std::string(out, out_size), plain);
  zub_free(out);
}

TEST(RendParse, ClientKeysFiles)
{
  char *key_pem = nullptr;
  size_t key_len = 0;
  crypto_pk_t *client_key = rendtest::pk("client-0");
  ASSERT_EQ(crypto_pk_write_private_key_to_string(client_key, &key_pem, &key_len), 0);
  const std::string key_text = key_pem;
  zub_free(key_pem);
  const std::string cookie = "AAAAAAAAAAAAAAAAAAAAAA";  // all zero, basic
  const struct {
    const char *name;
    std::string text;
    int result;
    const char *message;
  } cases[] = {
      {"two clients", "client-name alice\ndescriptor-cookie " + cookie +
                          "\nclient-name bob\ndescriptor-cookie " + cookie + "\nclient-key\n" +
                          key_text,
       2, nullptr},
      {"leading blanks", "  \nclient-name alice\ndescriptor-cookie " + cookie + "\n", 1, nullptr},
      {"empty", "", -1, nullptr},
      {"duplicate", "client-name alice\ndescriptor-cookie " + cookie +
                        "\nclient-name alice\ndescriptor-cookie " + cookie + "\n",
       -1, "HiddenServiceAuthorizeClient contains a duplicate client name: 'alice'. Ignoring."},
      {"bad name", "client-name al!ce\ndescriptor-cookie " + cookie + "\n", -1,
       "Illegal client name: \"al!ce\". (Length must be between 1 and 16"},
      {"bad cookie", "client-name alice\ndescriptor-cookie AAAA\n", -1,
       "Authorization cookie has wrong length."},
      {"no cookie", "client-name alice\n", -1, "Error tokenizing client keys file."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    strmap_t *map = strmap_new();
    LogCapture logs;
    EXPECT_EQ(rend_parse_client_keys(map, c.text.c_str()), c.result);
    if (c.message) {
      EXPECT_TRUE(logs.contains(c.message));
    }
    // A cookie never reaches the log.
    for (const auto &m : logs.messages())
      EXPECT_EQ(m.msg.find("AAAA"), std::string::npos);
    if (c.result == 2) {
      auto *bob = static_cast<rend_authorized_client_t *>(strmap_get(map, "bob"));
      ASSERT_TRUE(bob);
      EXPECT_TRUE(crypto_pk_eq_keys(bob->client_key, client_key));
      EXPECT_EQ(static_cast<rend_authorized_client_t *>(strmap_get(map, "alice"))->client_key,
                nullptr);
    }
    strmap_free(map, [](void *v) { rend_authorized_client_free_(static_cast<rend_authorized_client_t *>(v)); });
  }
  crypto_pk_free(client_key);
}

}  // namespace
