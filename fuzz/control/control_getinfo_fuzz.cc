// GETINFO questions asked of the table over a daemon holding a circuit, a
// stream with its request, a link and an address mapping: every answer is
// a text or nothing, a failure names at most a static message, and no
// question stops the process.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "core/or/or_connection_st.h"
#include "core/or/socks_request.h"
#include "feature/client/addressmap.h"
#include "feature/control/control.h"
#include "feature/control/control_getinfo.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/thread/threads.h"
#include "../private_dir.h"
#include "control_fuzz.h"

namespace {

control_connection_t *controller = nullptr;

void start(void)
{
  control_fuzz_start_loop();
  // The files a question may read live in a directory of the target's own.
  or_options_t *options = get_options_mutable();
  const std::string dir = fuzz_private_dir("control_getinfo");
  for (char **root : {&options->DataDirectory, &options->CacheDirectory, &options->KeyDirectory}) {
    zub_free(*root);
    *root = zub_strdup(dir.c_str());
  }
  addressmap_init();
  addressmap_register("mapped.test", zub_strdup("10.1.2.3"), 1, ADDRMAPSRC_CONTROLLER, 0, 0);
  control_initialize_event_queue();
  controller = control_connection_new(AF_UNIX);

  origin_circuit_t *circ = origin_circuit_new();
  circ->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
  entry_connection_t *stream = entry_connection_new(CONN_TYPE_AP, AF_INET);
  strcpy(stream->socks_request->address, "www.example.test");
  stream->socks_request->port = 80;
  stream->edge_.base_.state = AP_CONN_STATE_OPEN;
  stream->edge_.on_circuit = &circ->base_;
  smartlist_add(get_connection_array(), ENTRY_TO_CONN(stream));
  or_connection_t *link = or_connection_new(CONN_TYPE_OR, AF_INET);
  link->base_.address = zub_strdup("127.0.0.1");
  smartlist_add(get_connection_array(), &link->base_);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool started = (start(), true);
  (void)started;
  if (size > 4096)
    return 0;
  const std::string question(reinterpret_cast<const char *>(data), size);
  char *answer = nullptr;
  const char *errmsg = nullptr;
  const int r = handle_getinfo_helper(controller, question.c_str(), &answer, &errmsg);
  if (r > 0 || (errmsg && strlen(errmsg) > 1024)) {
    fprintf(stderr, "control_getinfo: result %d for %s\n", r, question.c_str());
    abort();
  }
  if (answer)
    (void)strlen(answer);
  zub_free(answer);
  return 0;
}
