// Onion-service cell bodies: ESTABLISH_INTRO checked with other libraries'
// SHA3-256 and Ed25519, INTRODUCE1 from a client read back as INTRODUCE2
// by a service with its padding, the INTRODUCE2 refusals in their order,
// and the small answers.
#include "feature/hs/hs_cell.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/crypto/hs_ntor.h"
#include "core/or/relay.h"
#include "feature/hs/hs_service.h"
#include "feature/hs_common/replaycache.h"
#include "feature/hs_common/replaycache_internal.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "quendle/ed25519_cert.h"
#include "quendle/hs/cell_introduce1.h"
#include "lib/wallclock/wallclock.h"
#include "support/log_capture.h"

namespace {

using bytes = std::vector<uint8_t>;

// One-shot digest through OpenSSL, so expected values do not depend on the SHA3 code of the
// program under test. The output is sized at 32 bytes because that is the fixed length of
// SHA3-256.
bytes sha3_256(const bytes &in)
{
  bytes out(32);
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sha3_256(), nullptr), 1);
  return out;
}

// SHA3-256 of the key length (8 bytes, big-endian), the key and the
// message, computed by OpenSSL.
bytes reference_mac(const uint8_t *key, size_t key_len, const uint8_t *msg, size_t msg_len)
{
  bytes in;
  // The length prefix is written from the most significant byte down: a 20-byte key gives seven
  // zero bytes and then 0x14. With the length in front, key bytes cannot be read as message bytes,
  // or the reverse.
  for (int i = 7; i >= 0; --i)
    in.push_back(uint8_t(uint64_t(key_len) >> (8 * i)));
  in.insert(in.end(), key, key + key_len);
  in.insert(in.end(), msg, msg + msg_len);
  return sha3_256(in);
}

// Builds one link specifier from its body in wire order. Known types are copied into their own
// fields with no length check, so the caller must pass at least 6, 20 or 32 bytes. For instance
// {127, 0, 0, 9, 0x23, 0x29} becomes address 0x7F000009 and port 0x2329, which is 9001. The caller
// owns the result.
link_specifier_t *lspec(uint8_t type, const bytes &body)
{
  link_specifier_t *ls = link_specifier_new();
  ls->ls_type = type;
  // The length is a single byte on the wire, so a body may hold at most 255 bytes.
  ls->ls_len = uint8_t(body.size());
  switch (type) {
  case LS_IPV4:
    ls->un_ipv4_addr = uint32_t(body[0]) << 24 | uint32_t(body[1]) << 16 | body[2] << 8 | body[3];
    ls->un_ipv4_port = uint16_t(body[4] << 8 | body[5]);
    break;
  case LS_LEGACY_ID:
    memcpy(ls->un_legacy_id, body.data(), 20);
    break;
  case LS_ED25519_ID:
    memcpy(ls->un_ed25519_id, body.data(), 32);
    break;
  default:
    // The variable-length array has to be sized before its pointer is fetched, or the copy below
    // would have no room to write to.
    link_specifier_setlen_un_unrecognized(ls, body.size());
    memcpy(link_specifier_getarray_un_unrecognized(ls), body.data(), body.size());
  }
  return ls;
}

// Turns a specifier into its wire bytes, so that two of them can be compared as plain vectors,
// type and length included.
bytes encoded(const link_specifier_t *ls)
{
  bytes out(size_t(link_specifier_encoded_len(ls)));
  EXPECT_EQ(link_specifier_encode(out.data(), out.size(), ls), ssize_t(out.size()));
  return out;
}

// A client, a service's introduction point and a rendezvous point, with
// the keys each side of INTRODUCE1 holds.
class IntroCellTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Sets the cached clock back to real time for each test, since one test here moves it an hour
    // ahead.
    update_approx_time(time(nullptr));
    ASSERT_EQ(ed25519_keypair_generate(&auth_kp_, 0), 0);
    ASSERT_EQ(curve25519_keypair_generate(&enc_kp_, 0), 0);
    ASSERT_EQ(curve25519_keypair_generate(&client_kp_, 0), 0);
    ASSERT_EQ(curve25519_keypair_generate(&onion_kp_, 0), 0);
    crypto_rand(reinterpret_cast<char *>(subcredential_), sizeof(subcredential_));
    crypto_rand(reinterpret_cast<char *>(cookie_), sizeof(cookie_));
    // Every test gets an empty cache, which is what lets the tests below expect exact entry counts
    // such as 3 and 0.
    replay_cache_ = replaycache_new(0, 0);
  }
  void TearDown() override { replaycache_free(replay_cache_); }

  // The rendezvous point's IPv4 address, identities and `extra` bytes of a
  // link specifier of a type nobody knows: 64 + 2 + extra bytes.
  smartlist_t *rendezvous_lspecs(size_t extra)
  {
    smartlist_t *l = smartlist_new();
    smartlist_add(l, lspec(LS_IPV4, {127, 0, 0, 9, 0x23, 0x29}));
    smartlist_add(l, lspec(LS_LEGACY_ID, bytes(20, 0xAB)));
    smartlist_add(l, lspec(LS_ED25519_ID, bytes(32, 0xCD)));
    smartlist_add(l, lspec(0x77, bytes(extra, 0xEE)));
    return l;
  }
  // The client's side: builds a body with the program's own builder. Keys and cookie stay fixed
  // within a test, so what varies between calls is `extra`.
  bytes introduce1(size_t extra)
  {
    hs_cell_introduce1_data_t data{};
    data.auth_pk = &auth_kp_.pubkey;
    data.enc_pk = &enc_kp_.pubkey;
    data.subcredential = subcredential_;
    data.onion_pk = &onion_kp_.pubkey;
    data.rendezvous_cookie = cookie_;
    data.client_kp = &client_kp_;
    // The list goes in with the data, and hs_cell_introduce1_data_clear below is the only cleanup
    // done for it here.
    data.link_specifiers = rendezvous_lspecs(extra);
    bytes cell(RELAY_PAYLOAD_SIZE);
    const ssize_t len = hs_cell_build_introduce1(&data, cell.data());
    hs_cell_introduce1_data_clear(&data);
    // The builder writes into a full-size relay payload. Cutting it to the returned length matters
    // because the MAC is expected in the last 32 bytes.
    cell.resize(size_t(len));
    return cell;
  }
  // The service's reading of `body`: 0 or -1, its link specifiers encoded.
  int introduce2(const bytes &body, std::vector<bytes> *lspecs_out = nullptr)
  {
    hs_cell_introduce2_data_t data{};
    data.auth_pk = &auth_kp_.pubkey;
    data.enc_kp = &enc_kp_;
    data.subcredential = subcredential_;
    data.payload = body.data();
    data.payload_len = body.size();
    data.replay_cache = replay_cache_;
    // The parser adds the specifiers it reads to this list. The list and its elements are freed
    // below whatever the result, so a refused cell leaks nothing.
    data.link_specifiers = smartlist_new();
    const int r = int(hs_cell_parse_introduce2(&data, nullptr, nullptr));
    // The key and cookie outputs are compared only after success; a refused cell gives them no
    // expected value.
    if (r == 0) {
      EXPECT_EQ(0, memcmp(data.onion_pk.public_key, onion_kp_.pubkey.public_key, 32));
      EXPECT_EQ(0, memcmp(data.rendezvous_cookie, cookie_, sizeof(cookie_)));
      EXPECT_EQ(0, memcmp(data.client_pk.public_key, client_kp_.pubkey.public_key, 32));
    }
    SMARTLIST_FOREACH(data.link_specifiers, link_specifier_t *, ls, {
      if (lspecs_out)
        lspecs_out->push_back(encoded(ls));
      link_specifier_free(ls);
    });
    smartlist_free(data.link_specifiers);
    return r;
  }
  // Derives the encryption and MAC keys from the client's key pair and the service's public keys.
  // introduce1() uses the same inputs, so these keys open its cells and also seal cells that the
  // service accepts as authentic.
  hs_ntor_intro_cell_keys_t keys()
  {
    hs_ntor_intro_cell_keys_t k;
    EXPECT_EQ(hs_ntor_client_get_introduce1_keys(&auth_kp_.pubkey, &enc_kp_.pubkey, &client_kp_,
                                                 subcredential_, &k),
              0);
    return k;
  }
  // The plaintext section of an INTRODUCE1 body, decrypted here.
  bytes plaintext_of(const bytes &body)
  {
    const size_t outer = 56;  // legacy ID, key type, length and key, no extensions
    // Skips the 56 outer bytes and the 32-byte client key, and drops the 32-byte MAC at the end. A
    // 310-byte body leaves 190 bytes of plaintext.
    bytes plain(body.begin() + outer + 32, body.end() - 32);
    hs_ntor_intro_cell_keys_t k = keys();
    crypto_cipher_t *c = crypto_cipher_new_with_bits(reinterpret_cast<char *>(k.enc_key), 256);
    // The same call decrypts here and encrypts in seal(). Each use takes a new cipher object, so
    // the key stream starts from its beginning.
    crypto_cipher_crypt_inplace(c, reinterpret_cast<char *>(plain.data()), plain.size());
    crypto_cipher_free(c);
    return plain;
  }
  // An INTRODUCE1 body around `plain`, sealed here the way a client does.
  bytes seal(const bytes &plain)
  {
    // Twenty zero bytes of legacy ID, then key type 2, length 0x0020, the key and an extension
    // count of 0: 20 + 1 + 2 + 32 + 1 = 56.
    bytes body(20, 0);
    body.push_back(2);
    body.push_back(0);
    body.push_back(32);
    body.insert(body.end(), auth_kp_.pubkey.pubkey, auth_kp_.pubkey.pubkey + 32);
    body.push_back(0);
    body.insert(body.end(), client_kp_.pubkey.public_key, client_kp_.pubkey.public_key + 32);
    bytes ct = plain;
    hs_ntor_intro_cell_keys_t k = keys();
    crypto_cipher_t *c = crypto_cipher_new_with_bits(reinterpret_cast<char *>(k.enc_key), 256);
    crypto_cipher_crypt_inplace(c, reinterpret_cast<char *>(ct.data()), ct.size());
    crypto_cipher_free(c);
    body.insert(body.end(), ct.begin(), ct.end());
    // The MAC covers everything before it, including the outer fields and the client key sent in
    // the clear. It must therefore be computed after the ciphertext is appended.
    const bytes mac = reference_mac(k.mac_key, 32, body.data(), body.size());
    body.insert(body.end(), mac.begin(), mac.end());
    return body;
  }
  // A plaintext section with the given onion-key type and key.
  bytes plaintext(uint8_t key_type, const bytes &key)
  {
    bytes p(cookie_, cookie_ + sizeof(cookie_));
    p.push_back(0);
    p.push_back(key_type);
    // The length always matches the key given, so a 31-byte key is still well framed. It gets
    // through the parser and is refused by the separate length check.
    p.push_back(uint8_t(key.size() >> 8));
    p.push_back(uint8_t(key.size()));
    p.insert(p.end(), key.begin(), key.end());
    p.push_back(1);
    const bytes link = {LS_IPV4, 6, 127, 0, 0, 9, 0x23, 0x29};
    p.insert(p.end(), link.begin(), link.end());
    return p;
  }
  bytes onion_key() const
  {
    return bytes(onion_kp_.pubkey.public_key, onion_kp_.pubkey.public_key + 32);
  }

  ed25519_keypair_t auth_kp_;
  curve25519_keypair_t enc_kp_, client_kp_, onion_kp_;
  uint8_t subcredential_[32];
  uint8_t cookie_[20];
  replaycache_t *replay_cache_ = nullptr;
};

TEST(EstablishIntro, MacAndSignatureAreWhatOtherLibrariesCompute)
{
  // Only the authentication key pair is filled in; the rest of the intro point stays zero.
  hs_service_intro_point_t ip{};
  ASSERT_EQ(ed25519_keypair_generate(&ip.auth_key_kp, 0), 0);
  char nonce[20];
  crypto_rand(nonce, sizeof(nonce));
  uint8_t cell[RELAY_PAYLOAD_SIZE];
  const ssize_t len = hs_cell_build_establish_intro(nonce, &ip, cell);
  // Key type and length, the key, no extensions, MAC, signature length and
  // signature.
  ASSERT_EQ(len, 1 + 2 + 32 + 1 + 32 + 2 + 64);
  EXPECT_EQ(bytes(cell, cell + 3), (bytes{2, 0, 32}));
  EXPECT_EQ(0, memcmp(cell + 3, ip.auth_key_kp.pubkey.pubkey, 32));
  EXPECT_EQ(cell[35], 0);
  // The signature length, 64, in big-endian order.
  EXPECT_EQ(bytes(cell + 68, cell + 70), (bytes{0, 64}));

  const auto *key = reinterpret_cast<const uint8_t *>(nonce);
  // The circuit nonce is the MAC key, and the message is the first 36 bytes: type, length, key and
  // extension count.
  EXPECT_EQ(bytes(cell + 36, cell + 68), reference_mac(key, 20, cell, 36));
  const std::string prefix = ESTABLISH_INTRO_SIG_PREFIX;
  bytes signed_msg(prefix.begin(), prefix.end());
  // The signed message is the prefix and the first 68 bytes, MAC included. The signature length at
  // offsets 68 and 69 is left out.
  signed_msg.insert(signed_msg.end(), cell, cell + 68);
  // libsodium returns 0 for a valid signature.
  EXPECT_EQ(crypto_sign_verify_detached(cell + 70, signed_msg.data(), signed_msg.size(),
                                        ip.auth_key_kp.pubkey.pubkey),
            0);

  // The MAC covers the key and the extensions, not the signature, which
  // covers the MAC.
  const bytes mac(cell + 36, cell + 68);
  bytes other_key(cell, cell + len), with_extension(cell, cell + len), other_sig(cell, cell + len);
  // Offset 10 lies in the key (3 to 34), 35 is the extension count, and 100 lies in the signature
  // (70 to 133).
  other_key[10] ^= 1;
  with_extension[35] = 1;
  other_sig[100] ^= 1;
  EXPECT_NE(reference_mac(key, 20, other_key.data(), 36), mac);
  EXPECT_NE(reference_mac(key, 20, with_extension.data(), 36), mac);
  EXPECT_EQ(reference_mac(key, 20, other_sig.data(), 36), mac);
  // Offset 40 of the cell is inside the MAC, so changing it must break the signature.
  signed_msg[prefix.size() + 40] ^= 1;
  EXPECT_NE(crypto_sign_verify_detached(cell + 70, signed_msg.data(), signed_msg.size(),
                                        ip.auth_key_kp.pubkey.pubkey),
            0);
  // Another circuit's nonce, another MAC.
  uint8_t again[RELAY_PAYLOAD_SIZE];
  nonce[0] ^= 1;
  ASSERT_EQ(hs_cell_build_establish_intro(nonce, &ip, again), len);
  EXPECT_NE(bytes(again + 36, again + 68), mac);
}

TEST_F(IntroCellTest, ClientIntroduce1ReadsAsIntroduce2WithEveryLinkSpecifier)
{
  const bytes body = introduce1(5);
  std::vector<bytes> lspecs;
  // The capture is created before the parse so that the message is logged within its lifetime.
  LogCapture logs(LOG_INFO);
  ASSERT_EQ(introduce2(body, &lspecs), 0);
  EXPECT_TRUE(logs.contains("Valid INTRODUCE2 cell. Launching rendezvous circuit."));
  smartlist_t *sent = rendezvous_lspecs(5);
  // An assertion rather than an expectation, because the loop below indexes `lspecs` by the length
  // of the sent list.
  ASSERT_EQ(lspecs.size(), size_t(smartlist_len(sent)));
  for (int i = 0; i < smartlist_len(sent); ++i)
    EXPECT_EQ(lspecs[i], encoded(static_cast<link_specifier_t *>(smartlist_get(sent, i)))) << i;
  SMARTLIST_FOREACH(sent, link_specifier_t *, ls, link_specifier_free(ls));
  smartlist_free(sent);
  // The unknown type came through with its bytes.
  EXPECT_EQ(lspecs[3], (bytes{0x77, 5, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST_F(IntroCellTest, OuterFieldsAndPlaintextArePaddedTo246Bytes)
{
  // Outer fields (56) and the plaintext (57 + link specifiers) fill F bytes.
  struct {
    size_t extra;  // of the unknown specifier, which makes F = 179 + extra
    // 246 - F, or 0 once F reaches 246: an `extra` of 21 gives F = 200 and 46 bytes, 67 gives
    // exactly 246, and 68 gives 247.
    size_t pad;
  } cases[] = {{21, 46}, {67, 0}, {68, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.extra);
    const bytes body = introduce1(c.extra);
    const size_t filled = 179 + c.extra;
    // The 64 bytes are the client key and the MAC, which do not count towards the 246.
    EXPECT_EQ(body.size(), filled + c.pad + 64);
    const bytes plain = plaintext_of(body);
    qdl_cell_introduce_encrypted_t *enc = nullptr;
    // The record must consume the whole plaintext, so whatever follows the link specifiers is
    // accounted for as padding.
    ASSERT_EQ(qdl_cell_introduce_encrypted_parse(&enc, plain.data(), plain.size()),
              ssize_t(plain.size()));
    EXPECT_EQ(qdl_cell_introduce_encrypted_getlen_pad(enc), c.pad);
    for (size_t i = 0; i < c.pad; ++i)
      EXPECT_EQ(qdl_cell_introduce_encrypted_get_pad(enc, i), 0);
    qdl_cell_introduce_encrypted_free(enc);
  }
  // 246 + 64: any body whose fields fit within 246 bytes comes out at this one size.
  EXPECT_EQ(introduce1(21).size(), 310u);
}

TEST_F(IntroCellTest, Introduce2IsRefusedAtEachCheckInTurn)
{
  const bytes good = introduce1(5);
  // One byte less than the client key (32) and MAC (32) that a section must hold. The empty
  // plaintext case below has exactly 64 and gets past this check.
  bytes short_section(good.begin(), good.begin() + 56 + 63);
  bytes flipped_key = good;
  // Offset 30 is inside the key (23 to 54). The body still parses, and the change shows only at
  // the MAC.
  flipped_key[30] ^= 0x10;
  struct {
    const char *what;
    bytes body;
    // Part of the log message that identifies the check. Every case returns -1, so the log alone
    // tells which one refused it.
    const char *expect;
  } cases[] = {
      {"unparseable", bytes(good.begin(), good.begin() + 30),
       "Unable to parse INTRODUCE2 cell on circuit 0 for service"},
      {"a 63-byte section", short_section, "Invalid INTRODUCE2 encrypted section length"},
      {"a flipped AUTH_KEY bit", flipped_key, "Invalid MAC validation for INTRODUCE2 cell"},
      // The record refuses any type but ntor.
      {"an onion key of type 2", seal(plaintext(2, onion_key())),
       "Unable to parse the decrypted ENCRYPTED section of the INTRODUCE2 cell"},
      {"a 31-byte onion key", seal(plaintext(1, bytes(31, 7))),
       "INTRODUCE2 onion key length is invalid. Got 31 but expected 32"},
      {"an empty plaintext", seal({}), "Unable to parse the decrypted ENCRYPTED section"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs(LOG_INFO);
    EXPECT_EQ(introduce2(c.body), -1);
    EXPECT_TRUE(logs.contains(c.expect));
    EXPECT_FALSE(logs.contains("Valid INTRODUCE2"));
  }
  // Only the sections whose MAC verified are remembered: the last three.
  EXPECT_EQ(digest256map_size(replay_cache_->digests_seen), 3);

  // A good section seen 42 seconds ago is a replay.
  const bytes section(good.begin() + 56, good.end());
  const time_t now = time(nullptr);
  // 0 means the section was not yet known. `good` itself has not been read so far in this test;
  // only altered copies have.
  ASSERT_EQ(replaycache_add_and_test_internal(now - 42, replay_cache_, section.data(),
                                              section.size(), nullptr),
            0);
  LogCapture logs(LOG_INFO);
  EXPECT_EQ(introduce2(good), -1);
  const bool seen_42 = logs.contains("was seen 42 seconds ago. Dropping cell.");
  const bool seen_43 = logs.contains("was seen 43 seconds ago. Dropping cell.");  // a second ticked
  EXPECT_TRUE(seen_42 || seen_43);
  EXPECT_TRUE(logs.contains("Possible replay detected! An INTRODUCE2 cell with thesame ENCRYPTED"));
}

TEST_F(IntroCellTest, ForgedSectionsFailAtTheMacAndAreNotRemembered)
{
  bytes forged = introduce1(5);
  // 40 from the end is 8 bytes before the MAC. In this 310-byte body that is offset 270, inside
  // the encrypted padding, so the padding is authenticated too.
  forged[forged.size() - 40] ^= 1;  // a ciphertext byte
  // The second pass must fail in the same way as the first. If a forged section were remembered,
  // it would be reported as a replay instead.
  for (int i = 0; i < 2; ++i) {
    LogCapture logs(LOG_INFO);
    EXPECT_EQ(introduce2(forged), -1);
    EXPECT_TRUE(logs.contains("Invalid MAC validation for INTRODUCE2 cell"));
    EXPECT_FALSE(logs.contains("Possible replay detected!"));
  }
  EXPECT_EQ(digest256map_size(replay_cache_->digests_seen), 0);
  // The genuine cell is read once, then refused as a replay; its warning
  // is not repeated for every copy a peer sends (in a window of its own
  // here).
  update_approx_time(time(nullptr) + 3600);
  const bytes good = introduce1(5);
  EXPECT_EQ(introduce2(good), 0);
  LogCapture logs(LOG_INFO);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(introduce2(good), -1);
  // Five refusals, one warning: the limit applies to the log line, not to the refusal.
  EXPECT_EQ(logs.count("Possible replay detected!"), 1);
}

// Acknowledgement bodies map to a status by length first: empty is 0 and a single byte is 1,
// whatever its value. Longer bodies hold a two-byte status and an extension count, so {0, 2} is
// refused for its missing count and {0, 7, 0} for its status.
TEST(SmallCells, AcknowledgementsAndRendezvous2)
{
  struct {
    bytes body;
    int status;
  } acks[] = {
      {{}, 0}, {{9}, 1}, {{0, 2, 0}, 2}, {{0, 3, 0}, 3}, {{0, 7, 0}, -1}, {{0, 2}, -1},
  };
  for (const auto &a : acks) {
    SCOPED_TRACE(a.body.size());
    EXPECT_EQ(hs_cell_parse_introduce_ack(a.body.data(), a.body.size()), a.status);
  }
  uint8_t built[RELAY_PAYLOAD_SIZE];
  ASSERT_EQ(hs_cell_build_introduce_ack(1, built), 3);
  // Status 1 in two big-endian bytes, then no extensions.
  EXPECT_EQ(bytes(built, built + 3), (bytes{0, 1, 0}));
  ASSERT_EQ(hs_cell_build_intro_established(built), 1);
  EXPECT_EQ(built[0], 0);
  EXPECT_GE(hs_cell_parse_intro_established(built, 1), 0);
  // The extension count is required, so an empty body is refused.
  EXPECT_LT(hs_cell_parse_intro_established(built, 0), 0);

  // RENDEZVOUS1 carries the cookie and the handshake; the client's
  // RENDEZVOUS2 is every byte after the cookie, padding included.
  const bytes cookie(20, 0xC0);
  bytes info(64);
  // Each byte has its own value, so a shifted or truncated copy would show in the comparisons.
  for (size_t i = 0; i < info.size(); ++i)
    info[i] = uint8_t(i);
  ASSERT_EQ(hs_cell_build_rendezvous1(cookie.data(), 20, info.data(), 64, built), 84);
  EXPECT_EQ(bytes(built, built + 20), cookie);
  EXPECT_EQ(bytes(built + 20, built + 84), info);
  bytes padded = info;
  // 84 filler bytes follow the 64 of the handshake; the parser must accept the longer body and
  // return only its first 64 bytes.
  padded.resize(148, 0x55);
  uint8_t out[64];
  ASSERT_EQ(hs_cell_parse_rendezvous2(padded.data(), padded.size(), out, sizeof(out)), 0);
  EXPECT_EQ(bytes(out, out + 64), info);
  // One byte fewer than the output needs is refused.
  EXPECT_EQ(hs_cell_parse_rendezvous2(padded.data(), 63, out, sizeof(out)), -1);
  ASSERT_EQ(hs_cell_build_establish_rendezvous(cookie.data(), built), 20);
  EXPECT_EQ(bytes(built, built + 20), cookie);
}

}  // namespace
