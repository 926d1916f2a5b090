/*
 * Tests the certificate store: loading from downloads and from the cache file, writing back,
 * dropping old certificates, lookups, and choosing which certificates to fetch. The fixture points
 * the cache at a temporary directory, configures authorities 0 to 2, and hooks the download code
 * so that requests land in a vector and the schedule clock stands still. Most tests generate
 * certificate text relative to the fixture's current time, load it, and then look at the store,
 * the file, the download statuses or the log. Store, authority list and hooks are process-wide, so
 * TearDown has to undo them before the next test.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/main.h"
#include "core/mainloop/mainloop.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authcert_internal.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/fs/files.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/dir_authorities.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "feature/nodelist/authcert_bad_keys.h"

namespace {

constexpr time_t kDay = 86400;

// Decodes one of the ten PEM test keys on first use and keeps it for the rest of the process, so
// callers must not free the result. The index must be 0 to 9 and is not checked. A key that fails
// to decode comes back null and is tried again on the next call.
EVP_PKEY *refused_key(int i)
{
  static EVP_PKEY *keys[10] = {};
  if (!keys[i]) {
    // A length of -1 makes OpenSSL take the text as a NUL-terminated string.
    BIO *bio = BIO_new_mem_buf(authcert_test::kRefusedSigningKeys[i], -1);
    keys[i] = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  return keys[i];
}

// Lives outside the fixture because record_fetch is a free function with no access to the test
// object. SetUp empties it, and tests that look at a second round of requests clear it themselves.
std::vector<std::string> fetched;
// Stores the resource as a std::string, so the record stays valid after the caller's buffer is
// gone. Nothing is sent and no result is reported back, so a test that needs a failed download
// reports it itself.
void record_fetch(int purpose, int, const char *resource, int, download_want_authority_t)
{
  EXPECT_EQ(purpose, DIR_PURPOSE_FETCH_CERTIFICATE);
  fetched.push_back(resource);
}

// Three configured authorities, no certificates, a private cache directory
// and a recorder in place of the directory client.
class CertStore : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The approximate time is set to the same second as now_, so code that reads it agrees with
    // the dates the tests put in their certificates.
    now_ = time(nullptr);
    update_approx_time(now_);
    or_options_t *o = get_options_mutable();
    // The original pointer is kept, not freed, and TearDown puts it back. The replacement is a
    // heap copy because TearDown releases it with zub_free.
    saved_cache_ = o->CacheDirectory;
    o->CacheDirectory = zub_strdup(dir_.root().c_str());
    for (int i = 0; i < 3; ++i) {
      dirgen::configure_authority(i)->addr = 0x7f000001;
    }
    fetched.clear();
    dlstatus_hooks()->fetch = record_fetch;
    // Schedules made during a test start from its now, not a later second.
    clock_ = now_;
    // The lambda captures nothing, so it can read the static clock_ but not the member now_.
    dlstatus_hooks()->now = [] { return clock_; };
  }
  void TearDown() override
  {
    // The hooks are cleared first, so nothing that runs later in the process still reaches the
    // recorder or the stopped clock.
    dlstatus_hooks()->fetch = nullptr;
    dlstatus_hooks()->now = nullptr;
    networkstatus_free_all();
    dirlist_free_all();
    authcert_free_all();
    or_options_t *o = get_options_mutable();
    // This frees whatever string is installed now, so a test that swaps CacheDirectory has to put
    // the fixture's own string back.
    zub_free(o->CacheDirectory);
    o->CacheDirectory = saved_cache_;
  }
  // Returns the text of one certificate. A null signing key leaves the choice to the generator,
  // which uses the authority's usual key, the one behind sk_digest; passing spare_key gives the
  // same identity a second signing key. With dir_address false the certificate names no address.
  static std::string cert(int authority, time_t published, time_t expires,
                          EVP_PKEY *signing = nullptr, bool dir_address = true)
  {
    dirgen::CertLayout l;
    l.authority = authority;
    l.published = published;
    l.expires = expires;
    l.signing = signing;
    l.dir_address = dir_address;
    return dirgen::certificate(l);
  }
  std::string cached() const
  {
    // A missing file reads as "(missing)", so a comparison can tell it from a file that exists but
    // is empty.
    char *s = read_file_to_str(dir_.path("cached-certs").c_str(), RFTS_QUIET_MISSING, nullptr);
    std::string out = s ? s : "(missing)";
    zub_free(s);
    return out;
  }
  static int held()
  {
    // The list only borrows the certificates: freeing it leaves them in the store, and tests go on
    // to look them up after calling this.
    smartlist_t *all = smartlist_new();
    authority_cert_get_all(all);
    int n = smartlist_len(all);
    smartlist_free(all);
    return n;
  }
  TempDir dir_;
  char *saved_cache_ = nullptr;
  time_t now_ = 0;
  static inline time_t clock_ = 0;
};

TEST_F(CertStore, DownloadedCertsAreWrittenWholeAndAStartUpLoadDoesNotRewrite)
{
  const std::string a = cert(0, now_ - kDay, now_ + 300 * kDay);
  const std::string b = cert(1, now_ - kDay, now_ + 300 * kDay);
  // The third argument asks for the file to be written as part of the load, which is why the
  // changed flag is already clear on return. Tests that pass 0 leave the file alone.
  ASSERT_EQ(trusted_dirs_load_certs_from_string((a + b).c_str(), CERT_SOURCE_DL_BY_ID, 1, nullptr),
            0);
  EXPECT_FALSE(authcert_certs_changed_());
  const std::string file = cached();
  // Texts exactly as received, in some order, with nothing between them.
  EXPECT_TRUE(file == a + b || file == b + a) << file;
  struct stat st1 {};
  ASSERT_EQ(stat(dir_.path("cached-certs").c_str(), &st1), 0);
  // Only the owner may read or write the cache file; the mask drops the file type bits from the
  // mode.
  EXPECT_EQ(st1.st_mode & 0777, 0600u);

  // Emptying the store while the file stays behind imitates a restart.
  authcert_free_all();
  ASSERT_EQ(trusted_dirs_reload_certs(), 0);
  EXPECT_EQ(held(), 2);
  // Certificates read from the file are not a change, so the flush below has nothing to write and
  // the inode stays the same.
  EXPECT_FALSE(authcert_certs_changed_());
  trusted_dirs_flush_certs_to_disk();
  struct stat st2 {};
  ASSERT_EQ(stat(dir_.path("cached-certs").c_str(), &st2), 0);
  EXPECT_EQ(st1.st_ino, st2.st_ino);  // every rewrite renames a new file in
  EXPECT_EQ(cached(), file);
}

TEST_F(CertStore, MissingFileIsNoErrorAndBadTextKeepsWhatCameBefore)
{
  // No file has been written yet, so this is the first start: success with an empty store.
  EXPECT_EQ(trusted_dirs_reload_certs(), 0);
  EXPECT_EQ(held(), 0);
  const std::string good = cert(0, now_ - kDay, now_ + 300 * kDay);
  // The good certificate comes first and the broken one after it. The call reports -1 but keeps
  // the good one, and the flag stays set because no write was asked for.
  EXPECT_EQ(trusted_dirs_load_certs_from_string((good + "dir-key-certificate-version 3\nfoo\n").c_str(),
                                                CERT_SOURCE_DL_BY_ID, 0, nullptr),
            -1);
  EXPECT_EQ(held(), 1);
  EXPECT_TRUE(authcert_certs_changed_());
}

TEST_F(CertStore, FailedWriteKeepsTheChangedFlagSoTheNextFlushRetries)
{
  const std::string a = cert(0, now_ - kDay, now_ + 300 * kDay);
  or_options_t *o = get_options_mutable();
  char *real = o->CacheDirectory;
  // The parent directory does not exist, so the write must fail. The load still returns 0, since
  // the certificate itself was accepted.
  o->CacheDirectory = zub_strdup(dir_.path("absent/dir").c_str());
  {
    LogCapture logs;
    ASSERT_EQ(trusted_dirs_load_certs_from_string(a.c_str(), CERT_SOURCE_DL_BY_ID, 1, nullptr), 0);
    EXPECT_TRUE(logs.contains("Error writing certificates to disk."));
  }
  EXPECT_TRUE(authcert_certs_changed_());
  zub_free(o->CacheDirectory);
  // The fixture's string goes back before the retry, both so that the flush finds a real directory
  // and so that TearDown frees the right pointer.
  o->CacheDirectory = real;
  trusted_dirs_flush_certs_to_disk();
  EXPECT_FALSE(authcert_certs_changed_());
  EXPECT_EQ(cached(), a);
}

TEST_F(CertStore, OldCertificatesGoAfterTwoDays)
{
  // Times are offsets from now_. The cases sit on both sides of two days: a successor out for 3
  // days removes the older certificate even though it has 300 days left, while one out for 1 day
  // does not. With a 1-day-old successor, an older certificate expired for 1 day stays and one
  // expired for 3 days goes. A successor dated a day ahead removes nothing, even 5 days after
  // expiry.
  const struct {
    const char *name;
    time_t old_published, old_expires, new_published;
    bool old_kept;
  } cases[] = {
      {"successor 3 days old drops an unexpired one", -10 * kDay, 300 * kDay, -3 * kDay, false},
      {"successor 1 day old keeps an unexpired one", -10 * kDay, 300 * kDay, -1 * kDay, true},
      {"successor 1 day old, expired 1 day ago", -10 * kDay, -1 * kDay, -1 * kDay, true},
      {"successor 1 day old, expired 3 days ago", -10 * kDay, -3 * kDay, -1 * kDay, false},
      {"successor published in the future protects", -10 * kDay, -5 * kDay, 1 * kDay, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string older = cert(0, now_ + c.old_published, now_ + c.old_expires);
    const std::string newer = cert(0, now_ + c.new_published, now_ + 300 * kDay, dirgen::spare_key(0));
    // The newer certificate is loaded first, so the newest one cannot be found by taking the last
    // added. No write is requested here, so a file seen below comes from the removal.
    ASSERT_EQ(trusted_dirs_load_certs_from_string((newer + older).c_str(), CERT_SOURCE_STORE, 0,
                                                  nullptr),
              0);
    ASSERT_EQ(held(), 2);
    trusted_dirs_remove_old_certs();
    EXPECT_EQ(held(), c.old_kept ? 2 : 1);
    authority_cert_t *newest = authority_cert_get_newest_by_id(dirgen::authority(0).id_digest.data());
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->cache_info.published_on, now_ + c.new_published);
    if (!c.old_kept) {
      EXPECT_EQ(cached(), newer);  // the removal was written out
    }
    // Each case starts with an empty store and no file; otherwise the count of 2 and the file
    // comparison would include certificates from the case before.
    authcert_free_all();
    unlink(dir_.path("cached-certs").c_str());
  }
}

TEST_F(CertStore, RepeatedDownloadCountsA404)
{
  const dirgen::Authority &a0 = dirgen::authority(0);
  const std::string a = cert(0, now_ - kDay, now_ + 300 * kDay);
  ASSERT_EQ(trusted_dirs_load_certs_from_string(a.c_str(), CERT_SOURCE_DL_BY_ID, 0, nullptr), 0);
  // This status tracks requests by identity alone. The pointer is kept through the test, so later
  // changes are read from the same object.
  download_status_t *by_id = id_only_download_status_for_authority_id(a0.id_digest.data());
  ASSERT_NE(by_id, nullptr);
  EXPECT_EQ(download_status_get_n_failures(by_id), 0);

  // From the file: no failure.
  ASSERT_EQ(trusted_dirs_load_certs_from_string(a.c_str(), CERT_SOURCE_STORE, 0, nullptr), 0);
  EXPECT_EQ(download_status_get_n_failures(by_id), 0);
  {
    LogCapture logs;
    // Being sent a certificate that is already held means the download brought nothing new, so it
    // counts as a failure, unlike the same text read from the file just above.
    ASSERT_EQ(trusted_dirs_load_certs_from_string(a.c_str(), CERT_SOURCE_DL_BY_ID, 0, nullptr), 0);
    EXPECT_TRUE(logs.contains("Got a certificate for auth0, but we already have it."));
  }
  EXPECT_EQ(download_status_get_n_failures(by_id), 1);
  EXPECT_EQ(held(), 1);
  EXPECT_FALSE(authority_cert_dl_looks_uncertain(a0.id_digest.data()));
  // A null signing key digest charges the failure to the identity-only status. That makes two: one
  // failure does not yet look uncertain, the second does.
  authority_cert_dl_failed(a0.id_digest.data(), nullptr, 404);
  EXPECT_TRUE(authority_cert_dl_looks_uncertain(a0.id_digest.data()));

  // Looking for missing certificates finds this one current: its statuses
  // are reset, the pair's made.
  authority_certs_fetch_missing(nullptr, now_, nullptr);
  EXPECT_EQ(download_status_get_n_failures(by_id), 0);
  download_status_t *pair =
      download_status_for_authority_id_and_sk(a0.id_digest.data(), a0.sk_digest.data());
  ASSERT_NE(pair, nullptr);
  // A repeat that was requested by identity and signing key is charged to the pair's status, and
  // the identity's count stays at 0.
  ASSERT_EQ(trusted_dirs_load_certs_from_string(a.c_str(), CERT_SOURCE_DL_BY_ID_SK, 0, nullptr), 0);
  EXPECT_EQ(download_status_get_n_failures(pair), 1);
  EXPECT_EQ(download_status_get_n_failures(by_id), 0);
}

TEST_F(CertStore, NewerCertificateMovesTheAuthorityAddressUnlessItNamesNoPort)
{
  const dirgen::Authority &a0 = dirgen::authority(0);
  dir_server_t *ds = trusteddirserver_get_by_v3_auth_digest(a0.id_digest.data());
  ASSERT_NE(ds, nullptr);
  // Only the numeric address and the port are changed; the text in ds->address still names the
  // loopback address.
  ds->addr = 0x0a010101;
  ds->dir_port = 80;
  // No address in the certificate: nothing moves, the stamp does.
  ASSERT_EQ(trusted_dirs_load_certs_from_string(cert(0, now_ - 2 * kDay, now_ + 300 * kDay,
                                                     nullptr, false)
                                                    .c_str(),
                                                CERT_SOURCE_DL_BY_ID, 0, nullptr),
            0);
  EXPECT_EQ(ds->addr, 0x0a010101u);
  EXPECT_EQ(ds->dir_port, 80);
  // The stamp takes the certificate's publication time, not the time of loading. The next
  // certificate is published a day later and so counts as newer.
  EXPECT_EQ(ds->addr_current_at, now_ - 2 * kDay);

  LogCapture logs;
  ASSERT_EQ(trusted_dirs_load_certs_from_string(
                cert(0, now_ - kDay, now_ + 300 * kDay, dirgen::spare_key(0)).c_str(),
                CERT_SOURCE_DL_BY_ID, 0, nullptr),
            0);
  EXPECT_EQ(ds->addr, 0x7f000001u);
  EXPECT_EQ(ds->dir_port, a0.dir_port);
  EXPECT_STREQ(ds->address, "127.0.0.1");
  // The old address in the message is the untouched ds->address text, so it reads as loopback with
  // port 80 although ds->addr held another value.
  EXPECT_TRUE(logs.contains("Updating address for directory authority auth0 from 127.0.0.1:80 "
                            "to 127.0.0.1:" + std::to_string(a0.dir_port) +
                            " based on certificate."));
}

TEST_F(CertStore, UnknownAuthorityIsNotKeptByAClient)
{
  LogCapture logs;
  // Authority 5 is not among the three configured. The load still returns 0, as the text is well
  // formed; the certificate is just not kept.
  ASSERT_EQ(trusted_dirs_load_certs_from_string(cert(5, now_ - kDay, now_ + 300 * kDay).c_str(),
                                                CERT_SOURCE_DL_BY_ID, 0, nullptr),
            0);
  EXPECT_EQ(held(), 0);
  EXPECT_TRUE(logs.contains("Not adding downloaded certificate for unrecognized directory "
                            "authority with signing key " +
                            dirgen::hex(dirgen::authority(5).sk_digest)));
}

TEST_F(CertStore, Lookups)
{
  const dirgen::Authority &a0 = dirgen::authority(0);
  // Authority 0 gets two certificates: one 3 days old with its usual key and one 1 day old with
  // the spare key. The newest lookup must return the second and the lookup by the usual key the
  // first.
  ASSERT_EQ(trusted_dirs_load_certs_from_string(
                (cert(0, now_ - 3 * kDay, now_ + 300 * kDay) +
                 cert(0, now_ - kDay, now_ + 300 * kDay, dirgen::spare_key(0)) +
                 cert(1, now_ - kDay, now_ + 300 * kDay))
                    .c_str(),
                CERT_SOURCE_STORE, 0, nullptr),
            0);
  EXPECT_EQ(held(), 3);
  authority_cert_t *newest = authority_cert_get_newest_by_id(a0.id_digest.data());
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(newest->cache_info.published_on, now_ - kDay);
  authority_cert_t *by_sk = authority_cert_get_by_sk_digest(a0.sk_digest.data());
  ASSERT_NE(by_sk, nullptr);
  EXPECT_EQ(by_sk->cache_info.published_on, now_ - 3 * kDay);
  EXPECT_EQ(authority_cert_get_by_digests(a0.id_digest.data(), a0.sk_digest.data()), by_sk);
  // Both digests have to belong to the same certificate; authority 1 with authority 0's signing
  // key matches none.
  EXPECT_EQ(authority_cert_get_by_digests(dirgen::authority(1).id_digest.data(),
                                          a0.sk_digest.data()),
            nullptr);
  EXPECT_EQ(authority_cert_get_newest_by_id(dirgen::authority(2).id_digest.data()), nullptr);
}

TEST_F(CertStore, MissingIdentitiesAndPairsMakeOneResourceEach)
{
  std::string all_three = "fp/";
  for (int i = 0; i < 3; ++i)
    all_three += (i ? "+" : "") + dirgen::hex(dirgen::authority(i).id_digest);
  // Without a consensus there are no signing keys to look for, so the identities with no
  // certificate are joined into a single request.
  authority_certs_fetch_missing(nullptr, now_, nullptr);
  ASSERT_EQ(fetched, std::vector<std::string>{all_three});

  // Until the schedule allows, the same identities are not asked again.
  fetched.clear();
  // After a failure the next attempt lies later than the stopped clock, so asking again at now_
  // must produce nothing.
  for (int i = 0; i < 3; ++i)
    authority_cert_dl_failed(dirgen::authority(i).id_digest.data(), nullptr, 404);
  authority_certs_fetch_missing(nullptr, now_, nullptr);
  EXPECT_TRUE(fetched.empty());

  // Certificates held for all three; a consensus signed by auth0 with
  // another key asks for that pair.
  fetched.clear();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(trusted_dirs_load_certs_from_string(cert(i, now_ - kDay, now_ + 300 * kDay).c_str(),
                                                  CERT_SOURCE_STORE, 0, nullptr),
              0);
  dirgen::NsLayout layout;
  layout.voters = {0, 1, 2};
  layout.entries = dirgen::relays(2);
  // Authority 0 signs with its spare key while the store holds the certificate for its usual one,
  // so that pair is missing. Authority 1 signs with the key it has a certificate for, and
  // authority 2 does not sign.
  layout.signers = {dirgen::Signer{0, "", dirgen::spare_key(0), "", ""},
                    dirgen::Signer{1, "", nullptr, "", ""}};
  const std::string doc = dirgen::networkstatus(layout);
  networkstatus_t *ns = networkstatus_parse_vote_from_string(doc.c_str(), nullptr, NS_TYPE_CONSENSUS);
  ASSERT_NE(ns, nullptr);
  EVP_PKEY *spare = dirgen::spare_key(0);
  dirgen::CertLayout l;
  l.signing = spare;
  // The spare key's digest is read back from a certificate made with it, which is parsed but not
  // added to the store, so the pair is still missing when the fetch runs.
  const std::string spare_sk_hex = [&] {
    authority_cert_t *c = authority_cert_parse_from_string(dirgen::certificate(l).c_str(), nullptr);
    std::string h = dirgen::hex(std::string(c->signing_key_digest, DIGEST_LEN));
    authority_cert_free(c);
    return h;
  }();
  authority_certs_fetch_missing(ns, now_, nullptr);
  EXPECT_EQ(fetched, std::vector<std::string>{"fp-sk/" + dirgen::hex(dirgen::authority(0).id_digest) +
                                              "-" + spare_sk_hex});
  networkstatus_vote_free(ns);
}

TEST_F(CertStore, FetchesInFlightAreNotRepeatedUnlessMarkedForClose)
{
  // The event loop has to exist before connections are made; the clean-up at the end goes in the
  // opposite order.
  zub_libevent_cfg cfg = {};
  zub_libevent_initialize(&cfg);
  const std::string id0 = dirgen::hex(dirgen::authority(0).id_digest);
  const std::string id1 = dirgen::hex(dirgen::authority(1).id_digest);
  const std::string id2 = dirgen::hex(dirgen::authority(2).id_digest);
  // Registers a directory connection that looks like a running certificate fetch for the given
  // resource.
  auto add_fetch = [](const std::string &resource, bool marked) {
    connection_t *dir = connection_new(CONN_TYPE_DIR, AF_INET);
    dir->purpose = DIR_PURPOSE_FETCH_CERTIFICATE;
    TO_DIR_CONN(dir)->requested_resource = zub_strdup(resource.c_str());
    // A fetch over a circuit: linked to its stream, no socket of its own.
    connection_t *ap = connection_new(CONN_TYPE_AP, AF_INET);
    connection_link_connections(dir, ap);
    connection_add(dir);
    connection_add(ap);
    if (marked)
      dir->marked_for_close = 1;
  };
  add_fetch("fp/" + id0 + "+" + id1, false);
  // A connection marked for close will bring no answer, so its identity must be requested again,
  // while the two joined by "+" in the open one are left out.
  add_fetch("fp/" + id2, true);
  authority_certs_fetch_missing(nullptr, now_, nullptr);
  EXPECT_EQ(fetched, std::vector<std::string>{"fp/" + id2});
  connection_free_all();
  mainloop_free_all();
  zub_libevent_free_all();
}

TEST_F(CertStore, EveryRefusedTestKeyIsRefused)
{
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(refused_key(i), nullptr);
    // Parsing accepts these certificates, as their signatures are good; refusing the key is a
    // separate check. The ordinary key at the end shows that the check does not refuse everything.
    authority_cert_t *c = authority_cert_parse_from_string(
        cert(0, now_ - kDay, now_ + 300 * kDay, refused_key(i)).c_str(), nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(authority_cert_is_blacklisted(c));
    authority_cert_free(c);
  }
  authority_cert_t *c =
      authority_cert_parse_from_string(cert(0, now_ - kDay, now_ + 300 * kDay).c_str(), nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(authority_cert_is_blacklisted(c));
  authority_cert_free(c);
}

TEST_F(CertStore, RefusedKeyFailsAVoteAndIsIgnoredInAConsensus)
{
  EVP_PKEY *bad = refused_key(3);
  const std::string bad_cert = cert(0, now_ - kDay, now_ + 300 * kDay, bad);
  authority_cert_t *parsed = authority_cert_parse_from_string(bad_cert.c_str(), nullptr);
  ASSERT_NE(parsed, nullptr);
  const std::string bad_hex = dirgen::hex(std::string(parsed->signing_key_digest, DIGEST_LEN));
  authority_cert_free(parsed);

  // A vote carrying that certificate and signed with that key.
  dirgen::NsLayout vote;
  vote.vote = true;
  vote.voters = {0};
  vote.entries = dirgen::relays(2);
  std::string doc = dirgen::networkstatus(vote);
  // This must match the certificate embedded in the vote byte for byte, or it cannot be found and
  // swapped.
  const std::string good_cert = dirgen::certificate(dirgen::CertLayout{0});
  const size_t at = doc.find(good_cert);
  ASSERT_NE(at, std::string::npos);
  doc.replace(at, good_cert.size(), bad_cert);
  // The signed part ends right after the space that follows the keyword. Swapping the certificate
  // invalidated the old signature, so the text is cut there and signed again with the refused key.
  // The signature is then correct, and the rejection can only be put down to the key.
  doc.resize(doc.find("directory-signature ") + strlen("directory-signature "));
  const std::string signed_part = doc;
  doc += dirgen::hex(dirgen::authority(0).id_digest) + " " + bad_hex + "\n";
  doc += dirgen::armor("SIGNATURE", dirgen::rsa_sign_raw(bad, dirgen::sha1(signed_part)));
  {
    LogCapture logs;
    EXPECT_EQ(networkstatus_parse_vote_from_string(doc.c_str(), nullptr, NS_TYPE_VOTE), nullptr);
    EXPECT_TRUE(logs.contains("Rejecting vote signature made with blacklisted signing key " +
                              bad_hex));
  }

  // A consensus whose auth0 signature is made with it, the certificate held.
  ASSERT_EQ(trusted_dirs_load_certs_from_string(bad_cert.c_str(), CERT_SOURCE_STORE, 0, nullptr), 0);
  // Certificates for the other two are loaded as well, so a missing certificate cannot be the
  // reason the consensus fails.
  for (int i = 1; i < 3; ++i)
    ASSERT_EQ(trusted_dirs_load_certs_from_string(cert(i, now_ - kDay, now_ + 300 * kDay).c_str(),
                                                  CERT_SOURCE_STORE, 0, nullptr),
              0);
  dirgen::NsLayout cons;
  cons.voters = {0, 1, 2};
  cons.entries = dirgen::relays(2);
  // Two of three authorities sign, which would be a majority if the refused signature counted;
  // with it ignored, one is left.
  cons.signers = {dirgen::Signer{0, "", bad, "", ""}, dirgen::Signer{1, "", nullptr, "", ""}};
  const std::string cdoc = dirgen::networkstatus(cons);
  networkstatus_t *ns =
      networkstatus_parse_vote_from_string(cdoc.c_str(), nullptr, NS_TYPE_CONSENSUS);
  ASSERT_NE(ns, nullptr);
  LogCapture logs;
  // One good signature of three is not enough; the refused one is not counted.
  EXPECT_LT(networkstatus_check_consensus_signature(ns, 0), 0);
  EXPECT_TRUE(logs.contains("Ignoring a consensus signature made with deprecated signing key " +
                            bad_hex));
  networkstatus_vote_free(ns);
}

}  // namespace
