// An EXTEND2 body with three link specifiers parsed into its record and
// written back, beside the wire codec alone parsing and encoding the same
// bytes: what the record translation costs on top of the codec.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "app/config/options.h"
#include "core/crypto/onion.h"
#include "core/crypto/onion_crypto.h"
#include "core/crypto/onion_ntor.h"
#include "quendle/ed25519_cert.h"
#include "support/bench_ratio.h"

namespace {

// The formatter itself produces the input from a hand-filled record, so both benchmarks start from
// the same well-formed bytes.
std::vector<uint8_t> extend2_body()
{
  extend_cell_t cell;
  memset(&cell, 0, sizeof(cell));
  cell.cell_type = RELAY_COMMAND_EXTEND2;
  zub_addr_from_ipv4n(&cell.orport_ipv4.addr, htonl(0x7f000001));
  cell.orport_ipv4.port = 9001;
  // With no IPv6 address, the specifiers come from the IPv4 address, node_id and the Ed25519 key.
  zub_addr_make_unspec(&cell.orport_ipv6.addr);
  memset(cell.node_id, 0x40, sizeof(cell.node_id));
  memset(cell.ed_pubkey.pubkey, 0x90, sizeof(cell.ed_pubkey.pubkey));
  uint8_t skin[NTOR_ONIONSKIN_LEN];
  memset(skin, 0x11, sizeof(skin));
  create_cell_init(&cell.create_cell, CELL_CREATE2, ONION_HANDSHAKE_TYPE_NTOR, sizeof(skin), skin);
  // Global and left set, so the formatting in the timed loop runs under the same option as this
  // one.
  get_options_mutable()->ExtendByEd25519ID = 1;
  uint8_t command = 0;
  uint16_t len = 0;
  std::vector<uint8_t> body(RELAY_PAYLOAD_SIZE);
  if (extend_cell_format(&command, &len, body.data(), &cell) < 0)
    abort();
  // Both parsers take body.size() as the input length, so the unused tail must go.
  body.resize(len);
  return body;
}

void BM_extend_cell_parse_format(benchmark::State &state)
{
  const std::vector<uint8_t> body = extend2_body();
  // extend_cell_format is given no buffer size, so this must hold a full relay payload.
  uint8_t out[RELAY_PAYLOAD_SIZE];
  for (auto _ : state) {
    extend_cell_t cell;
    if (extend_cell_parse(&cell, RELAY_COMMAND_EXTEND2, body.data(), body.size()) < 0)
      abort();
    uint8_t command;
    uint16_t len;
    if (extend_cell_format(&command, &len, out, &cell) < 0)
      abort();
    benchmark::DoNotOptimize(out);
  }
}

void BM_codec_parse_encode(benchmark::State &state)
{
  const std::vector<uint8_t> body = extend2_body();
  uint8_t out[RELAY_PAYLOAD_SIZE];
  for (auto _ : state) {
    extend2_cell_body_t *parsed = nullptr;
    if (extend2_cell_body_parse(&parsed, body.data(), body.size()) < 0)
      abort();
    if (extend2_cell_body_encode(out, sizeof(out), parsed) < 0)
      abort();
    // The parser allocates a new object each pass, so its release is timed too.
    extend2_cell_body_free(parsed);
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(BM_extend_cell_parse_format);
BENCHMARK(BM_codec_parse_encode);

int main(int argc, char **argv)
{
  // These strings must match the function names registered above.
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_extend_cell_parse_format", "BM_codec_parse_encode"}});
}
