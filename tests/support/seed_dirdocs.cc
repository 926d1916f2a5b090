// zub_test_seed commands for the documents a client starts from: authority
// certificates, a consensus of either flavour, the microdescriptors its
// entries name, and the DirAuthority lines that make the daemon trust the
// test authorities.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "support/dirdoc_gen.h"
#include "support/seed_datadir.h"

namespace {

constexpr int kMaxAuthorities = 16;
constexpr int kMaxRelays = 64;

int authority_count(const seed::Args &a)
{
  const long n = a.num("authorities", 3);
  if (n < 1 || n > kMaxAuthorities) {
    fprintf(stderr, "zub_test_seed: --authorities must be 1..%d\n", kMaxAuthorities);
    exit(2);
  }
  return int(n);
}

int relay_count(const seed::Args &a)
{
  const long n = a.num("relays", 20);
  if (n < 0 || n > kMaxRelays) {
    fprintf(stderr, "zub_test_seed: --relays must be 0..%d\n", kMaxRelays);
    exit(2);
  }
  return int(n);
}

std::vector<std::string> words(const std::string &s)
{
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;)
    out.push_back(w);
  return out;
}

// The microdescriptor test relay i publishes, with the exit-policy summary
// of `--policy` ("accept 80,443" by default); the consensus names it by the
// digest of exactly this text, so both commands must be given the same one.
std::string md_text(const seed::Args &a, int i)
{
  dirgen::MdLayout l;
  l.relay = i;
  l.p = a.str("policy", "accept 80,443");
  return dirgen::microdescriptor(l);
}

// Relay i's extra-info document and its server descriptor (naming that
// document), published an hour before --now, as `descriptors` writes them
// and a consensus with --descriptors names them.
std::string ei_text(const seed::Args &a, int i)
{
  dirgen::ExtraInfoLayout l;
  l.relay = i;
  l.published = a.now - 3600;
  return dirgen::extra_info(l);
}

std::string desc_text(const seed::Args &a, int i)
{
  dirgen::DescLayout l;
  l.relay = i;
  l.published = a.now - 3600;
  l.extra_info_digest = dirgen::hex(dirgen::desc_signed_digest(ei_text(a, i)));
  return dirgen::server_descriptor(l);
}

int cmd_certs(const seed::Args &a)
{
  const int n = authority_count(a);
  std::string text;
  for (int i = 0; i < n; ++i) {
    dirgen::CertLayout c;
    c.authority = i;
    c.published = a.now - a.num("published", 86400);
    c.expires = a.now + a.num("expires", 365L * 86400);
    // 0 leaves the "dir-address" line out, so that a daemon keeps the
    // address its DirAuthority line gives.
    c.dir_address = a.num("dir-address", 1) != 0;
    text += dirgen::certificate(c);
  }
  return seed::write_file(a.dir, a.str("file", "cached-certs"), text) ? 0 : 1;
}

int cmd_consensus(const seed::Args &a)
{
  const int n_auth = authority_count(a);
  const int n_relays = relay_count(a);
  const std::string flavor = a.str("flavor", "microdesc");
  if (flavor != "ns" && flavor != "microdesc") {
    fprintf(stderr, "zub_test_seed: --flavor must be ns or microdesc\n");
    return 2;
  }
  const long signers = a.num("signers", n_auth);
  if (signers < 0 || signers > n_auth) {
    fprintf(stderr, "zub_test_seed: --signers must be 0..--authorities\n");
    return 2;
  }
  const long valid_after = a.num("valid-after", -1800);
  const long fresh_until = a.num("fresh-until", 1800);
  const long valid_until = a.num("valid-until", 9000);

  dirgen::NsLayout l;
  l.microdesc = flavor == "microdesc";
  l.valid_after = a.now + valid_after;
  l.fresh = fresh_until - valid_after;
  l.valid = valid_until - valid_after;
  l.voters.clear();
  for (int i = 0; i < n_auth; ++i)
    l.voters.push_back(i);
  for (int i = 0; i < signers; ++i)
    l.signers.push_back(dirgen::Signer{i, "", nullptr, "", ""});

  // Lines left at their defaults unless named; an empty value leaves a line out.
  const char *const protocol_kinds[] = {"required-client-protocols",
                                        "recommended-client-protocols",
                                        "required-relay-protocols", "recommended-relay-protocols"};
  const char *const protocol_defaults[] = {"", "Link=4-5", "Link=3-5", ""};
  l.protocol_lines.clear();
  for (size_t k = 0; k < 4; ++k) {
    const std::string v = a.str(protocol_kinds[k], protocol_defaults[k]);
    if (!v.empty())
      l.protocol_lines.push_back(std::string(protocol_kinds[k]) + " " + v);
  }

  const std::vector<std::string> flags =
      words(a.str("flags", "Exit Fast Guard Running Stable V2Dir Valid"));
  // Relay i at 127.0.x.(i+1), on the i-th of these ports (comma separated;
  // 9001 for those not given), so real relays can be what it lists.
  std::vector<std::string> or_ports;
  {
    std::string list = a.str("or-ports", "");
    std::replace(list.begin(), list.end(), ',', ' ');
    or_ports = words(list);
  }
  for (int i = 0; i < n_relays; ++i) {
    const dirgen::Relay &r = dirgen::relay(i);
    dirgen::Entry e;
    e.nickname = r.nickname;
    e.identity = r.id_digest;
    e.desc_digest = a.num("descriptors", 0) ? dirgen::desc_signed_digest(desc_text(a, i))
                                            : dirgen::sha1("no descriptor of " + r.nickname);
    e.md_digest = dirgen::sha256(md_text(a, i));
    e.published = a.now - 3600;
    e.ipv4 = "127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    e.or_port = size_t(i) < or_ports.size() ? or_ports[size_t(i)] : "9001";
    e.dir_port = "0";
    e.flags = flags;
    e.protocols = "Cons=1-2 Desc=1-2 DirCache=1-2 HSDir=1-2 HSIntro=3-4 HSRend=1-2 Link=1-5 "
                  "LinkAuth=1,3 Microdesc=1-2 Relay=1-3";
    e.w = {"Bandwidth=" + std::to_string(1000 + (i * 37) % 100 * 100)};
    e.exit_summary = a.str("policy", "accept 80,443");
    l.entries.push_back(std::move(e));
  }
  std::sort(l.entries.begin(), l.entries.end(),
            [](const dirgen::Entry &x, const dirgen::Entry &y) { return x.identity < y.identity; });
  l.footer = {"directory-footer",
              "bandwidth-weights Wbd=3333 Wbe=0 Wbg=0 Wbm=10000 Wdb=10000 Web=10000 Wed=3333 "
              "Wee=10000 Weg=3333 Wem=10000 Wgb=10000 Wgd=3333 Wgg=10000 Wgm=10000 Wmb=10000 "
              "Wmd=3333 Wme=0 Wmg=0 Wmm=10000"};

  const std::string file =
      a.str("file", l.microdesc ? "cached-microdesc-consensus" : "cached-consensus");
  return seed::write_file(a.dir, file, dirgen::networkstatus(l)) ? 0 : 1;
}

// "cached-descriptors" and "cached-extrainfo" of relays 0 to relays-1, the
// documents a consensus made with --descriptors and the same --now names;
// relay --bridge (when given) is annotated as a bridge.
int cmd_descriptors(const seed::Args &a)
{
  const int n = relay_count(a);
  const long bridge = a.num("bridge", -1);
  std::string descs, extras;
  for (int i = 0; i < n; ++i) {
    if (i == bridge)
      descs += "@purpose bridge\n";
    descs += desc_text(a, i);
    extras += ei_text(a, i);
  }
  return seed::write_file(a.dir, "cached-descriptors", descs) &&
                 seed::write_file(a.dir, "cached-extrainfo", extras)
             ? 0
             : 1;
}

int cmd_microdescs(const seed::Args &a)
{
  const int n = relay_count(a);
  const double fraction = a.real("fraction", 1.0);
  if (fraction < 0 || fraction > 1) {
    fprintf(stderr, "zub_test_seed: --fraction must be 0..1\n");
    return 2;
  }
  // As the daemon writes its cache: each entry stamped with the last time a
  // consensus listed it (an unstamped one counts as never listed, and the
  // cleaning after the start-up reload drops it).
  const std::string annotation =
      "@last-listed " + dirgen::iso_time(a.now - a.num("last-listed", 1800)) + "\n";
  // Spread the chosen ones evenly: relay i is written when the running
  // count floor((i + 1) * fraction) steps up.
  std::string text;
  for (int i = 0; i < n; ++i)
    if (std::floor((i + 1) * fraction) > std::floor(i * fraction))
      text += annotation + md_text(a, i);
  return seed::write_file(a.dir, a.str("file", "cached-microdescs"), text) ? 0 : 1;
}

// The comma-separated values of option `name`, at most `n` of them.
std::vector<std::string> list_option(const seed::Args &a, const std::string &name, int n)
{
  std::string list = a.str(name, "");
  std::replace(list.begin(), list.end(), ',', ' ');
  std::vector<std::string> out = words(list);
  if (out.size() > size_t(n)) {
    fprintf(stderr, "zub_test_seed: --%s names more than --authorities\n", name.c_str());
    exit(2);
  }
  return out;
}

// Authority i at the i-th of --addresses, --dir-ports and --or-ports, with
// the i-th of --fingerprints as relay identity (the test authority's own
// address and ports, and its v3 identity, where not given).
int cmd_dirauthority(const seed::Args &a)
{
  const int n = authority_count(a);
  const std::vector<std::string> addresses = list_option(a, "addresses", n),
                                 dir_ports = list_option(a, "dir-ports", n),
                                 or_ports = list_option(a, "or-ports", n),
                                 fingerprints = list_option(a, "fingerprints", n);
  for (int i = 0; i < n; ++i) {
    const dirgen::Authority &auth = dirgen::authority(i);
    const std::string id = dirgen::hex(auth.id_digest);
    const size_t k = size_t(i);
    const std::string dir_port = k < dir_ports.size() ? dir_ports[k] : std::to_string(auth.dir_port);
    const std::string or_port = k < or_ports.size() ? or_ports[k] : std::to_string(auth.or_port);
    const std::string fp = k < fingerprints.size() ? fingerprints[k] : id;
    const std::string address = k < addresses.size() ? addresses[k] : auth.address;
    printf("DirAuthority %s orport=%s v3ident=%s %s:%s %s\n", auth.nickname.c_str(),
           or_port.c_str(), id.c_str(), address.c_str(), dir_port.c_str(), fp.c_str());
  }
  return 0;
}

const seed::Command certs("certs",
                          "[--authorities N] [--published AGO] [--expires IN] [--dir-address 0|1] "
                          "[--file NAME]",
                          "authorities published expires dir-address file", cmd_certs);
const seed::Command consensus(
    "consensus",
    "[--flavor ns|microdesc] [--authorities N] [--signers K] [--relays N] "
    "[--valid-after S] [--fresh-until S] [--valid-until S] (seconds from now) "
    "[--required-client-protocols P] [--recommended-client-protocols P] "
    "[--required-relay-protocols P] [--recommended-relay-protocols P] [--flags F] [--policy P] "
    "[--or-ports P,P,...] [--descriptors 0|1] [--file NAME]",
    "flavor authorities signers relays valid-after fresh-until valid-until "
    "required-client-protocols recommended-client-protocols required-relay-protocols "
    "recommended-relay-protocols flags policy or-ports descriptors file",
    cmd_consensus);
const seed::Command descriptors("descriptors", "[--relays N] [--bridge I]", "relays bridge",
                                cmd_descriptors);
const seed::Command microdescs("microdescs",
                               "[--relays N] [--fraction F] [--last-listed AGO] [--policy P] "
                               "[--file NAME]",
                               "relays fraction last-listed policy file", cmd_microdescs);
const seed::Command dirauthority("dirauthority",
                                 "[--authorities N] [--addresses A,A,...] [--dir-ports P,P,...] "
                                 "[--or-ports P,P,...] [--fingerprints F,F,...]  (prints zubrc lines)",
                                 "authorities addresses dir-ports or-ports fingerprints",
                                 cmd_dirauthority);

}  // namespace
