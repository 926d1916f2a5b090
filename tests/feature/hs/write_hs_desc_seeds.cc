// Writes the seed corpora of the descriptor fuzz targets from the encoder,
// under the fixed keys the targets decode with:
// write_hs_desc_seeds <fuzz/corpus directory>.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_descriptor_internal.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/hs_desc_builder.h"

namespace {

// Creates the target's directory when it is missing, so an empty corpus root will do. Binary mode
// keeps the bytes exactly as encoded, and an older file of the same name is replaced.
void put(const std::string &root, const std::string &target, const std::string &name,
         const std::string &text)
{
  std::filesystem::create_directories(root + "/" + target);
  std::ofstream(root + "/" + target + "/" + name, std::ios::binary) << text;
}

// Takes over a heap string from the encoder: copies it up to its NUL, then frees it, so the caller
// must not touch `s` afterwards. Null gives an empty string.
std::string take(char *s)
{
  std::string out = s ? s : "";
  zub_free(s);
  return out;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus root>\n", argv[0]);
    return 1;
  }
  init_logging(1);
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  const std::string root = argv[1];
  const hsdesc::ServiceKeys keys =
      hsdesc::ServiceKeys::from_seed(hsdesc::kFuzzServiceSeed, hsdesc::kFuzzPeriod);
  const hsdesc::ClientKeys client = hsdesc::ClientKeys::from_seed(hsdesc::kFuzzClientSeed);

  struct seed_t {
    const char *name;
    int n_intro_points;
    bool legacy, auth, single_onion;
  } seeds[] = {{"open", 2, false, false, false},
               {"legacy", 3, true, false, false},
               {"auth", 1, false, true, false},
               {"single-onion-empty", 0, false, false, true}};
  for (const seed_t &s : seeds) {
    hsdesc::Options o;
    o.now = hsdesc::kFuzzNow;
    o.n_intro_points = s.n_intro_points;
    o.legacy = s.legacy;
    o.single_onion = s.single_onion;
    o.client = s.auth ? &client : nullptr;
    uint8_t cookie[HS_DESC_DESCRIPTOR_COOKIE_LEN];
    hs_descriptor_t *desc = hsdesc::build(keys, o, cookie);
    // The cookie goes in only for the seed with client authorization; the others encode with null.
    // An empty result ends the run before anything is written for this seed, while files of
    // earlier seeds stay.
    const std::string text = hsdesc::encode(desc, keys, s.auth ? cookie : nullptr);
    if (text.empty())
      return 1;
    put(root, "hs_desc_outer", s.name, text);
    put(root, "hs_desc_client", s.name, text);
    // The inner targets need plaintexts that the finished text holds only encrypted, so the layers
    // are built again from the inside out: inner plaintext, its encrypted base64 form, then the
    // outer plaintext wrapped around that.
    const std::string inner = take(get_inner_encrypted_layer_plaintext(desc));
    put(root, "hs_desc_encrypted", s.name, inner);
    const std::string inner_b64 = take(encrypt_desc_data_and_base64(
        desc, s.auth ? cookie : nullptr, inner.data(), inner.size(), false));
    put(root, "hs_desc_superencrypted", s.name,
        take(get_outer_encrypted_layer_plaintext(desc, inner_b64.c_str())));
    const size_t block = inner.find("introduction-point ");
    // An inner plaintext without an introduction point gets no file for this target.
    if (block != std::string::npos) {
      // The leading newline keeps the search from matching the block it starts at. With a block at
      // 100 and the next newline at 400, the length is 301, so the block keeps its final newline
      // and stops before the next keyword.
      const size_t next = inner.find("\nintroduction-point ", block);
      put(root, "hs_desc_intro_point", s.name,
          inner.substr(block, next == std::string::npos ? std::string::npos : next + 1 - block));
    }
    hs_descriptor_free(desc);
  }
  return 0;
}
