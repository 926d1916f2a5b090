// ADD_ONION as a controller sends it: the key argument alone, a ClientAuth
// value alone, then the whole argument text through the command, whose
// every answer is one reply ending with its line end. Services it adds are
// removed again, so that inputs stay independent.
#include <cstdint>
#include <cstring>
#include <string>

#include "feature/control/control_cmd.h"
#include "feature/hs/hs_service.h"
#include "feature/rend/rendcontrol.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "control_fuzz.h"

namespace {

#define check(expr) control_fuzz_check_at((expr), "control_onion", #expr)

control_connection_t *controller = nullptr;

void remove_services(void)
{
  for (const smartlist_t *list :
       {const_cast<const smartlist_t *>(controller->ephemeral_onion_services),
        control_get_detached_onion_services()}) {
    for (int i = 0; list && i < smartlist_len(list); ++i)
      check(hs_service_del_ephemeral(static_cast<const char *>(smartlist_get(list, i))) == 0);
  }
  if (controller->ephemeral_onion_services) {
    SMARTLIST_FOREACH(controller->ephemeral_onion_services, char *, id, zub_free(id));
    smartlist_free(controller->ephemeral_onion_services);
    controller->ephemeral_onion_services = nullptr;
  }
  control_onion_free_all();
  check(hs_service_get_num_services() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool started = (controller = control_fuzz_start(), hs_service_init(), true);
  (void)started;
  if (size > 4096)
    return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (text.find('\0') != std::string::npos)
    return 0;
  // Generating RSA keys is slow and says nothing of the parser.
  if (text.find("NEW:RSA") != std::string::npos || text.find("new:rsa") != std::string::npos)
    return 0;

  const char *alg = nullptr;
  char *blob = nullptr;
  add_onion_secret_key_t key;
  int version = 0;
  const char *err = nullptr;
  const std::string first = text.substr(0, text.find(' '));
  if (add_onion_helper_keyarg(first.c_str(), 0, &alg, &blob, &key, &version, &err) == 0) {
    check(version == 2 || version == 3);
    check((key.v2 != nullptr) == (version == 2) && (key.v3 != nullptr) == (version == 3));
    check((alg == nullptr) == (blob == nullptr));
    crypto_pk_free(key.v2);
    zub_free(key.v3);
    zub_free(blob);
  } else {
    check(err && strlen(err) > 5 && !strcmp(err + strlen(err) - 2, "\r\n"));
  }

  int created = 0;
  char *reply = nullptr;
  rend_authorized_client_t *client = add_onion_helper_clientauth(text.c_str(), &created, &reply);
  check((client == nullptr) == (reply != nullptr));
  rend_authorized_client_free(client);
  zub_free(reply);

  handle_control_add_onion(controller, uint32_t(size), text.c_str());
  const std::string out = control_fuzz_take_output(controller);
  check(out.size() >= 6 && out.compare(out.size() - 2, 2, "\r\n") == 0);
  check(out.find("\r\n") == out.size() - 2 || out.rfind("250 OK\r\n") == out.size() - 8);
  remove_services();
  return 0;
}
