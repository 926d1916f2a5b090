// Writes the seed corpora of the previous generation's fuzz targets from
// the generator: write_rend_seeds <fuzz/corpus directory>. Run by hand when
// the formats or the fixed cookie change.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/dirdoc_gen.h"

namespace {

// Set once from the command line, before the first put.
std::string root;

// Replaces a seed of the same name, so a rerun refreshes the corpus. Only the target directory is
// created; root must already exist.
void put(const std::string &target, const std::string &name, const std::string &data)
{
  // The result is ignored because later seeds of a target find its directory already made.
  mkdir((root + "/" + target).c_str(), 0755);
  // Binary mode and the explicit size keep zero bytes in the data intact.
  std::ofstream(root + "/" + target + "/" + name, std::ios::binary)
      .write(data.data(), std::streamsize(data.size()));
}

// The labels and port follow i: intro(0) listens on 9001 and intro(2) on 9003.
dirgen::RendIntro intro(int i)
{
  dirgen::RendIntro ip;
  ip.identity = dirgen::key_digest(dirgen::fixed_rsa_key("seed-rend-relay-" + std::to_string(i)));
  ip.port = 9001 + i;
  ip.onion_key = dirgen::fixed_rsa_key("seed-rend-onion-" + std::to_string(i));
  ip.service_key = dirgen::fixed_rsa_key("seed-rend-intro-" + std::to_string(i));
  return ip;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc != 2)
    return 2;
  root = argv[1];
  // Must equal kCookie in rend_fuzz.cc, or the sealed sections below would not open there.
  const std::string cookie = "fuzz-cookie-0123";
  const std::string plain = dirgen::rend_intro_section({intro(0), intro(1)});
  dirgen::RendDescLayout l;
  l.key = dirgen::fixed_rsa_key("seed-rend-service");
  l.section = plain;
  put("rend_desc", "plain", dirgen::rend_descriptor(l));
  // The layout l is reused, so each later descriptor inherits what was set before: the odd
  // protocol list stays in the stealth and id_mismatch seeds too.
  l.section.clear();
  l.protocols = "2,3,99,x";
  put("rend_desc", "no_points", dirgen::rend_descriptor(l));
  l.section = dirgen::rend_stealth_section(plain, cookie, std::string(16, 'v'));
  l.id_cookie = cookie;
  put("rend_desc", "stealth", dirgen::rend_descriptor(l));
  l.fault = dirgen::RendFault::IdMismatch;
  put("rend_desc", "id_mismatch", dirgen::rend_descriptor(l));

  put("rend_section", "basic",
      dirgen::rend_basic_section(plain, {cookie, "other-client-ck!"}, std::string(16, 'i'),
                                 std::string(16, 'k')));
  put("rend_section", "stealth", dirgen::rend_stealth_section(plain, cookie, std::string(16, 'j')));

  put("rend_intro_points", "two", plain);
  dirgen::RendIntro v6 = intro(2);
  v6.address = "::1";
  put("rend_intro_points", "ipv6", dirgen::rend_intro_section({intro(0), v6}));

  put("rend_client_keys", "two",
      "client-name alice\ndescriptor-cookie AAAAAAAAAAAAAAAAAAAAAA\nclient-name bob\n"
      "descriptor-cookie ZnV6ei1jb29raWUtMDEyMw\n");
  put("rend_cookie", "basic", "ZnV6ei1jb29raWUtMDEyMw");
  put("rend_cookie", "stealth", "ZnV6ei1jb29raWUtMDEyMxA=");
  put("rend_cookie", "short", "ZnV6ei1jb29raWUt");
  // No newline at the end: the target splits on newlines and would read one more, empty,
  // HidServAuth line.
  put("rend_hidservauth", "two",
      "abcdefghijklmnop.onion ZnV6ei1jb29raWUtMDEyMw\n"
      "bcdefghijklmnopq.onion ZnV6ei1jb29raWUtMDEyMx my-service");
  put("rend_hidservauth", "duplicate",
      "abcdefghijklmnop.onion ZnV6ei1jb29raWUtMDEyMw\nabcdefghijklmnop.onion ZnV6ei1jb29raWUtMDEyMw");

  // The relay's introduction cells, for the nonce and registered digest
  // the targets fix.
  EVP_PKEY *intro_key = dirgen::fixed_rsa_key("seed-rend-intro-0");
  const std::string der = dirgen::public_der(intro_key);
  // Key length in two bytes, high byte first, then the key and a hash over the circuit nonce of
  // twenty 'n' bytes. A 140-byte key would start with 0 and 140. The braces make a string of two
  // characters, not a repeat count.
  std::string est = std::string{char(der.size() >> 8), char(der.size() & 0xff)} + der +
                    dirgen::sha1(std::string(20, 'n') + "INTRODUCE");
  // The signature covers everything built so far, so it has to come last.
  est += dirgen::rsa_sign_raw(intro_key, dirgen::sha1(est));
  put("rend_mid_establish_intro", "valid", est);
  put("rend_mid_establish_intro", "truncated", est.substr(0, 100));
  std::string wrong_nonce = est;
  // Index 2 + der.size() is the first hash byte; the key before it still parses.
  wrong_nonce[2 + der.size()] ^= 1;
  put("rend_mid_establish_intro", "wrong_hash", wrong_nonce);
  // 20 digest bytes and 226 of filler make 246; the short seed has 245.
  const std::string intro1 = "fuzz-service-digest!" + std::string(226, 'x');
  put("rend_mid_introduce1", "forwarded", intro1);
  put("rend_mid_introduce1", "short", intro1.substr(0, 245));
  put("rend_mid_introduce1", "unknown", "other-service-digest" + std::string(226, 'x'));

  // Opened INTRODUCE2 parts of each version: cookie and g^x close them.
  const std::string tail = std::string(20, 'c') + std::string(128, 'g');
  const std::string onion = dirgen::public_der(dirgen::fixed_rsa_key("seed-rend-onion-0"));
  // The explicit length 6 is needed because the literal holds zero bytes, which would otherwise
  // end it early.
  const std::string point = std::string("\x7f\0\0\x05\x23\x5f", 6) + std::string(20, 'i') +
                            std::string{char(onion.size() >> 8), char(onion.size() & 0xff)} +
                            onion;
  put("rend_intro2_plaintext", "v0", std::string("rpnick") + std::string(14, '\0') + tail);
  put("rend_intro2_plaintext", "v1",
      "\1$" + std::string(40, 'A') + std::string(1, '\0') + tail);
  put("rend_intro2_plaintext", "v2", "\2" + point + tail);
  put("rend_intro2_plaintext", "v3_none", std::string("\3\0\0\0\0\0", 6) + point + tail);
  // Type 1 is followed by the length 0x0010, which matches the 16 characters after it; v3_none has
  // no length field.
  put("rend_intro2_plaintext", "v3_basic",
      std::string("\3\1\0\x10", 4) + "0123456789abcdef" + std::string(4, '\0') + point + tail);
  return 0;
}
