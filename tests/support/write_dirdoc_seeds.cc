// Writes the seed corpora of the directory-document and consensus-diff fuzz
// targets from the test generator: write_dirdoc_seeds <fuzz/corpus directory>.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "feature/dircache/consdiff.h"
#include "lib/malloc/malloc.h"
#include "support/dirdoc_gen.h"

namespace {

// Writes one seed as <root>/<target>/<name>, replacing a file of that name. Binary mode keeps each
// byte as built, so mode bytes and NULs reach the file unchanged. The stream creates files but no
// directories, so the target's directory must exist beforehand.
void put(const std::string &root, const std::string &target, const std::string &name,
         const std::string &text)
{
  std::ofstream(root + "/" + target + "/" + name, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus root>\n", argv[0]);
    return 1;
  }
  const std::string root = argv[1];
  using namespace dirgen;

  // These entries are shared by the consensus, vote and single-entry seeds below, so the first
  // relay's extra fields must be set before the layouts take them.
  auto entries = relays(4);
  entries[0].vote_m = {"25,26 sha256=AAAA"};
  entries[0].ed25519 = b64_nopad(std::string(32, 'e'));
  NsLayout ns;
  ns.voters = {0, 1};
  ns.entries = entries;
  put(root, "dirdoc_consensus", "ns", networkstatus(ns));
  ns.microdesc = true;
  put(root, "dirdoc_consensus", "microdesc", networkstatus(ns));
  // The layout is reused, so the flavor must go back to ns before the sha256 seed is built.
  ns.microdesc = false;
  ns.signers = {{0, "", nullptr, "", ""}, {1, "sha256", nullptr, "", ""}};
  put(root, "dirdoc_consensus", "sha256", networkstatus(ns));

  NsLayout vote;
  vote.vote = true;
  vote.entries = entries;
  put(root, "dirdoc_vote", "vote", networkstatus(vote));
  // Set only after the good vote is written, so the two seeds differ by this fault alone.
  vote.fault = Fault::FlipSignedByte;
  put(root, "dirdoc_vote", "bad_signature", networkstatus(vote));

  CertLayout cs;
  put(root, "dirdoc_cert", "cert", certificate(cs));
  cs.authority = 1;
  cs.dir_address = false;
  put(root, "dirdoc_cert", "two", certificate(CertLayout{}) + certificate(cs));

  DetachedLayout ds;
  // Each digest has its algorithm's length, 20 bytes for SHA-1 and 32 for SHA-256. The signature
  // entries below repeat the same filler bytes, so each one agrees with the digest stated for its
  // flavor.
  ds.ns_digest = std::string(20, '\1');
  ds.additional_digests = {"additional-digest microdesc sha256 " + hex(std::string(32, '\2'))};
  ds.sigs = {DetachedSig{"ns", "sha1", 0, "", std::string(20, '\1')},
             DetachedSig{"microdesc", "sha256", 1, "", std::string(32, '\2')}};
  put(root, "dirdoc_detached", "detached", detached_signatures(ds));

  NsLayout one;
  one.entries = entries;
  const std::string doc = networkstatus(one);
  // Adding 1 steps over the newline that the search matched. With newlines at 99 and 499, b is 100
  // and e is 500: the 400 bytes cut out start at the first "r " line and end with the newline
  // before the footer.
  const size_t b = doc.find("\nr ") + 1, e = doc.find("\ndirectory-footer") + 1;
  // The zero byte needs the count constructor: a "\0" literal would convert to an empty string and
  // the mode byte would be lost. Nonzero modes can be plain literals, as in the next line.
  put(root, "dirdoc_entry", "vote", std::string(1, '\0') + doc.substr(b, e - b));
  put(root, "dirdoc_entry", "ns", "\1" + doc.substr(b, e - b));
  one.microdesc = true;
  const std::string md = networkstatus(one);
  const size_t mb = md.find("\nr ") + 1, me = md.find("\ndirectory-footer") + 1;
  put(root, "dirdoc_entry", "microdesc", "\2" + md.substr(mb, me - mb));

  const char *const lines[] = {"accept *:80", "reject private:*", "accept6 [2001:db8::]/32:1-1024",
                               "10.0.0.0/255.0.0.0:22", "reject6 1.2.3.4:80"};
  int i = 0;
  for (const char *l : lines)
    put(root, "dirdoc_policy", "line" + std::to_string(i++), l);
  // Mode byte first: 0 keep a copy, 1 annotations allowed, 2 prepended
  // annotations, 3 a text of many documents.
  DescLayout with_ed, without_ed;
  without_ed.ed25519 = false;
  without_ed.relay = 1;
  without_ed.or_addresses = {"[2001:db8::1]:9002"};
  without_ed.ipv6_policy = "accept 80,443";
  without_ed.family = "friend $" + hex(std::string(20, '\x33'));
  const std::string d_ed = server_descriptor(with_ed), d_plain = server_descriptor(without_ed);
  put(root, "dirdoc_routerdesc", "ed25519", std::string(1, '\0') + d_ed);
  put(root, "dirdoc_routerdesc", "plain", "\2" + d_plain);
  DescLayout annotated = with_ed;
  annotated.annotations = {"@downloaded-at 2026-01-01 00:00:00", "@purpose bridge"};
  put(root, "dirdoc_routerdesc", "annotated", "\1" + server_descriptor(annotated));
  ExtraInfoLayout ei_ed, ei_plain;
  ei_plain.ed25519 = false;
  ei_plain.relay = 1;
  const std::string e_ed = extra_info(ei_ed), e_plain = extra_info(ei_plain);
  put(root, "dirdoc_routerdesc", "list", "\3" + d_ed + e_ed + "\n" + d_plain);
  put(root, "dirdoc_extrainfo", "ed25519", std::string(1, '\0') + e_ed);
  put(root, "dirdoc_extrainfo", "plain", "\1" + e_plain);
  put(root, "dirdoc_extrainfo", "list", "\3" + e_ed + d_plain + e_plain);
  // Uploads to an authority whose clock is an hour past their publication:
  // one descriptor, one with its extra-info document, two relays, and an
  // extra-info document alone.
  DescLayout with_ei;
  // The digest comes from the very extra-info text appended to this descriptor in the
  // with_extrainfo seed; change one and the other must follow, or the pair no longer matches.
  with_ei.extra_info_digest = hex(desc_signed_digest(e_ed));
  put(root, "dirserv_upload", "one", d_ed);
  put(root, "dirserv_upload", "with_extrainfo", server_descriptor(with_ei) + e_ed);
  put(root, "dirserv_upload", "two", d_ed + d_plain);
  put(root, "dirserv_upload", "extrainfo_alone", e_plain);
  // Mode byte: bit 0 annotations allowed; 2 the text is the cache file.
  MdLayout md_full, md_plain;
  md_full.a_lines = {"[2001:db8::1]:9001"};
  md_full.family = "a $" + hex(std::string(20, '\x55'));
  md_full.p6 = "accept 443";
  md_full.last_listed = "2026-01-01 00:00:00";
  md_plain.relay = 1;
  md_plain.ed25519 = false;
  md_plain.ntor = false;
  put(root, "dirdoc_microdesc", "two", "\1" + microdescriptor(md_full) + microdescriptor(md_plain));
  put(root, "dirdoc_microdesc", "cache", "\2" + microdescriptor(md_plain) + microdescriptor(md_full));

  // Votes of three authorities in one text, and the same with the second
  // of them changed after signing (it does not parse; the others do).
  {
    std::string votes;
    for (int a = 0; a < 3; ++a) {
      NsLayout v;
      v.vote = true;
      v.voters = {a};
      // The microdescriptor digest set below depends on the nickname alone, so a relay with the
      // same nickname gets the same digest in each vote.
      v.entries = relays(5, 7);
      for (auto &e : v.entries)
        e.vote_m = {"25,26,27,28 sha256=" + b64_nopad(sha256(e.nickname))};
      // The index follows the voter: vote 0 sets the flags of entry 0, vote 1 of entry 1, vote 2
      // of entry 2. There must be at least as many entries as voters.
      v.entries[a].flags = {"Exit", "Fast", "Guard", "Running", "Valid"};
      v.footer = {"directory-footer"};
      votes += networkstatus(v);
      // The text grows with each round, so at this point it holds the votes of authorities 0 and
      // 1; the full text is written after the loop.
      if (a == 1)
        put(root, "consensus_compute", "two", votes);
    }
    put(root, "consensus_compute", "three", votes);
  }
  // Detached signatures for the merge target: three voters {0, 1, 2}, four
  // relays, signed by authority 0 alone.
  {
    NsLayout c;
    c.voters = {0, 1, 2};
    c.signers = {{0, "", nullptr, "", ""}};
    c.entries = relays(4);
    const std::string doc = networkstatus(c);
    const std::string d1 = ns_signed_digest(doc);
    DetachedLayout good;
    good.ns_digest = d1;
    // Authorities 1 and 2 sign here because the consensus already carries the signature of
    // authority 0. Both sign d1, the digest of that same document.
    good.sigs = {DetachedSig{"ns", "sha1", 1, "", d1}, DetachedSig{"ns", "sha1", 2, "", d1}};
    put(root, "detached_merge", "good", detached_signatures(good));
    DetachedLayout wrong = good;
    // The stated consensus digest is still d1; only the signature is made over other bytes, 20
    // sevens.
    wrong.sigs = {DetachedSig{"ns", "sha1", 1, "", std::string(20, '\7')}};
    put(root, "detached_merge", "bad_signature", detached_signatures(wrong));
    DetachedLayout late = good;
    // Digest and signatures stay as in the good seed, so the time is the only difference.
    late.valid += 1;
    put(root, "detached_merge", "valid_until", detached_signatures(late));
  }

  // Two texts joined by one NUL: base and diff, or base and target.
  for (bool md_flavor : {false, true}) {
    NsLayout a, b;
    a.microdesc = b.microdesc = md_flavor;
    a.voters = b.voters = {0, 1};
    a.entries = relays(6, 3);
    b.entries = successor(a.entries, 0.5, 4);
    // The target becomes valid one hour (3600 seconds) after the base.
    b.valid_after = a.valid_after + 3600;
    const std::string base = networkstatus(a), target = networkstatus(b);
    const std::string name = md_flavor ? "microdesc" : "ns";
    // The NUL works as separator only while neither text contains one. The diff generator below
    // takes both as C strings, which end at the first NUL too.
    put(root, "consdiff_generate", name, base + std::string(1, '\0') + target);
    char *diff = consensus_diff_generate(base.c_str(), target.c_str());
    // Without a diff the run stops with status 1; seeds written up to here stay on disk.
    if (!diff) {
      fprintf(stderr, "no diff for the %s seed\n", name.c_str());
      return 1;
    }
    put(root, "consdiff_apply", name, base + std::string(1, '\0') + diff);
    // The diff belongs to the caller and is released once per flavor, after its text has been
    // copied into the seed.
    zub_free(diff);
  }
  return 0;
}
