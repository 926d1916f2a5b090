// Exit-policy comparison, as every exit decision runs it, over the expanded
// default and reduced exit policies with random addresses (IPv4 and IPv6)
// and ports, beside a plain first-match scan of the same rules laid out as
// an array of (network, mask, port range, action): the list walk, the rule
// records and the address comparison are what the ratio measures.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "core/or/policies.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/siphash_global.h"
#include "lib/net/address.h"
#include "support/bench_ratio.h"

namespace {

struct query_t {
  zub_addr_t addr;
  uint16_t port;
};

struct plain_rule_t {
  uint8_t family;  // 4 or 6
  bool accept;
  uint16_t lo, hi;
  uint64_t net[2], mask[2];  // IPv4 in the low 32 bits of net[0]
};

struct plain_query_t {
  uint8_t family;
  uint16_t port;
  uint64_t addr[2];
};

uint64_t load_be64(const uint8_t *p)
{
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v = v << 8 | p[i];
  return v;
}

uint64_t prefix_mask64(int bits)
{
  return bits <= 0 ? 0 : bits >= 64 ? ~uint64_t(0) : ~uint64_t(0) << (64 - bits);
}

struct fixture_t {
  smartlist_t *policy = nullptr;
  std::vector<plain_rule_t> plain;
};

fixture_t make_fixture(const char *text)
{
  fixture_t f;
  append_exit_policy_string(&f.policy, text);
  for (const addr_policy_t *p : smartlist_range<const addr_policy_t>(f.policy)) {
    plain_rule_t r{};
    r.accept = p->policy_type == ADDR_POLICY_ACCEPT;
    r.lo = p->prt_min;
    r.hi = p->prt_max;
    if (zub_addr_family(&p->addr) == AF_INET) {
      r.family = 4;
      const uint32_t m = p->maskbits ? ~uint32_t(0) << (32 - p->maskbits) : 0;
      r.mask[0] = m;
      r.net[0] = zub_addr_to_ipv4h(&p->addr) & m;
    } else {
      r.family = 6;
      const uint8_t *b = zub_addr_to_in6_addr8(&p->addr);
      r.mask[0] = prefix_mask64(p->maskbits);
      r.mask[1] = prefix_mask64(p->maskbits - 64);
      r.net[0] = load_be64(b) & r.mask[0];
      r.net[1] = load_be64(b + 8) & r.mask[1];
    }
    f.plain.push_back(r);
  }
  return f;
}

// Ports drawn so that both rejected and accepted ports of the policies
// come up often; a quarter of the addresses are IPv6.
const std::vector<query_t> &queries()
{
  static std::vector<query_t> v = [] {
    std::mt19937 rng(20240611);
    std::vector<query_t> out;
    const uint16_t common[] = {25, 80, 119, 443, 445, 993, 6667, 6881, 8080, 9999};
    for (int i = 0; i < 4096; ++i) {
      query_t q;
      if (i % 4 == 3) {
        uint8_t b[16];
        for (auto &x : b)
          x = uint8_t(rng());
        b[0] = 0x20;
        zub_addr_from_ipv6_bytes(&q.addr, b);
      } else {
        zub_addr_from_ipv4n(&q.addr, htonl(uint32_t(rng())));
      }
      q.port = (i & 1) ? common[rng() % 10] : uint16_t(1 + rng() % 65535);
      out.push_back(q);
    }
    return out;
  }();
  return v;
}

const std::vector<plain_query_t> &plain_queries()
{
  static std::vector<plain_query_t> v = [] {
    std::vector<plain_query_t> out;
    for (const query_t &q : queries()) {
      plain_query_t p{};
      p.port = q.port;
      if (zub_addr_family(&q.addr) == AF_INET) {
        p.family = 4;
        p.addr[0] = zub_addr_to_ipv4h(&q.addr);
      } else {
        p.family = 6;
        p.addr[0] = load_be64(zub_addr_to_in6_addr8(&q.addr));
        p.addr[1] = load_be64(zub_addr_to_in6_addr8(&q.addr) + 8);
      }
      out.push_back(p);
    }
    return out;
  }();
  return v;
}

int plain_scan(const std::vector<plain_rule_t> &rules, const plain_query_t &q)
{
  for (const plain_rule_t &r : rules) {
    if (r.family != q.family || q.port < r.lo || q.port > r.hi)
      continue;
    if ((q.addr[0] & r.mask[0]) != r.net[0] || (q.addr[1] & r.mask[1]) != r.net[1])
      continue;
    return r.accept ? ADDR_POLICY_ACCEPTED : ADDR_POLICY_REJECTED;
  }
  return ADDR_POLICY_ACCEPTED;
}

const fixture_t &fixture(bool reduced)
{
  static fixture_t f[2] = {make_fixture(DEFAULT_EXIT_POLICY), make_fixture(REDUCED_EXIT_POLICY)};
  return f[reduced];
}

// Both sides must give the same answers, or the ratio compares nothing.
void check_agreement()
{
  for (bool reduced : {false, true}) {
    const fixture_t &f = fixture(reduced);
    for (size_t i = 0; i < queries().size(); ++i)
      if (compare_zub_addr_to_addr_policy(&queries()[i].addr, queries()[i].port, f.policy) !=
          plain_scan(f.plain, plain_queries()[i]))
        abort();
  }
}

void run_policy(benchmark::State &state, bool reduced)
{
  const smartlist_t *policy = fixture(reduced).policy;
  const auto &q = queries();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(compare_zub_addr_to_addr_policy(&q[i].addr, q[i].port, policy));
    if (++i == q.size())
      i = 0;
  }
}

void run_plain(benchmark::State &state, bool reduced)
{
  const std::vector<plain_rule_t> &rules = fixture(reduced).plain;
  const auto &q = plain_queries();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(plain_scan(rules, q[i]));
    if (++i == q.size())
      i = 0;
  }
}

void BM_compare_default(benchmark::State &state) { run_policy(state, false); }
void BM_plain_scan_default(benchmark::State &state) { run_plain(state, false); }
void BM_compare_reduced(benchmark::State &state) { run_policy(state, true); }
void BM_plain_scan_reduced(benchmark::State &state) { run_plain(state, true); }

}  // namespace

BENCHMARK(BM_compare_default);
BENCHMARK(BM_plain_scan_default);
BENCHMARK(BM_compare_reduced);
BENCHMARK(BM_plain_scan_reduced);

int main(int argc, char **argv)
{
  const sipkey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  siphash_set_global_key(&key);
  check_agreement();
  return zub_bench::run_with_ratios(argc, argv,
                                    {{"BM_compare_default", "BM_plain_scan_default"},
                                     {"BM_compare_reduced", "BM_plain_scan_reduced"}});
}
