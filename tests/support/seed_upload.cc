// zub_test_seed upload: a descriptor upload body of one of the generator's
// test relays, signed now, as a relay posts it to an authority: its server
// descriptor (changed as the options say) and, when asked, its extra-info
// document. Several runs with --append build an upload of many documents.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/dirdoc_gen.h"
#include "support/seed_datadir.h"

namespace {

constexpr int kMaxRelays = 64;

int relay_arg(const seed::Args &a, const char *name, long fallback)
{
  const long i = a.num(name, fallback);
  if (i < 0 || i >= kMaxRelays) {
    fprintf(stderr, "zub_test_seed: --%s must be 0..%d\n", name, kMaxRelays - 1);
    exit(2);
  }
  return int(i);
}

int cmd_upload(const seed::Args &a)
{
  const int relay = relay_arg(a, "relay", 0);
  const time_t published = a.now + a.num("published", -600);

  dirgen::ExtraInfoLayout e;
  e.relay = relay;
  e.published = published;
  e.ed25519 = a.num("ed25519", 1) != 0;
  const std::string ei = dirgen::extra_info(e);

  dirgen::DescLayout l;
  l.relay = relay;
  l.published = published;
  l.ed25519 = a.num("ed25519", 1) != 0;
  l.ed_relay = a.has("ed-relay") ? relay_arg(a, "ed-relay", -1) : -1;
  l.address = a.str("address", l.address);
  l.or_port = a.str("or-port", l.or_port);
  l.uptime = a.num("uptime", l.uptime);
  if (a.has("platform"))
    l.platform = "Zub " + a.str("platform", "") + " on Linux";
  const std::string extra = a.str("extra-info", "0");
  if (extra != "0" && extra != "1" && extra != "only") {
    fprintf(stderr, "zub_test_seed: --extra-info must be 0, 1 or only\n");
    return 2;
  }
  if (extra == "1")
    l.extra_info_digest = dirgen::hex(dirgen::desc_signed_digest(ei));
  if (a.num("ntor", 1) == 0) {
    // The ntor key's cross-certificate goes with the Ed25519 identity.
    l.ed25519 = false;
    l.edit = [](std::vector<std::string> &items) {
      std::erase_if(items, [](const std::string &i) { return i.rfind("ntor-onion-key ", 0) == 0; });
    };
  }
  std::string desc = dirgen::server_descriptor(l);
  if (a.has("size")) {
    const long size = a.num("size", 0);
    if (size < long(desc.size()) + 6) {
      fprintf(stderr, "zub_test_seed: --size must exceed the plain descriptor's %zu bytes by 6\n",
              desc.size());
      return 2;
    }
    l.extra.push_back("opt " + std::string(size_t(size) - desc.size() - 5, 'x'));
    desc = dirgen::server_descriptor(l);
  }

  std::string body;
  if (extra != "only")
    body += desc;
  if (extra != "0")
    body += ei;
  const std::string file = a.str("file", "upload");
  if (a.num("append", 0)) {
    std::ifstream in(a.dir + "/" + file, std::ios::binary);
    std::stringstream old;
    old << in.rdbuf();
    body = old.str() + body;
  }
  if (!seed::write_file(a.dir, file, body))
    return 1;
  // What the journal pins: the identity and the Ed25519 key it was given.
  const dirgen::Relay &r = dirgen::relay(relay);
  const dirgen::Relay &ed = dirgen::relay(l.ed_relay >= 0 ? l.ed_relay : relay);
  printf("%s %s %zu\n", dirgen::hex(r.id_digest).c_str(), dirgen::b64_nopad(ed.master_pk).c_str(),
         desc.size());
  return 0;
}

const seed::Command upload(
    "upload",
    "[--relay N] [--published S (from now)] [--platform VERSION] [--size BYTES] [--ed25519 0|1] "
    "[--ed-relay M] [--ntor 0|1] [--address A] [--or-port P] [--uptime S] "
    "[--extra-info 0|1|only] [--append 0|1] [--file NAME]  (prints the fingerprint, the Ed25519 "
    "identity and the descriptor's size)",
    "relay published platform size ed25519 ed-relay ntor address or-port uptime extra-info "
    "append file",
    cmd_upload);

}  // namespace
