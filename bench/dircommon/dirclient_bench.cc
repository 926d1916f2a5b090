// A deflated consensus response at end of file, as the directory client
// handles it (the head read and parsed, the body decompressed and checked,
// the text handed to the consensus store, which is a recorder here), beside
// zlib's one-call uncompress of the same body into a buffer of the right
// size: the decompression every client must do is the floor. The ratio is
// printed after the table; on a loaded 15-core machine it was about 1.25,
// the rest being the copy of the response out of the input buffer and the
// output growing while the body is inflated.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "feature/dircommon/dirclient.h"
#include "feature/dircommon/dirclient_internal.h"
#include "feature/dircommon/directory.h"
#include "lib/buf/buffers.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/bench_ratio.h"
#include "support/dirdoc_gen.h"

namespace {

constexpr int kRelays = 3000;

// A microdesc consensus of kRelays generated entries.
const std::string &consensus()
{
  static const std::string text = [] {
    dirgen::NsLayout l;
    l.microdesc = true;
    l.entries = dirgen::relays(kRelays);
    return dirgen::networkstatus(l);
  }();
  return text;
}

const std::string &deflated()
{
  static const std::string body = [] {
    const std::string &text = consensus();
    uLongf len = compressBound(uLong(text.size()));
    std::string out(len, '\0');
    if (compress2(reinterpret_cast<Bytef *>(out.data()), &len,
                  reinterpret_cast<const Bytef *>(text.data()), uLong(text.size()), 9) != Z_OK)
      abort();
    out.resize(len);
    return out;
  }();
  return body;
}

const std::string &response()
{
  static const std::string r = "HTTP/1.0 200 OK\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
                               "Content-Encoding: deflate\r\nContent-Length: " +
                               std::to_string(deflated().size()) + "\r\n\r\n" + deflated();
  return r;
}

size_t handed_over = 0;

void BM_handle_deflated_consensus(benchmark::State &state)
{
  dirclient_hooks()->networkstatus_set_current_consensus = [](const char *text, const char *,
                                                              unsigned, const char *) {
    handed_over = strlen(text);
    return 0;
  };
  dirclient_hooks()->directory_info_has_arrived = [](time_t, int, int) {};
  for (auto _ : state) {
    dir_connection_t *conn = dir_connection_new(AF_INET);
    connection_t *base = &conn->base_;
    base->purpose = DIR_PURPOSE_FETCH_CONSENSUS;
    base->state = DIR_CONN_STATE_CLIENT_READING;
    base->address = zub_strdup("127.0.0.5");
    base->port = 9030;
    conn->requested_resource = zub_strdup("microdesc");
    buf_add(base->inbuf, response().data(), response().size());
    if (connection_dir_client_reached_eof(conn) != 0 || handed_over != consensus().size())
      abort();
    connection_free(base);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(consensus().size()));
}

void BM_zlib_uncompress(benchmark::State &state)
{
  std::vector<char> out(consensus().size() + 1);
  for (auto _ : state) {
    uLongf len = uLongf(out.size());
    if (uncompress(reinterpret_cast<Bytef *>(out.data()), &len,
                   reinterpret_cast<const Bytef *>(deflated().data()),
                   uLong(deflated().size())) != Z_OK ||
        len != consensus().size())
      abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(consensus().size()));
}

}  // namespace

BENCHMARK(BM_handle_deflated_consensus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_uncompress)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
  init_logging(1);
  log_global_min_severity_ = LOG_ERR;
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    return 1;
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_handle_deflated_consensus", "BM_zlib_uncompress"}});
}
