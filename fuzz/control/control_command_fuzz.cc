// Controller input as it arrives on a control connection: the first byte
// says whether the connection starts authenticated and how the rest is cut
// into reads; the reader then assembles and runs whatever commands there
// are. The configuration engine's changing calls answer as refusals, so
// that no input applies options. Every answer must leave the command
// buffer within its limit and end with a line end (unless one of the two
// probes' fixed answers ends it). The same bytes also go through the argument parsers:
// quoted strings, dot-decoding, and dot-encoding read back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/listener.h"
#include "core/mainloop/mainloop.h"
#include "feature/client/addressmap.h"
#include "feature/control/control.h"
#include "feature/control/control_proto.h"
#include "lib/buf/buffers.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/thread/threads.h"
#include "control_fuzz.h"

namespace {

#define check(expr) control_fuzz_check_at((expr), "control_command", #expr)

setopt_err_t refuse_assign(config_line_t *, unsigned, char **msg)
{
  *msg = zub_strdup("refused here");
  return SETOPT_ERR_PARSE;
}

setopt_err_t refuse_load(const char *, const char *, int, const char *, char **msg)
{
  *msg = zub_strdup("refused here");
  return SETOPT_ERR_PARSE;
}

void start(void)
{
  control_fuzz_start_loop();
  addressmap_init();
  // The virtual ranges applying the options would set.
  const or_options_t *options = get_options();
  parse_virtual_addr_network(options->VirtualAddrNetworkIPv4, AF_INET, 0, nullptr);
  parse_virtual_addr_network(options->VirtualAddrNetworkIPv6, AF_INET6, 0, nullptr);
  control_initialize_event_queue();
  control_hooks_t *h = control_hooks();
  h->options_trial_assign = refuse_assign;
  h->options_init_from_string = refuse_load;
  h->options_save_current = [] { return -1; };
}

void run_reader(const uint8_t *data, size_t size, unsigned flags)
{
  int fds[2];
  check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  set_socket_nonblocking(fds[0]);
  control_connection_t *conn = control_connection_new(AF_UNIX);
  conn->base_.s = fds[0];
  zub_take_socket_ownership(fds[0]);
  conn->base_.address = zub_strdup("fuzz");
  conn->base_.port = 1;
  connection_add(&conn->base_);
  check(connection_init_accepted_conn(&conn->base_, nullptr) == 0);
  if (flags & 1)
    conn->base_.state = CONTROL_CONN_STATE_OPEN;

  std::string out;
  uint32_t seed = flags >> 1;
  size_t pos = 0;
  while (pos < size && !conn->base_.marked_for_close) {
    size_t chunk = size - pos;
    if (seed) {
      seed = seed * 1103515245u + 12345u;
      chunk = 1 + (seed >> 16) % 97;
      if (chunk > size - pos)
        chunk = size - pos;
    }
    buf_add(conn->base_.inbuf, data + pos, chunk);
    pos += chunk;
    const int r = connection_control_process_inbuf(conn);
    check(r == 0 || r == -1);
    check(conn->incoming_cmd_cur_len <= conn->incoming_cmd_len);
    check(conn->incoming_cmd_len <= 1048576);
    const size_t n = buf_datalen(conn->base_.outbuf);
    std::string got(n, '\0');
    buf_get_bytes(conn->base_.outbuf, got.data(), n);
    conn->base_.outbuf_flushlen = 0;
    out += got;
    if (r < 0)
      break;
  }
  // A probe's answer, which may follow earlier replies, ends the output.
  const std::string v0_end = std::string("upgrade your controller.\0\0", 26);
  const bool probe = out.find("HTTP/1.0 501 ") != std::string::npos ||
                     (out.size() >= v0_end.size() &&
                      out.compare(out.size() - v0_end.size(), v0_end.size(), v0_end) == 0);
  check(out.empty() || probe || out.compare(out.size() - 2, 2, "\r\n") == 0);
  // Closed the daemon's way: marked, then released after the "loop turn".
  if (!conn->base_.marked_for_close)
    connection_mark_for_close(&conn->base_);
  close_closeable_connections();
  check(smartlist_len(get_connection_array()) == 0);
  close(fds[1]);
}

void run_parsers(const uint8_t *data, size_t size)
{
  const char *text = reinterpret_cast<const char *>(data);
  char *out = nullptr;
  size_t out_len = 0;
  if (const char *end = decode_escaped_string(text, size, &out, &out_len)) {
    check(end > text && end <= text + size && end[-1] == '"');
    check(out_len <= size - 2 && out[out_len] == '\0');
    zub_free(out);
  }
  const size_t decoded_len = read_escaped_data(text, size, &out);
  check(decoded_len <= size && out[decoded_len] == '\0');
  zub_free(out);

  // Encoding then decoding gives back the data, each line ended by a line
  // feed, for data without carriage returns that does not open with a line
  // feed (which gets none).
  const size_t encoded_len = write_escaped_data(text, size, &out);
  check(encoded_len >= 5 && !memcmp(out + encoded_len - 5, "\r\n.\r\n", 5));
  if (!memchr(text, '\r', size) && (size == 0 || text[0] != '\n')) {
    char *back = nullptr;
    const size_t back_len = read_escaped_data(out, encoded_len - 3, &back);
    std::string want(text, size);
    if (want.empty() || want.back() != '\n')
      want += '\n';
    check(std::string(back, back_len) == want);
    zub_free(back);
  }
  zub_free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool started = (start(), true);
  (void)started;
  if (size == 0 || size > 65536)
    return 0;
  run_reader(data + 1, size - 1, data[0]);
  run_parsers(data + 1, size - 1);
  return 0;
}
