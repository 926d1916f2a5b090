// CREATE_FAST: both ends agree on keys computed here from X | Y with SHA-1
// in counter mode, and any change to KH fails the client.
#include "core/crypto/onion_fast.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// SHA1(K | 00) | SHA1(K | 01) | ..., cut to n bytes.
bytes kdf_tap(bytes k, size_t n)
{
  bytes out;
  // The pushed byte is a slot for the counter; the loop overwrites it, so each digest covers K and
  // one counter byte.
  k.push_back(0);
  // Whole digests are appended until n is covered and the surplus is cut after the loop: n = 92
  // takes five digests, 100 bytes, and drops 8.
  for (uint8_t i = 0; out.size() < n; ++i) {
    k.back() = i;
    uint8_t d[SHA_DIGEST_LENGTH];
    SHA1(k.data(), k.size(), d);
    out.insert(out.end(), d, d + sizeof(d));
  }
  out.resize(n);
  return out;
}

TEST(FastHandshake, BothEndsDeriveKeysFromXAndY)
{
  for (size_t n : {size_t(1), size_t(72), size_t(200)}) {
    fast_handshake_state_t *state = nullptr;
    uint8_t onionskin[CREATE_FAST_LEN], reply[CREATED_FAST_LEN];
    ASSERT_EQ(0, fast_onionskin_create(&state, onionskin));
    EXPECT_EQ(memcmp(onionskin, state->state, DIGEST_LEN), 0);
    bytes server_keys(n), client_keys(n);
    ASSERT_EQ(0, fast_server_handshake(onionskin, reply, server_keys.data(), n));
    const char *msg = "unset";
    ASSERT_EQ(0, fast_client_handshake(state, reply, client_keys.data(), n, &msg));
    EXPECT_STREQ(msg, "unset");

    // X is the 20-byte onionskin and Y the first 20 bytes of the reply; the hash input is X before
    // Y.
    bytes xy(onionskin, onionskin + 20);
    xy.insert(xy.end(), reply, reply + 20);
    // The first 20 bytes of the stream are KH, which the reply carries after Y, so the keys start
    // at offset 20 and n more bytes are needed.
    const bytes expected = kdf_tap(xy, 20 + n);
    EXPECT_EQ(bytes(reply + 20, reply + 40), bytes(expected.begin(), expected.begin() + 20));
    EXPECT_EQ(server_keys, bytes(expected.begin() + 20, expected.end()));
    EXPECT_EQ(client_keys, server_keys);
    fast_handshake_state_free(state);
    EXPECT_EQ(state, nullptr);
  }
}

TEST(FastHandshake, AnyFlippedBitOfTheKeyHashFails)
{
  fast_handshake_state_t *state = nullptr;
  uint8_t onionskin[CREATE_FAST_LEN], reply[CREATED_FAST_LEN], keys[72];
  ASSERT_EQ(0, fast_onionskin_create(&state, onionskin));
  ASSERT_EQ(0, fast_server_handshake(onionskin, reply, keys, sizeof(keys)));
  // Walks bits 160 to 319, which are bytes 20 to 39 of the reply, so Y stays intact. Bit 163, for
  // instance, flips 0x08 in byte 20.
  for (int bit = 20 * 8; bit < 40 * 8; ++bit) {
    uint8_t bad[CREATED_FAST_LEN];
    memcpy(bad, reply, sizeof(bad));
    bad[bit / 8] ^= uint8_t(1 << (bit % 8));
    uint8_t out[72];
    memset(out, 0xAA, sizeof(out));
    const char *msg = nullptr;
    EXPECT_EQ(-1, fast_client_handshake(state, bad, out, sizeof(out), &msg)) << bit;
    EXPECT_STREQ(msg, "Digest DOES NOT MATCH on fast handshake. Bug or attack.");
    EXPECT_EQ(bytes(out, out + 72), bytes(72, 0xAA)) << "keys handed out on failure";
  }
  fast_handshake_state_free(state);
}

} // namespace
