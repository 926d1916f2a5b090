/*
 * Uploads generated relay descriptors to a test directory authority and checks the verdict, the
 * message for the relay operator and the state left behind. The Admission helpers vary one relay's
 * descriptor in size, time, platform or keys, and a test passes the text to upload(), whose result
 * carries the code and the message. Later checks read what the upload changed: the held router,
 * its node flags, the key pins, the pin journal and the log. Options, the fingerprint list and the
 * address policies are global state, so they must be set, and the list file loaded, before the
 * upload they should affect.
 */
#include <gtest/gtest.h>

#include <bsd/string.h>

#include <string>

#include "dirauth_fixture.h"
#include "feature/dirauth/process_descs_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "core/or/policies.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/confline.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "support/log_capture.h"

namespace {

// These texts are compared whole with what the uploader receives, so a change of wording in the
// authority's messages has to be made here too.
const char *const kRejectedMsg =
    "Fingerprint is marked rejected -- if you think this is a mistake please set a valid email "
    "address in ContactInfo and send an email to bad-relays@authority.example.org mentioning "
    "your fingerprint(s)?";
const char *const kKeypairMsg =
    "Looks like your keypair has changed? This authority previously recorded a different RSA "
    "identity for this Ed25519 identity (or vice versa.) Did you replace or copy some of your "
    "key files, but not the others? You should either restore the expected keypair, or delete "
    "your keys and restart Zub to start your relay with a new identity.";
const char *const kAccepted = "Descriptor accepted";

// Upper layers of the tests write identities as hex in the approved-routers file, while lookups
// take the raw digest bytes.
std::string fp(int relay)
{
  return dirgen::hex(dirgen::relay(relay).id_digest);
}

class Admission : public AuthorityTest {
 protected:
  // Relay i's descriptor grown by an "opt" line to exactly `size` bytes.
  std::string sized(int relay, size_t size) const
  {
    const size_t base = desc(relay).size();
    EXPECT_GT(size, base + 5);
    const std::string d = desc(relay, [&](dirgen::DescLayout &l) {
      l.extra.push_back("opt " + std::string(size - base - 5, 'x'));
    });
    // Guards the byte arithmetic, since the limit cases differ by a single byte and would mean
    // nothing if the result were off by one.
    EXPECT_EQ(d.size(), size);
    return d;
  }
  std::string published(int relay, long offset) const
  {
    // The offset is in seconds from the test's clock: positive values lie in the future, negative
    // ones in the past.
    return desc(relay, [&](dirgen::DescLayout &l) { l.published = now_ + offset; });
  }
  std::string platform(int relay, const std::string &version) const
  {
    // The version sits between the program name and the system, so a case supplies just the part
    // that the version rules judge.
    return desc(relay, [&](dirgen::DescLayout &l) { l.platform = "Zub " + version + " on Linux"; });
  }
  // The same relay a minute later, as a relay that only republished says.
  std::string later(int relay, const std::function<void(dirgen::DescLayout &)> &more = {}) const
  {
    return desc(relay, [&](dirgen::DescLayout &l) {
      // 540 seconds ago is one minute after the usual 600, and the uptime grows by the same 60
      // seconds, so the two changes agree with a relay that kept running. The extra change runs
      // last and can override both.
      l.published = now_ - 540;
      l.uptime += 60;
      if (more)
        more(l);
    });
  }
  // Relay i published three hours ago.
  std::string hours_ago(int relay) const
  {
    // 10800 seconds is three hours, which leaves a wide gap before a descriptor from restarted()
    // and still falls well inside the one-day age limit.
    return desc(relay, [&](dirgen::DescLayout &l) { l.published = now_ - 10800; });
  }
  // Relay i ten minutes ago, restarted with relay j's Ed25519 keys.
  std::string restarted(int relay, int ed_relay,
                        const std::function<void(dirgen::DescLayout &)> &more = {}) const
  {
    return desc(relay, [&](dirgen::DescLayout &l) {
      // The RSA identity stays that of `relay` while the Ed25519 keys come from `ed_relay`.
      // Passing (7, 8) gives a changed Ed25519 key, (9, 8) a changed RSA key, and (7, 7) leaves
      // the pair intact for `more` to alter.
      l.ed_relay = ed_relay;
      l.uptime = 0;
      if (more)
        more(l);
    });
  }
};

// One upload each, on a fresh authority; `before` is admitted first.
TEST_F(Admission, UploadTable)
{
  // The extra-info has to exist before the descriptor, because the descriptor names it by the
  // digest of its signed part. Both belong to relay 12, so uploading them together lets the
  // authority match them.
  const dirgen::ExtraInfoLayout ei_layout = [&] {
    dirgen::ExtraInfoLayout e;
    e.relay = 12;
    e.published = now_ - 600;
    return e;
  }();
  const std::string ei = dirgen::extra_info(ei_layout);
  const std::string with_ei = desc(12, [&](dirgen::DescLayout &l) {
    l.extra_info_digest = dirgen::hex(dirgen::desc_signed_digest(ei));
  });
  // `before` is empty when the authority should start without any descriptor; `r` and `msg`
  // describe the outcome of `body` alone.
  struct Case {
    const char *name;
    std::string before;
    std::string body;
    was_router_added_t r;
    std::string msg;
  };
  // Limits come in pairs, the last accepted value and the first refused one: 20000 and 20001
  // bytes, 43200 and 43201 seconds ahead (12 hours), 86400 and 86401 seconds old (24 hours). When
  // one upload holds several documents, a refusal decides the reported result even if another
  // document was good.
  const Case cases[] = {
      {"a good descriptor", "", desc(0), ROUTER_ADDED_SUCCESSFULLY, kAccepted},
      {"20000 bytes", "", sized(1, 20000), ROUTER_ADDED_SUCCESSFULLY, kAccepted},
      {"20001 bytes", "", sized(1, 20001), ROUTER_AUTHDIR_REJECTS,
       "Router descriptor was too large."},
      {"published 43200 s ahead", "", published(2, 43200), ROUTER_ADDED_SUCCESSFULLY, kAccepted},
      {"published 43201 s ahead", "", published(2, 43201), ROUTER_AUTHDIR_REJECTS,
       "Rejected: Your clock is set too far in the future, or your timezone is not correct."},
      {"published 86400 s ago", "", published(3, -86400), ROUTER_ADDED_SUCCESSFULLY, kAccepted},
      {"published 86401 s ago", "", published(3, -86401), ROUTER_AUTHDIR_REJECTS,
       "Rejected: Server is expired, or your clock is too far in the past, or your timezone is "
       "not correct."},
      {"platform 0.2.9.4-alpha", "", platform(4, "0.2.9.4-alpha"), ROUTER_AUTHDIR_REJECTS,
       "Zub version contains a known bug. Please upgrade!"},
      {"platform 0.2.9.5-alpha", "", platform(4, "0.2.9.5-alpha"), ROUTER_ADDED_SUCCESSFULLY,
       kAccepted},
      {"platform 0.0.9.10, before 0.2.4.18-rc and our own line", "",
       platform(4, "0.0.9.10"), ROUTER_AUTHDIR_REJECTS,
       "Zub version is insecure or unsupported. Please upgrade!"},
      {"platform of our own release line", "", platform(4, get_short_version()),
       ROUTER_ADDED_SUCCESSFULLY, kAccepted},
      {"a malformed platform", "", desc(4, [](dirgen::DescLayout &l) { l.platform = "Zub x.y"; }),
       ROUTER_AUTHDIR_REJECTS, "Malformed platform string."},
      {"no ntor key", "",
       desc(5,
            [](dirgen::DescLayout &l) {
              l.ed25519 = false;
              // The trailing space in the prefix matters: it selects the key line itself and not
              // other items whose keyword merely begins with "ntor-onion-key".
              l.edit = [](std::vector<std::string> &items) {
                std::erase_if(items, [](const std::string &i) {
                  return i.rfind("ntor-onion-key ", 0) == 0;
                });
              };
            }),
       ROUTER_AUTHDIR_REJECTS, "Missing ntor curve25519 onion key. Please upgrade!"},
      {"a cosmetic change", desc(6), later(6), ROUTER_IS_ALREADY_KNOWN,
       "Not replacing router descriptor; no information has changed since the last one with "
       "this identity."},
      {"a real change", desc(6), later(6, [](dirgen::DescLayout &l) { l.or_port = "9002"; }),
       ROUTER_ADDED_SUCCESSFULLY, "Valid server updated"},
      // Relays back after hours with other keys: no mere cosmetic change.
      {"the same RSA identity with another Ed25519 key", hours_ago(7), restarted(7, 8),
       ROUTER_AUTHDIR_REJECTS, kKeypairMsg},
      {"another RSA identity with the same Ed25519 key", hours_ago(8), restarted(9, 8),
       ROUTER_AUTHDIR_REJECTS, kKeypairMsg},
      {"the Ed25519 key dropped", hours_ago(7),
       restarted(7, 7, [](dirgen::DescLayout &l) { l.ed25519 = false; }),
       ROUTER_AUTHDIR_REJECTS, kKeypairMsg},
      {"an empty body", "", "", ROUTER_IS_ALREADY_KNOWN, "No descriptors found in your POST."},
      {"a body without documents", "", "hello\n", ROUTER_IS_ALREADY_KNOWN,
       "No descriptors found in your POST."},
      {"one good and one oversized", "", desc(10) + sized(11, 20001), ROUTER_AUTHDIR_REJECTS,
       "Router descriptor was too large."},
      {"an extra-info without its descriptor", "", ei, ROUTER_BAD_EI,
       "No corresponding router descriptor for extra-info descriptor"},
      {"a descriptor with its extra-info", "", with_ei + ei, ROUTER_ADDED_SUCCESSFULLY,
       kAccepted},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Key pins and held descriptors would otherwise carry over. Relay 4 appears in several rows
    // and relay 7 in two, and each row must be judged as that relay's first contact.
    reset_state();
    if (!c.before.empty()) {
      // Stops the test if the preparation fails, because the result of `body` would then be judged
      // against the wrong state.
      ASSERT_EQ(upload(c.before).r, ROUTER_ADDED_SUCCESSFULLY);
    }
    const Upload u = upload(c.body);
    EXPECT_EQ(u.r, c.r);
    EXPECT_EQ(u.msg, c.msg);
  }
}

TEST_F(Admission, AcceptedDescriptorIsHeldWithItsAnnotations)
{
  ASSERT_EQ(upload(desc(0), "127.0.0.9").r, ROUTER_ADDED_SUCCESSFULLY);
  const routerinfo_t *ri = router_get_by_id_digest(dirgen::relay(0).id_digest.data());
  ASSERT_NE(ri, nullptr);
  // The annotations are taken by pointer and length, since they are a stretch of bytes whose end
  // is given by annotations_len.
  const std::string annotations(signed_descriptor_get_annotations(&ri->cache_info),
                                ri->cache_info.annotations_len);
  // Position 0 means the upload time comes first; the newlines around the source pattern below
  // require it to fill a line of its own.
  EXPECT_EQ(annotations.find("@uploaded-at "), 0u) << annotations;
  EXPECT_NE(annotations.find("\n@source \"127.0.0.9\"\n"), std::string::npos) << annotations;
  // Admitting it pinned its keys.
  const dirgen::Relay &r = dirgen::relay(0);
  // The check looks up the pair of RSA digest and Ed25519 key, so KEYPIN_FOUND shows that the two
  // were recorded together.
  EXPECT_EQ(keypin_check(reinterpret_cast<const uint8_t *>(r.id_digest.data()),
                         reinterpret_cast<const uint8_t *>(r.master_pk.data())),
            KEYPIN_FOUND);
}

TEST_F(Admission, PrivateAddressIsRefusedUnlessAllowed)
{
  get_options_mutable()->DirAllowPrivateAddresses = 0;
  LogCapture logs(LOG_INFO);
  const Upload u = upload(desc(0));
  EXPECT_EQ(u.r, ROUTER_AUTHDIR_REJECTS);
  EXPECT_EQ(u.msg, "Rejected: Address is a private address.");
  EXPECT_TRUE(logs.contains("published internal IP address. Refusing."));
  EXPECT_TRUE(logs.contains("has invalid address. Not adding (Contact \"ops <ops@example.org>\", "
                            "Platform \"Zub 0.4.8.1 on Linux\")."));
  // With the option still off, a public address gets through, which shows that the address caused
  // the refusal above and not the changed option alone.
  const Upload public_one = upload(desc(1, [](dirgen::DescLayout &l) { l.address = "8.8.4.4"; }));
  EXPECT_EQ(public_one.r, ROUTER_ADDED_SUCCESSFULLY) << public_one.msg;
}

TEST_F(Admission, WithoutKeyPinningAChangedKeyReplacesThePin)
{
  // The same pair of uploads is refused with the keypair message in UploadTable, where pinning is
  // on.
  get_options_mutable()->AuthDirPinKeys = 0;
  const dirgen::Relay &r = dirgen::relay(7), &other = dirgen::relay(8);
  const auto *rsa = reinterpret_cast<const uint8_t *>(r.id_digest.data());
  ASSERT_EQ(upload(hours_ago(7)).r, ROUTER_ADDED_SUCCESSFULLY);
  const Upload u = upload(restarted(7, 8));
  EXPECT_EQ(u.r, ROUTER_ADDED_SUCCESSFULLY) << u.msg;
  // RSA identity 7 must now be paired with relay 8's Ed25519 key. The second check asks for the
  // old pair and expects a mismatch, so the new pin has taken the place of the first instead of
  // joining it.
  EXPECT_EQ(keypin_check(rsa, reinterpret_cast<const uint8_t *>(other.master_pk.data())),
            KEYPIN_FOUND);
  EXPECT_EQ(keypin_check(rsa, reinterpret_cast<const uint8_t *>(r.master_pk.data())),
            KEYPIN_MISMATCH);
}

TEST_F(Admission, UploadsAreJournalled)
{
  const std::string journal = dir_.path("key-pinning-journal");
  ASSERT_EQ(keypin_open_journal(journal.c_str()), 0);
  ASSERT_EQ(upload(desc(0) + desc(1)).r, ROUTER_ADDED_SUCCESSFULLY);
  // A republication with unchanged keys must not add a line; the count of four below depends on
  // it.
  ASSERT_EQ(upload(later(0)).r, ROUTER_IS_ALREADY_KNOWN);
  // The journal is closed before it is read, so the lines are checked in the finished file.
  keypin_close_journal();
  std::ifstream in(journal);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1].rfind("@opened-at ", 0), 0u);
  for (int i : {0, 1}) {
    const dirgen::Relay &r = dirgen::relay(i);
    EXPECT_EQ(lines[size_t(2 + i)],
              dirgen::b64_nopad(r.id_digest) + " " + dirgen::b64_nopad(r.master_pk));
  }
}

TEST_F(Admission, ApprovedRoutersSetStatusesAndReloadRejudgesTheHeldRelays)
{
  // The list also exercises the reader: a keyword in mixed case, a fingerprint split by a space
  // after 20 digits, and a fingerprint of four digits. The last one is skipped with a log message
  // and does not make the load fail.
  write_approved("# approved routers\n"
                 "!ReJeCt " + fp(0) + "\n"
                 "!badexit " + fp(1) + "\n"
                 "!invalid " + fp(2) + "\n"
                 "somenick " + fp(3).substr(0, 20) + " " + fp(3).substr(20) + "\n"
                 "!reject 1234\n");
  LogCapture logs(LOG_INFO);
  ASSERT_EQ(dirserv_load_fingerprint_file(), 0);
  EXPECT_TRUE(logs.contains("Invalid fingerprint (nickname '!reject', fingerprint 1234). "
                            "Skipping."));
  EXPECT_TRUE(dirserv_fingerprint_is_listed(dirgen::relay(3).id_digest.data()));

  // The refused relay is tried first; relays 1 to 3 are then admitted so that their nodes exist
  // for the flag checks.
  const Upload rejected = upload(desc(0));
  EXPECT_EQ(rejected.r, ROUTER_AUTHDIR_REJECTS);
  EXPECT_EQ(rejected.msg, kRejectedMsg);
  for (int i : {1, 2, 3})
    ASSERT_EQ(upload(desc(i)).r, ROUTER_ADDED_SUCCESSFULLY) << i;
  // Looks the node up again on each call, so no pointer is kept across the reload, which drops
  // relay 1. It must not be used for a relay that has no node, since the callers dereference the
  // result.
  auto node = [](int i) { return node_get_by_id(dirgen::relay(i).id_digest.data()); };
  EXPECT_TRUE(node(1)->is_bad_exit);
  EXPECT_TRUE(node(1)->is_valid);
  EXPECT_FALSE(node(2)->is_valid);
  EXPECT_FALSE(node(2)->is_bad_exit);
  EXPECT_TRUE(node(3)->is_valid);
  EXPECT_FALSE(node(3)->is_bad_exit);

  // Relay 1 is now refused and relay 2 valid again.
  write_approved("!reject " + fp(1) + "\n");
  logs.clear();
  // Loading replaces the whole list and judges the relays already held without a new upload. Relay
  // 1 loses its descriptor, and relay 2 becomes valid because its "!invalid" line is gone.
  ASSERT_EQ(dirserv_load_fingerprint_file(), 0);
  EXPECT_TRUE(logs.contains("is now rejected: " + std::string(kRejectedMsg)));
  EXPECT_EQ(router_get_by_id_digest(dirgen::relay(1).id_digest.data()), nullptr);
  EXPECT_TRUE(logs.contains("' is now valid."));
  EXPECT_TRUE(node(2)->is_valid);

  // A missing or malformed file keeps the list in force.
  for (const char *text : {"", "!reject \"" }) {
    SCOPED_TRACE(text);
    // The empty text stands for a missing file and the other for an unterminated quote. The first
    // load returns 0 and the second -1, yet relay 1 must stay rejected after both.
    if (*text)
      write_approved(text);
    else
      std::remove(dir_.path("approved-routers").c_str());
    EXPECT_EQ(dirserv_load_fingerprint_file(), *text ? -1 : 0);
    EXPECT_EQ(dirserv_get_listed_status(dirgen::relay(1).id_digest.data()), FP_REJECT);
    EXPECT_EQ(upload(desc(1, [&](dirgen::DescLayout &l) { l.published = now_ - 60; })).msg,
              kRejectedMsg);
  }
}

TEST_F(Admission, OwnFingerprintIsApproved)
{
  const dirgen::Relay &r = dirgen::relay(20);
  crypto_pk_t *pk = crypto_pk_new();
  const std::string pem = dirgen::public_pem(r.identity);
  ASSERT_EQ(crypto_pk_read_public_key_from_string(pk, pem.data(), pem.size()), 0);
  // Checked beforehand so that the listing afterwards can be credited to
  // dirserv_add_own_fingerprint().
  EXPECT_FALSE(dirserv_fingerprint_is_listed(r.id_digest.data()));
  EXPECT_EQ(dirserv_add_own_fingerprint(pk), 0);
  EXPECT_TRUE(dirserv_fingerprint_is_listed(r.id_digest.data()));
  // Status 0 means that no restriction flag is set: the identity is listed without being marked
  // rejected, invalid or a bad exit.
  EXPECT_EQ(dirserv_get_listed_status(r.id_digest.data()), 0u);
  crypto_pk_free(pk);
}

// The authority's address policies, set for one test from option lines and
// put back after it.
class PolicyScope {
 public:
  // Keeps the old list pointers and installs new lists, then parses the options, because the
  // uploads are judged by the parsed policies. An empty argument installs no list. The scope must
  // outlive the uploads it should govern.
  explicit PolicyScope(const char *reject, const char *invalid = "", const char *badexit = "")
  {
    or_options_t *o = get_options_mutable();
    saved_[0] = o->AuthDirReject;
    saved_[1] = o->AuthDirInvalid;
    saved_[2] = o->AuthDirBadExit;
    o->AuthDirReject = lines(reject);
    o->AuthDirInvalid = lines(invalid);
    o->AuthDirBadExit = lines(badexit);
    EXPECT_EQ(policies_parse_from_options(o), 0);
  }
  ~PolicyScope()
  {
    or_options_t *o = get_options_mutable();
    // Frees just the lists made by the constructor, then returns the saved pointers. Parsing again
    // afterwards is needed so that the active policies stop following the test's addresses.
    config_free_lines(o->AuthDirReject);
    config_free_lines(o->AuthDirInvalid);
    config_free_lines(o->AuthDirBadExit);
    o->AuthDirReject = saved_[0];
    o->AuthDirInvalid = saved_[1];
    o->AuthDirBadExit = saved_[2];
    (void)policies_parse_from_options(o);
  }

 private:
  static config_line_t *lines(const char *addresses)
  {
    if (!*addresses)
      return nullptr;
    config_line_t *l = nullptr;
    EXPECT_EQ(config_get_lines((std::string("x ") + addresses).c_str(), &l, 0), 0);
    return l;
  }
  // Holds the earlier reject, invalid and bad-exit lists, in that order, until the destructor puts
  // them back.
  config_line_t *saved_[3];
};

// The rules a consensus entry is judged by before its descriptor is
// fetched: the list and the address policies, no version.
TEST_F(Admission, WouldRejectByListAndAddressPolicy)
{
  PolicyScope policies("10.0.0.1");
  write_approved("!reject " + fp(0) + "\n!badexit " + fp(1) + "\n");
  ASSERT_EQ(dirserv_load_fingerprint_file(), 0);
  auto entry = [](int i, uint32_t addr) {
    routerstatus_t rs;
    // Zeroing the whole entry leaves every field not set below at zero, so the verdict cannot
    // depend on leftover stack bytes.
    memset(&rs, 0, sizeof(rs));
    memcpy(rs.identity_digest, dirgen::relay(i).id_digest.data(), DIGEST_LEN);
    strlcpy(rs.nickname, dirgen::relay(i).nickname.c_str(), sizeof(rs.nickname));
    rs.addr = addr;
    rs.or_port = 9001;
    return rs;
  };
  const routerstatus_t listed = entry(0, 0x7f000001), badexit = entry(1, 0x7f000001),
                       refused_addr = entry(2, 0x0a000001), plain = entry(3, 0x7f000001);
  EXPECT_TRUE(dirserv_would_reject_router(&listed));
  EXPECT_FALSE(dirserv_would_reject_router(&badexit));
  EXPECT_TRUE(dirserv_would_reject_router(&refused_addr));
  EXPECT_FALSE(dirserv_would_reject_router(&plain));

  // A descriptor at a refused address is refused with the address message.
  const Upload u = upload(desc(4, [](dirgen::DescLayout &l) { l.address = "10.0.0.1"; }));
  EXPECT_EQ(u.r, ROUTER_AUTHDIR_REJECTS);
  EXPECT_EQ(u.msg.rfind("Suspicious relay address range -- ", 0), 0u) << u.msg;
  EXPECT_NE(u.msg.find("bad-relays@authority.example.org mentioning your address(es) and "
                       "fingerprint(s)?"),
            std::string::npos);
}

TEST_F(Admission, AddressPoliciesMarkBadExitsAndInvalidRelays)
{
  PolicyScope policies("", "127.0.0.2", "127.0.0.1");
  LogCapture logs(LOG_INFO);
  ASSERT_EQ(upload(desc(0)).r, ROUTER_ADDED_SUCCESSFULLY);
  ASSERT_EQ(upload(desc(1, [](dirgen::DescLayout &l) { l.address = "127.0.0.2"; })).r,
            ROUTER_ADDED_SUCCESSFULLY);
  // Each relay is checked for both flags, because one policy must not set the flag of the other.
  EXPECT_TRUE(node_get_by_id(dirgen::relay(0).id_digest.data())->is_bad_exit);
  EXPECT_TRUE(node_get_by_id(dirgen::relay(0).id_digest.data())->is_valid);
  EXPECT_FALSE(node_get_by_id(dirgen::relay(1).id_digest.data())->is_valid);
  EXPECT_FALSE(node_get_by_id(dirgen::relay(1).id_digest.data())->is_bad_exit);
  EXPECT_TRUE(logs.contains("Marking 'testrelay0' as bad exit because of address '127.0.0.1'"));
  EXPECT_TRUE(logs.contains("Not marking 'testrelay1' valid because of address '127.0.0.2'"));
}

}  // namespace
