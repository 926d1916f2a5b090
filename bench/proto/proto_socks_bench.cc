// The SOCKS server negotiation of a SOCKS 5 client that authenticates
// (method offer, RFC 1929 user name and password, CONNECT to a host name)
// beside the least any reader must do with the same bytes: parse each of
// the three messages through its wire record.
#include <benchmark/benchmark.h>

#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/socks_request.h"
#include "core/proto/proto_socks.h"
#include "lib/buf/buffers.h"
#include "lib/log/log.h"
#include "quendle/socks5.h"
#include "support/bench_ratio.h"

namespace {

// The method offer: version 5, one method, and method 2 for user name and password.
const std::string offer = std::string("\x05\x01\x02", 3);
// Each 8 is the length of the string after it. The message takes 2 + 8 + 1 + 8 = 19 bytes.
const std::string auth = std::string("\x01\x08", 2) + "username" + "\x08" + "password";
// The explicit length 5 keeps the zero byte, at which a plain C string would end. The host name is
// a separate literal because its first letter is a hex digit and would be drawn into the escape
// before it. 0x0c is its length, 12, and 0x01bb is port 443.
const std::string request = std::string("\x05\x01\x00\x03\x0c", 5) + "example.test" + "\x01\xbb";

void BM_fetch_from_buf_socks(benchmark::State &state)
{
  const std::string wire = offer + auth + request;
  // One buffer serves the whole run, so each fetch has to take all 41 bytes; a rest would stand in
  // front of the next iteration's offer.
  buf_t *buf = buf_new();
  for (auto _ : state) {
    // Every negotiation starts on a new request object, so no state carries over from the one
    // before.
    socks_request_t *req = socks_request_new();
    buf_add(buf, wire.data(), wire.size());
    const int r = fetch_from_buf_socks(buf, req, 0, 0);
    benchmark::DoNotOptimize(r);
    socks_request_free(req);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
  buf_free(buf);
}

void BM_codec_parse(benchmark::State &state)
{
  // The parsers read straight from the three strings, with no buffer in between and no reply to
  // build.
  const auto *o = reinterpret_cast<const uint8_t *>(offer.data());
  const auto *a = reinterpret_cast<const uint8_t *>(auth.data());
  const auto *q = reinterpret_cast<const uint8_t *>(request.data());
  for (auto _ : state) {
    socks5_client_version_t *v = nullptr;
    socks5_client_userpass_auth_t *u = nullptr;
    socks5_client_request_t *r = nullptr;
    benchmark::DoNotOptimize(socks5_client_version_parse(&v, o, offer.size()));
    benchmark::DoNotOptimize(socks5_client_userpass_auth_parse(&u, a, auth.size()));
    benchmark::DoNotOptimize(socks5_client_request_parse(&r, q, request.size()));
    socks5_client_version_free(v);
    socks5_client_userpass_auth_free(u);
    socks5_client_request_free(r);
  }
  // The sum, 3 + 19 + 19 = 41 bytes, equals the other benchmark's wire size, so their byte rates
  // compare directly.
  state.SetBytesProcessed(int64_t(state.iterations()) *
                          int64_t(offer.size() + auth.size() + request.size()));
}

}  // namespace

int main(int argc, char **argv)
{
  // Static storage keeps the options valid for as long as the global configuration may refer to
  // them.
  static or_options_t options{};
  config_set_global_options_raw(&options);
  log_global_min_severity_ = LOG_ERR;
  // Answers that no address has a mapping, so the benchmark needs no address map.
  proto_socks_hooks()->addressmap_have_mapping = [](const char *, int) { return 0; };
  benchmark::RegisterBenchmark("socks5_userpass_connect/fetch_from_buf_socks",
                               BM_fetch_from_buf_socks);
  benchmark::RegisterBenchmark("socks5_userpass_connect/codec_parse", BM_codec_parse);
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"socks5_userpass_connect/fetch_from_buf_socks",
                                      "socks5_userpass_connect/codec_parse"}});
}
