// An HTTP CONNECT request read and answered, beside the plain HTTP reader
// over the same bytes: what the request line, the target split and the
// isolation headers cost on top of cutting the message out of the buffer.
#include <benchmark/benchmark.h>

#include <string>

#include "core/or/connection_ap_front.h"
#include "core/proto/proto_http.h"
#include "lib/buf/buffers.h"
#include "lib/malloc/malloc.h"
#include "support/bench_ratio.h"

namespace {

const std::string REQUEST =
    "CONNECT www.example.test:443 HTTP/1.1\r\nHost: www.example.test:443\r\n"
    "User-Agent: bench/1.0\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"
    "X-Zub-Stream-Isolation: tab-17\r\n\r\n";
const char OK[] = "HTTP/1.0 200 OK\r\n\r\n";

void BM_http_connect(benchmark::State &state)
{
  buf_t *in = buf_new();
  buf_t *out = buf_new();
  for (auto _ : state) {
    buf_add(in, REQUEST.data(), REQUEST.size());
    http_connect_request_t req;
    const char *reply = nullptr;
    const int r = fetch_http_connect_request(in, &req, &reply);
    benchmark::DoNotOptimize(r);
    buf_add(out, OK, sizeof(OK) - 1);
    http_connect_request_clear(&req);
    buf_drain(out, buf_datalen(out));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(REQUEST.size()));
  buf_free(in);
  buf_free(out);
}

void BM_fetch_http(benchmark::State &state)
{
  buf_t *in = buf_new();
  for (auto _ : state) {
    buf_add(in, REQUEST.data(), REQUEST.size());
    char *headers = nullptr;
    fetch_from_buf_http(in, &headers, 8192, nullptr, nullptr, 1024, 0);
    benchmark::DoNotOptimize(headers);
    zub_free(headers);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(REQUEST.size()));
  buf_free(in);
}

}  // namespace

int main(int argc, char **argv)
{
  benchmark::RegisterBenchmark("http_connect/read_and_answer", BM_http_connect);
  benchmark::RegisterBenchmark("http_connect/fetch_from_buf_http", BM_fetch_http);
  return zub_bench::run_with_ratios(
      argc, argv, {{"http_connect/read_and_answer", "http_connect/fetch_from_buf_http"}});
}
