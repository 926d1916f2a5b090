// The onion-service descriptor parsers, one per target as HS_DESC_FUZZ_KIND
// chooses: the outer layer; the decrypted middle and inner layers' texts
// and one introduction-point block, checked against a descriptor signed by
// the fixed service key; and the whole client decode under the fixed
// subcredential and client key the seeds were made with. No input stops
// the process, and what decodes keeps the limits the decoder enforces.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_descriptor_internal.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/wallclock/wallclock.h"
#include "support/hs_desc_builder.h"

#define KIND_OUTER 1
#define KIND_SUPERENCRYPTED 2
#define KIND_ENCRYPTED 3
#define KIND_INTRO_POINT 4
#define KIND_CLIENT 5

namespace {

void check(bool ok)
{
  if (!ok)
    abort();
}

struct fixture_t {
  hsdesc::ServiceKeys keys;
  hsdesc::ClientKeys client;
  hs_descriptor_t desc;  // the outer layer the certificates are checked against
};

const fixture_t &fixture()
{
  static const fixture_t f = [] {
    log_global_min_severity_ = LOG_ERR;
    check(crypto_global_init(0, nullptr, nullptr) == 0);
    // Certificates are checked at the time the seeds were made.
    update_approx_time(hsdesc::kFuzzNow);
    fixture_t x{};
    x.keys = hsdesc::ServiceKeys::from_seed(hsdesc::kFuzzServiceSeed, hsdesc::kFuzzPeriod);
    x.client = hsdesc::ClientKeys::from_seed(hsdesc::kFuzzClientSeed);
    x.desc.plaintext_data.version = 3;
    x.desc.plaintext_data.signing_pubkey = x.keys.signing.pubkey;
    x.desc.plaintext_data.blinded_pubkey = x.keys.blinded.pubkey;
    memcpy(x.desc.subcredential, x.keys.subcredential, sizeof(x.desc.subcredential));
    return x;
  }();
  return f;
}

[[maybe_unused]] void check_intro_point(const hs_desc_intro_point_t *ip)
{
  check(ip->cross_certified && ip->auth_key_cert && ip->enc_key_cert);
  check(!ip->legacy.key || ip->legacy.cert.encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  [[maybe_unused]] const fixture_t &f = fixture();
  const std::string text(reinterpret_cast<const char *>(data), size);
#if HS_DESC_FUZZ_KIND == KIND_OUTER
  hs_desc_plaintext_data_t pt;
  if (hs_desc_decode_plaintext(text.c_str(), &pt) == 0) {
    check(pt.version == 3 && pt.lifetime_sec <= HS_DESC_MAX_LIFETIME);
    check(pt.signing_key_cert && pt.superencrypted_blob_size > HS_DESC_ENCRYPTED_MIN_LEN);
    hs_desc_plaintext_data_free_contents(&pt);
  }
#elif HS_DESC_FUZZ_KIND == KIND_SUPERENCRYPTED
  hs_desc_superencrypted_data_t sup;
  if (decode_superencrypted_plaintext(text.c_str(), text.size(), &sup) == 0) {
    check(smartlist_len(sup.clients) > 0 && sup.encrypted_blob_size > HS_DESC_ENCRYPTED_MIN_LEN);
    hs_desc_superencrypted_data_free_contents(&sup);
  }
#elif HS_DESC_FUZZ_KIND == KIND_ENCRYPTED
  hs_desc_encrypted_data_t enc;
  if (decode_encrypted_plaintext(&f.desc, text.c_str(), text.size(), &enc) == 0) {
    check(enc.create2_ntor && smartlist_len(enc.intro_points) <= HS_CONFIG_V3_MAX_INTRO_POINTS);
    SMARTLIST_FOREACH(enc.intro_points, const hs_desc_intro_point_t *, ip, check_intro_point(ip));
    hs_desc_encrypted_data_free_contents(&enc);
  }
#elif HS_DESC_FUZZ_KIND == KIND_INTRO_POINT
  hs_desc_intro_point_t *ip = decode_introduction_point(&f.desc, text.c_str());
  if (ip) {
    check_intro_point(ip);
    check(smartlist_len(ip->link_specifiers) <= 255);
    hs_desc_intro_point_free(ip);
  }
#elif HS_DESC_FUZZ_KIND == KIND_CLIENT
  hs_descriptor_t *desc = nullptr;
  if (hs_desc_decode_descriptor(text.c_str(), f.keys.subcredential, &f.client.kp.seckey, &desc) ==
      0) {
    check(desc && desc->encrypted_data.create2_ntor);
    hs_descriptor_free(desc);
  } else {
    check(!desc);
  }
#else
#error "HS_DESC_FUZZ_KIND names no target"
#endif
  return 0;
}
