// A previous-generation service reading INTRODUCE2: bodies sealed here with
// OpenSSL to a point's key, plaintexts of every version written field by
// field, and each stage's answer and message.
#include "feature/rend/rendservice_intro.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "core/or/extend_info.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "support/log_capture.h"
#include "rend_test_util.h"

namespace {

using rendtest::key;

std::string be16(size_t v)
{
  return std::string{char(v >> 8), char(v & 0xff)};
}

// The old hybrid form: OAEP of a fresh AES key and the first 70 bytes,
// then the rest under AES-128-CTR with a zero IV.
std::string hybrid_seal(EVP_PKEY *k, const std::string &plain)
{
  const std::string aes_key(16, 'K');
  const std::string first = aes_key + plain.substr(0, 70);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k, nullptr);
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
  std::string block(128, '\0');
  size_t len = block.size();
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char *>(block.data()), &len,
                             reinterpret_cast<const unsigned char *>(first.data()), first.size()),
            1);
  EVP_PKEY_CTX_free(ctx);
  return block + dirgen::aes128_ctr(aes_key, std::string(16, '\0'), plain.substr(70));
}

const std::string kCookie(20, 'c');
const std::string kGx = std::string(127, 'g') + "x";
const std::string kTail = kCookie + kGx;

std::string rp_identity()
{
  return dirgen::key_digest(key("rp-id"));
}

// Address 127.0.0.5, port 9055, identity, onion key: what versions 2 and 3
// carry after their version byte.
std::string rp_fields(EVP_PKEY *onion = nullptr)
{
  const std::string der = dirgen::public_der(onion ? onion : key("rp-onion"));
  return std::string("\x7f\x00\x00\x05", 4) + be16(9055) + rp_identity() + be16(der.size()) + der;
}

std::string nick20(const std::string &nick)
{
  return nick + std::string(20 - nick.size(), '\0');
}

std::string v3(uint8_t auth_type, const std::string &auth = "", bool with_len = true)
{
  std::string p = {char(3), char(auth_type)};
  if (with_len)
    p += be16(auth.size()) + auth;
  return p + std::string("\0\0\0\0", 4) + rp_fields() + kTail;
}

struct Stage {
  rend_intro_cell_t *cell = nullptr;
  int result = 0;
  std::string msg;
  char *late = nullptr;
};

// Every stage of reading `body` with the key of point 0; stops at the
// first that fails.
Stage read_intro(const std::string &body)
{
  Stage s;
  char *msg = nullptr;
  s.cell = rend_service_begin_parse_intro(reinterpret_cast<const uint8_t *>(body.data()),
                                          body.size(), 2, &msg);
  if (!s.cell) {
    s.result = -1;
  } else {
    crypto_pk_t *pk = rendtest::pk("intro-0");
    s.result = rend_service_decrypt_intro(s.cell, pk, &msg);
    crypto_pk_free(pk);
    if (s.result == 0)
      s.result = rend_service_parse_intro_plaintext(s.cell, &msg) * 10;
    if (s.result == 0) {
      EXPECT_EQ(rend_service_validate_intro_late(s.cell, &s.late), 0);
    }
  }
  s.msg = msg ? msg : "";
  zub_free(msg);
  return s;
}

std::string sealed(const std::string &plain)
{
  return dirgen::key_digest(key("intro-0")) + hybrid_seal(key("intro-0"), plain);
}

TEST(RendServiceIntro, Introduce2ByVersionAndLength)
{
  const std::string hex_id = "$" + dirgen::hex(rp_identity());
  std::string v1_field = hex_id;
  v1_field.resize(42, '\0');
  const std::string v2 = std::string(1, '\2') + rp_fields() + kTail;
  const std::string good_v0 = sealed(nick20("rpnick") + kTail);
  std::string bad_der = rp_fields();
  bad_der[29] = '\x05';
  EVP_PKEY *small = dirgen::fixed_rsa_key("rp-small", 512);
  const std::string small_key = std::string(1, '\2') + rp_fields(small) + kTail;
  EVP_PKEY_free(small);
  std::string long_key = v3(0, "", false);
  long_key.replace(5 + 27, 2, be16(1000));
  const struct {
    const char *name;
    std::string body;
    int result;  // begin -1; decryption as it answers; plaintext x10
    const char *msg;
  } cases[] = {
      {"229 bytes", good_v0.substr(0, 229), -1, "got a truncated INTRODUCE2 cell"},
      {"230 bytes", good_v0.substr(0, 230), -50,
       "decrypted plaintext of INTRODUCE2 cell was truncated (132 bytes)"},
      {"another service's digest", dirgen::key_digest(key("intro-1")) + good_v0.substr(20), -4,
       "got an INTRODUCE2 cell for the wrong service ("},
      {"version 0", good_v0, 0, ""},
      {"version 0, bad nickname", sealed(nick20("bad nick!") + kTail), -40,
       "bad nickname in INTRODUCE2 cell"},
      {"version 0, no NUL", sealed(std::string(20, 'a') + kTail), -40,
       "couldn't find a nul-padded nickname in INTRODUCE2 cell"},
      {"version 1, hex identity", sealed("\1" + v1_field + kTail), 0, ""},
      {"version 2", sealed(v2), 0, ""},
      {"version 2, onion key of 512 bits",
       sealed(small_key),
       -40, "invalid onion key size in version 2 INTRODUCE2 cell"},
      {"version 2, onion key not DER", sealed(std::string(1, '\2') + bad_der + kTail), -40,
       "error decoding onion key in version 2 INTRODUCE2 cell"},
      {"version 2, 148 bytes left", sealed(v2), 0, ""},
      {"version 2, 149 bytes left", sealed(v2 + "!"), -60,
       "decrypted plaintext of INTRODUCE2 cell was too long (149 bytes)"},
      {"version 2, 147 bytes left", sealed(v2.substr(0, v2.size() - 1)), -50,
       "decrypted plaintext of INTRODUCE2 cell was truncated (147 bytes)"},
      {"version 3, no authorization", sealed(v3(0, "", false)), 0, ""},
      {"version 3, basic, 16 bytes", sealed(v3(1, "0123456789abcdef")), 0, ""},
      {"version 3, stealth, 16 bytes", sealed(v3(2, "0123456789abcdef")), 0, ""},
      {"version 3, basic, 15 bytes", sealed(v3(1, "0123456789abcde")), -40,
       "wrong auth data size 15 for INTRODUCE2 cell, should be 16"},
      {"version 3, type 7, 15 bytes", sealed(v3(7, "0123456789abcde")), 0, ""},
      {"version 3, onion key longer than the cell", sealed(long_key), -40,
       "truncated plaintext of encrypted parted of version 3 INTRODUCE2 cell"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Stage s = read_intro(c.body);
    EXPECT_EQ(s.result, c.result) << s.msg;
    if (c.result != 0) {
      EXPECT_NE(s.msg.find(c.msg), std::string::npos) << s.msg;
      rend_service_free_intro(s.cell);
      continue;
    }
    rend_intro_cell_t *cell = s.cell;
    ASSERT_TRUE(cell->parsed);
    EXPECT_EQ(rendtest::bytes(cell->rc, 20), kCookie);
    EXPECT_EQ(rendtest::bytes(cell->dh, 128), kGx);
    EXPECT_EQ(std::string(s.late ? s.late : ""),
              std::string(c.name).find("type 7") != std::string::npos
                  ? "unknown authorization type 7"
                  : "");
    zub_free(s.late);
    if (cell->version < 2) {
      EXPECT_STREQ(cell->u.v0_v1.rp, cell->version == 0 ? "rpnick" : hex_id.c_str());
    } else {
      const extend_info_t *ei =
          cell->version == 2 ? cell->u.v2.extend_info : cell->u.v3.extend_info;
      ASSERT_NE(ei, nullptr);
      EXPECT_EQ(std::string(ei->nickname), hex_id);
      EXPECT_EQ(rendtest::bytes(ei->identity_digest, 20), rp_identity());
      EXPECT_EQ(zub_addr_to_ipv4h(&ei->addr), 0x7f000005u);
      EXPECT_EQ(ei->port, 9055);
      crypto_pk_t *onion = rendtest::pk("rp-onion");
      EXPECT_TRUE(crypto_pk_eq_keys(ei->onion_key, onion));
      crypto_pk_free(onion);
    }
    if (cell->version == 3 && cell->u.v3.auth_type != 0) {
      EXPECT_EQ(rendtest::bytes(cell->u.v3.auth_data, cell->u.v3.auth_len),
                std::string(c.name).find("15") != std::string::npos ? "0123456789abcde"
                                                                    : "0123456789abcdef");
    }
    rend_service_free_intro(s.cell);
  }
}

}  // namespace
