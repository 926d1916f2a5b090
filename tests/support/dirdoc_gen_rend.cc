// Previous-generation onion-service descriptors, written and signed with
// the crypto library alone.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/dirdoc_gen.h"

namespace dirgen {

std::string base32(const std::string &bytes)
{
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  const size_t bits = bytes.size() * 8;
  for (size_t i = 0; i < bits; i += 5) {
    unsigned v = 0;
    for (size_t b = i; b < i + 5; ++b) {
      v <<= 1;
      if (b < bits)
        v |= (uint8_t(bytes[b / 8]) >> (7 - b % 8)) & 1;
    }
    out += alphabet[v];
  }
  return out;
}

std::string aes128_ctr(const std::string &key, const std::string &iv, const std::string &data)
{
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  std::string out(data.size() + 16, '\0');
  int len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr,
                         reinterpret_cast<const unsigned char *>(key.data()),
                         reinterpret_cast<const unsigned char *>(iv.data())) != 1 ||
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                        reinterpret_cast<const unsigned char *>(data.data()),
                        int(data.size())) != 1) {
    fprintf(stderr, "aes128_ctr failed\n");
    abort();
  }
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(len));
  return out;
}

std::string rend_permanent_id(EVP_PKEY *key)
{
  return key_digest(key).substr(0, 10);
}

std::string rend_service_id(EVP_PKEY *key)
{
  return base32(rend_permanent_id(key));
}

uint32_t rend_time_period(time_t now, uint8_t first_byte, uint8_t offset)
{
  return uint32_t((uint64_t(now) + uint64_t(first_byte) * 86400 / 256) / 86400) + offset;
}

std::string rend_secret_id_part(uint32_t period, const std::string &cookie, uint8_t replica)
{
  std::string in;
  for (int shift = 24; shift >= 0; shift -= 8)
    in += char(uint8_t(period >> shift));
  in += cookie;
  in += char(replica);
  return sha1(in);
}

std::string rend_desc_id(const std::string &permanent_id, const std::string &secret_id_part)
{
  return sha1(permanent_id + secret_id_part);
}

std::string rend_intro_section(const std::vector<RendIntro> &intros)
{
  std::string out;
  for (const RendIntro &ip : intros)
    out += "introduction-point " + base32(ip.identity) + "\nip-address " + ip.address +
           "\nonion-port " + std::to_string(ip.port) + "\nonion-key\n" +
           public_pem(ip.onion_key) + "service-key\n" + public_pem(ip.service_key);
  return out + "\n";
}

std::string rend_basic_section(const std::string &plain, const std::vector<std::string> &cookies,
                               const std::string &iv, const std::string &session_key,
                               const std::vector<std::string> &fill)
{
  const size_t blocks = (cookies.size() + 15) / 16;
  std::vector<std::string> entries;
  const std::string zero_iv(16, '\0');
  for (const std::string &c : cookies)
    entries.push_back(sha1(c + iv).substr(0, 4) + aes128_ctr(c, zero_iv, session_key));
  size_t f = 0;
  while (entries.size() < blocks * 16)
    entries.push_back(f < fill.size() ? fill[f++] : std::string(20, char(0xee - f++)));
  std::sort(entries.begin(), entries.end());
  std::string out(1, '\x01');
  out += char(uint8_t(blocks));
  for (const std::string &e : entries)
    out += e;
  return out + iv + aes128_ctr(session_key, iv, plain);
}

std::string rend_stealth_section(const std::string &plain, const std::string &cookie,
                                 const std::string &iv)
{
  return std::string(1, '\x02') + iv + aes128_ctr(cookie, iv, plain);
}

std::string rend_descriptor(const RendDescLayout &l)
{
  const std::string permanent_id = rend_permanent_id(l.key);
  const uint32_t period = rend_time_period(l.now, uint8_t(permanent_id[0]), l.period);
  const std::string secret = rend_secret_id_part(period, l.id_cookie, l.replica);
  std::string desc_id = base32(rend_desc_id(permanent_id, secret));
  if (l.fault == RendFault::IdMismatch)
    desc_id = base32(rend_desc_id(permanent_id, rend_secret_id_part(period, l.id_cookie,
                                                                    uint8_t(l.replica ^ 1))));
  if (l.fault == RendFault::BadIdChars)
    desc_id[3] = 'Q';
  std::string protocols = l.protocols;
  std::string text = (l.fault == RendFault::BadStart ? "rendezvous-service-descriptors "
                                                     : "rendezvous-service-descriptor ") +
                     desc_id + "\nversion " + (l.fault == RendFault::Version3 ? "3" : "2") +
                     "\npermanent-key\n" + public_pem(l.key) + "secret-id-part " +
                     base32(secret) + "\npublication-time " + iso_time(l.published) +
                     "\nprotocol-versions ";
  std::string rest = "\n";
  if (!l.section.empty())
    rest += "introduction-points\n" +
            armor(l.fault == RendFault::WrongObjectType ? "SIGNATURE" : "MESSAGE", l.section);
  rest += "signature\n";
  if (l.total_size) {
    // Empty elements of the protocol list are dropped by readers: a
    // padding of commas changes the size and nothing else.
    const size_t sig_block = armor("SIGNATURE", std::string(128, '\0')).size();
    const size_t fixed = text.size() + protocols.size() + rest.size() + sig_block;
    if (l.total_size < fixed) {
      fprintf(stderr, "rend_descriptor: %zu bytes cannot hold it\n", l.total_size);
      abort();
    }
    protocols += std::string(l.total_size - fixed, ',');
  }
  text += protocols + rest;
  std::string sig = rsa_sign_raw(l.key, sha1(text));
  if (l.fault == RendFault::BadSignature)
    text[text.find("publication-time ") + 20] ^= 1;
  return text + armor("SIGNATURE", sig);
}

}  // namespace dirgen
