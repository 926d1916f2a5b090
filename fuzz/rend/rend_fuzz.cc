// The previous generation's parsers of outside input, one per target
// (REND_FUZZ_KIND): 1 a descriptor as a directory reads an upload, 2 an
// introduction-point section opened with the fixed cookie
// "fuzz-cookie-0123", 3 a plaintext section, 4 a service's client keys
// file, 5 a client-authorization cookie text, 6 HidServAuth lines, 7 the
// opened part of an INTRODUCE2 cell, by its version.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/extend_info.h"
#include "feature/rend/rendclient.h"
#include "lib/encoding/confline.h"
#include "feature/rend/rendcommon.h"
#include "feature/rend/rendparse.h"
#include "feature/rend/rendservice_intro.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"


namespace {

[[maybe_unused]] const char kCookie[] = "fuzz-cookie-0123";

[[maybe_unused]] void free_client(void *v)
{
  rend_authorized_client_free_(static_cast<rend_authorized_client_t *>(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool started = [] {
    log_global_min_severity_ = LOG_ERR;
    return crypto_global_init(0, nullptr, nullptr) == 0;
  }();
  if (!started)
    abort();
  const std::string in(reinterpret_cast<const char *>(data), size);
#if REND_FUZZ_KIND == 1
  if (in.find('\0') != std::string::npos)
    return 0;
  rend_service_descriptor_t *parsed = nullptr;
  char desc_id[20];
  char *ipos = nullptr;
  size_t ipos_size = 0, encoded_size = 0;
  const char *next = nullptr;
  if (rend_parse_v2_service_descriptor(&parsed, desc_id, &ipos, &ipos_size, &encoded_size, &next,
                                       in.c_str(), 1) == 0) {
    // What was read lies within the input, and within the size limit.
    if (!parsed || encoded_size > REND_DESC_MAX_SIZE || next != in.c_str() + encoded_size ||
        parsed->version != 2)
      abort();
  } else if (parsed || ipos) {
    abort();
  }
  rend_service_descriptor_free(parsed);
  zub_free(ipos);
#elif REND_FUZZ_KIND == 2
  char *plain = nullptr;
  size_t plain_size = 0;
  if (rend_decrypt_introduction_points(&plain, &plain_size, kCookie, in.data(), in.size()) == 0) {
    if (!plain || plain_size >= size)
      abort();
    // A basic section opens only to what looks like introduction points.
    if (size > 0 && data[0] == 1 && strncmp(plain, "introduction-point ", 19) != 0)
      abort();
    zub_free(plain);
  }
#elif REND_FUZZ_KIND == 3
  auto *desc = zub_new_zero<rend_service_descriptor_t>();
  const int n = rend_parse_introduction_points(desc, in.data(), in.size());
  if (n >= 0 && n != smartlist_len(desc->intro_nodes))
    abort();
  if (n > 0)
    SMARTLIST_FOREACH(desc->intro_nodes, rend_intro_point_t *, ip,
                      if (!ip->extend_info || !ip->intro_key || !ip->extend_info->port) abort());
  rend_service_descriptor_free(desc);
#elif REND_FUZZ_KIND == 4
  if (in.find('\0') != std::string::npos)
    return 0;
  strmap_t *map = strmap_new();
  const int n = rend_parse_client_keys(map, in.c_str());
  if (n >= 0 && n != strmap_size(map))
    abort();
  strmap_free(map, free_client);
#elif REND_FUZZ_KIND == 5
  if (in.find('\0') != std::string::npos)
    return 0;
  uint8_t cookie[REND_DESC_COOKIE_LEN];
  rend_auth_type_t type = REND_NO_AUTH;
  char *err = nullptr;
  if (rend_auth_decode_cookie(in.c_str(), cookie, &type, &err) == 0) {
    // A cookie read with its type writes back to a text that reads the same.
    char *text = rend_auth_encode_cookie(cookie, type);
    uint8_t again[REND_DESC_COOKIE_LEN];
    rend_auth_type_t type_again = REND_NO_AUTH;
    if (rend_auth_decode_cookie(text, again, &type_again, nullptr) != 0 ||
        memcmp(cookie, again, sizeof(cookie)) != 0 || type != type_again)
      abort();
    zub_free(text);
  } else {
    // The message never holds the text.
    if (!err || (size >= 4 && strstr(err, in.c_str())))
      abort();
    zub_free(err);
  }
#elif REND_FUZZ_KIND == 6
  if (in.find('\0') != std::string::npos)
    return 0;
  or_options_t *options = get_options_mutable();
  config_line_t **next = &options->HidServAuth;
  size_t start = 0;
  while (start <= in.size()) {
    size_t end = in.find('\n', start);
    if (end == std::string::npos)
      end = in.size();
    *next = zub_new_zero<config_line_t>();
    (*next)->key = zub_strdup("HidServAuth");
    (*next)->value = zub_strdup(in.substr(start, end - start).c_str());
    next = &(*next)->next;
    start = end + 1;
  }
  if (rend_parse_service_authorization(options, 0) == 0) {
    // Every line named a service now in the table.
    for (const config_line_t *l = options->HidServAuth; l; l = l->next) {
      const char *v = l->value;
      while (*v == ' ')
        ++v;
      if (!rend_client_lookup_service_authorization(std::string(v, 16).c_str()))
        abort();
    }
  }
  config_free_lines(options->HidServAuth);
  options->HidServAuth = nullptr;
  rend_service_authorization_free_all();
#elif REND_FUZZ_KIND == 7
  auto *intro = zub_new_zero<rend_intro_cell_t>();
  intro->type = 2;
  intro->plaintext = static_cast<uint8_t *>(zub_memdup(data, size ? size : 1));
  intro->plaintext_len = size;
  char *err = nullptr;
  const int r = rend_service_parse_intro_plaintext(intro, &err);
  // Parsed exactly when it says so; then the version's fields are there.
  if ((r == 0) != bool(intro->parsed) || (r != 0 && !err) || intro->version > 3)
    abort();
  if (r == 0) {
    const bool names_point = intro->version >= 2;
    const extend_info_t *ei = intro->version == 2   ? intro->u.v2.extend_info
                              : intro->version == 3 ? intro->u.v3.extend_info
                                                    : nullptr;
    if (names_point != (ei != nullptr) || (names_point && !ei->onion_key))
      abort();
    if (intro->version == 3 && (intro->u.v3.auth_type == 1 || intro->u.v3.auth_type == 2) &&
        intro->u.v3.auth_len != REND_DESC_COOKIE_LEN)
      abort();
    if (memcmp(intro->dh, data + size - DH1024_KEY_LEN, DH1024_KEY_LEN) != 0)
      abort();
  }
  zub_free(err);
  rend_service_validate_intro_late(intro, &err);
  zub_free(err);
  rend_service_free_intro(intro);
#endif
  return 0;
}
