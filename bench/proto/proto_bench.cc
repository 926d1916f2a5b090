// The buffer readers beside the copying they cannot avoid: each message
// arrives in a buffer and leaves it in its own allocation, so the limit is
// a copy in, the search a reader must do, and a copy out of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/or/cell.h"
#include "core/proto/proto_cell.h"
#include "core/proto/proto_http.h"
#include "lib/buf/buffers.h"
#include "lib/malloc/malloc.h"
#include "support/bench_ratio.h"

namespace {

std::string var_cell_wire(size_t payload_len)
{
  std::string s(7 + payload_len, 'p');
  const char header[7] = {0, 0, 0, 1, char(128), char(payload_len >> 8), char(payload_len)};
  memcpy(s.data(), header, sizeof(header));
  return s;
}

void BM_fetch_var_cell(benchmark::State &state)
{
  const std::string wire = var_cell_wire(size_t(state.range(0)));
  buf_t *buf = buf_new();
  for (auto _ : state) {
    buf_add(buf, wire.data(), wire.size());
    var_cell_t *cell = nullptr;
    fetch_var_cell_from_buf(buf, &cell, 4);
    benchmark::DoNotOptimize(cell);
    var_cell_free(cell);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
  buf_free(buf);
}

void BM_var_cell_memcpy(benchmark::State &state)
{
  const std::string wire = var_cell_wire(size_t(state.range(0)));
  std::vector<char> in(wire.size());
  for (auto _ : state) {
    memcpy(in.data(), wire.data(), wire.size());
    benchmark::ClobberMemory();
    char *payload = static_cast<char *>(zub_malloc(wire.size() - 7));
    memcpy(payload, in.data() + 7, wire.size() - 7);
    benchmark::DoNotOptimize(payload);
    zub_free(payload);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
}

std::string http_message(size_t body_len)
{
  std::string s = "POST /zub/post/descriptor HTTP/1.0\r\nHost: 127.0.0.1:9030\r\n"
                  "X-Your-Address-Is: 127.0.0.1\r\nContent-Length: " +
                  std::to_string(body_len) + "\r\n\r\n";
  s.append(body_len, 'b');
  return s;
}

void BM_fetch_http(benchmark::State &state)
{
  const std::string msg = http_message(size_t(state.range(0)));
  buf_t *buf = buf_new();
  for (auto _ : state) {
    buf_add(buf, msg.data(), msg.size());
    char *headers = nullptr, *body = nullptr;
    size_t body_len = 0;
    fetch_from_buf_http(buf, &headers, 8192, &body, &body_len, 1 << 24, 0);
    benchmark::DoNotOptimize(body);
    zub_free(headers);
    zub_free(body);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
  buf_free(buf);
}

void BM_http_memchr_memcpy(benchmark::State &state)
{
  const std::string msg = http_message(size_t(state.range(0)));
  std::vector<char> in(msg.size());
  for (auto _ : state) {
    memcpy(in.data(), msg.data(), msg.size());
    benchmark::ClobberMemory();
    const char *p = in.data(), *end = p + in.size();
    while ((p = static_cast<const char *>(memchr(p, '\r', size_t(end - p)))) && memcmp(p, "\r\n\r\n", 4))
      ++p;
    const size_t header_len = size_t(p + 4 - in.data());
    char *headers = static_cast<char *>(zub_malloc(header_len + 1));
    memcpy(headers, in.data(), header_len);
    char *body = static_cast<char *>(zub_malloc(in.size() - header_len + 1));
    memcpy(body, in.data() + header_len, in.size() - header_len);
    benchmark::DoNotOptimize(headers);
    benchmark::DoNotOptimize(body);
    zub_free(headers);
    zub_free(body);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}

} // namespace

int main(int argc, char **argv)
{
  benchmark::RegisterBenchmark("var_cell/509/fetch_var_cell_from_buf", BM_fetch_var_cell)->Arg(509);
  benchmark::RegisterBenchmark("var_cell/509/memcpy", BM_var_cell_memcpy)->Arg(509);
  benchmark::RegisterBenchmark("var_cell/65535/fetch_var_cell_from_buf", BM_fetch_var_cell)->Arg(65535);
  benchmark::RegisterBenchmark("var_cell/65535/memcpy", BM_var_cell_memcpy)->Arg(65535);
  benchmark::RegisterBenchmark("http/0/fetch_from_buf_http", BM_fetch_http)->Arg(0);
  benchmark::RegisterBenchmark("http/0/memchr+memcpy", BM_http_memchr_memcpy)->Arg(0);
  benchmark::RegisterBenchmark("http/4096/fetch_from_buf_http", BM_fetch_http)->Arg(4096);
  benchmark::RegisterBenchmark("http/4096/memchr+memcpy", BM_http_memchr_memcpy)->Arg(4096);
  return zub_bench::run_with_ratios(argc, argv,
                                    {
                                        {"var_cell/509/fetch_var_cell_from_buf", "var_cell/509/memcpy"},
                                        {"var_cell/65535/fetch_var_cell_from_buf", "var_cell/65535/memcpy"},
                                        {"http/0/fetch_from_buf_http", "http/0/memchr+memcpy"},
                                        {"http/4096/fetch_from_buf_http", "http/4096/memchr+memcpy"},
                                    });
}
