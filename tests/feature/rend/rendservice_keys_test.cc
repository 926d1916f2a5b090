// The files of a version-2 service directory, checked against OpenSSL's
// reading of the key the daemon wrote.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "feature/rend/rendparse.h"
#include "feature/rend/rendservice.h"
#include "feature/rend/rendservice_internal.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "support/log_capture.h"
#include "support/options.h"
#include "support/temp_dir.h"

namespace {

// Takes services through rend_service_load_all_keys() in a temporary directory and judges the
// result by file content, permission bits and presence. The fixture sets the options and then
// initialises the service list; service() registers an entry, and the next load creates its files
// or reads them back. A reload first drops the key held in memory, so what it yields has to come
// from disk. Options, directory and the global rend_service_list are shared within a test, so a
// load walks the services registered earlier too.
std::string slurp(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The mask drops the file type bits, so a regular file of st_mode 0100600 gives 0600. A failed
// stat gives -1, which equals no mode, so comparing modes also proves that the path exists.
int mode_of(const std::string &path)
{
  struct stat st;
  if (stat(path.c_str(), &st) < 0)
    return -1;
  return int(st.st_mode & 0777);
}

bool exists(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The service ID of the PEM private key in `path`, computed by OpenSSL
// alone: base32 of the first 10 bytes of SHA-1 of the DER public key.
std::string id_from_pem_file(const std::string &path)
{
  // Each failure returns an empty string, which the caller has to rule out before it compares IDs.
  FILE *f = fopen(path.c_str(), "r");
  if (!f)
    return "";
  EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (!k)
    return "";
  unsigned char *der = nullptr;
  // A null der makes OpenSSL allocate the buffer, hence OPENSSL_free below. For an RSA key this
  // writes the bare modulus and exponent structure; i2d_PUBKEY would wrap it in an algorithm
  // identifier and so change the hash.
  const int len = i2d_PublicKey(k, &der);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(der, size_t(len), md);
  OPENSSL_free(der);
  EVP_PKEY_free(k);
  // Ten bytes are 80 bits, at 5 bits a character 16 characters, and one more for the terminating
  // NUL.
  char b32[17];
  base32_encode(b32, sizeof(b32), md, 10);
  return b32;
}

// Fixture that owns the directory and the options; the services belong to the global list, which
// TearDown empties. A test that takes a service off the list has to free it itself.
class RendServiceKeys : public testing::Test {
 protected:
  void SetUp() override
  {
    use_options("");
    rend_service_init();
  }
  void TearDown() override { rend_service_free_all(); }
  void use_options(const std::string &extra)
  {
    // The options are built anew from the text at each call, so DataDirectory has to be set again
    // each time.
    or_options_t *o = options_.use(extra);
    o->DataDirectory = zub_strdup(tmp_.root().c_str());  // new keys take the lock there
  }
  // A fresh live service of `dir` (under the temporary root) with
  // `clients` under `auth`, as the configuration makes it.
  rend_service_t *service(const std::string &dir, rend_auth_type_t auth = REND_NO_AUTH,
                          std::vector<std::string> clients = {})
  {
    // Zeroed memory leaves private_key null and dir_group_readable 0, and clients stays null
    // unless an authorization type is given.
    auto *s = zub_new_zero<rend_service_t>();
    s->directory = zub_strdup(tmp_.path(dir).c_str());
    s->ports = smartlist_new();
    s->auth_type = auth;
    if (auth != REND_NO_AUTH) {
      s->clients = smartlist_new();
      for (const auto &name : clients) {
        // Only the name is set here; the cookie is all zero and the client key null until keys are
        // loaded.
        auto *c = zub_new_zero<rend_authorized_client_t>();
        c->client_name = zub_strdup(name.c_str());
        smartlist_add(s->clients, c);
      }
    }
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_EQ(rend_add_service(rend_service_list, s), 0);
    return s;
  }
  // Loads `s` afresh, as a restart would: its key is forgotten first.
  int reload(rend_service_t *s)
  {
    // Only the key of `s` is dropped, yet the load runs over the whole list, so the result can
    // also reflect another service.
    crypto_pk_free(s->private_key);
    s->private_key = nullptr;
    return rend_service_load_all_keys();
  }
  std::string file(const std::string &dir, const std::string &name)
  {
    return tmp_.path(dir) + "/" + name;
  }
  // Members are destroyed in reverse order, so options_ goes while tmp_ still holds the directory
  // that DataDirectory names.
  TempDir tmp_;
  ScopedOptions options_;
};

TEST_F(RendServiceKeys, KeyAndHostnameWithoutAuthorization)
{
  EXPECT_FALSE(rend_service_key_on_disk(tmp_.path("hs").c_str()));
  rend_service_t *s = service("hs");
  ASSERT_EQ(rend_service_load_all_keys(), 0);
  EXPECT_EQ(mode_of(tmp_.path("hs")), 0700);
  EXPECT_EQ(mode_of(file("hs", "private_key")), 0600);
  const std::string id = id_from_pem_file(file("hs", "private_key"));
  // Stops on the empty string of a failed read, so the comparisons below run on a real ID.
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(s->service_id, id);
  EXPECT_EQ(slurp(file("hs", "hostname")), id + ".onion\n");
  EXPECT_FALSE(exists(file("hs", "client_keys")));
  EXPECT_FALSE(exists(file("hs", "onion_service_non_anonymous")));
  EXPECT_TRUE(rend_service_key_on_disk(tmp_.path("hs").c_str()));
  EXPECT_TRUE(rend_service_private_key_exists(s));

  // A second load keeps the key; group-readable makes the hostname 0640.
  const std::string key = slurp(file("hs", "private_key"));
  s->dir_group_readable = 1;
  ASSERT_EQ(reload(s), 0);
  EXPECT_EQ(slurp(file("hs", "private_key")), key);
  EXPECT_EQ(s->service_id, id);
  EXPECT_EQ(mode_of(file("hs", "hostname")), 0640);

  smartlist_t *open_lst = smartlist_new(), *stat_lst = smartlist_new();
  rend_services_add_filenames_to_lists(open_lst, stat_lst);
  std::vector<std::string> opened;
  // The lists hold heap strings that pass to the caller; smartlist_free releases just the
  // container, so each string is freed here.
  SMARTLIST_FOREACH(open_lst, char *, p, opened.push_back(p); zub_free(p));
  SMARTLIST_FOREACH(stat_lst, char *, p, EXPECT_EQ(p, tmp_.path("hs")); zub_free(p));
  // The order counts in this comparison. client_keys and the marker are listed although the first
  // load made neither, so the list names possible files, not existing ones.
  EXPECT_EQ(opened, (std::vector<std::string>{file("hs", "private_key"), file("hs", "hostname"),
                                              file("hs", "client_keys"),
                                              file("hs", "onion_service_non_anonymous")}));
  smartlist_free(open_lst);
  smartlist_free(stat_lst);
}

// Basic gives every client the service's address with its own cookie;
// stealth gives every client its own address and key. Both keep them
// over a reload, byte for byte.
TEST_F(RendServiceKeys, ClientAuthorizationFiles)
{
  for (rend_auth_type_t auth : {REND_BASIC_AUTH, REND_STEALTH_AUTH}) {
    SCOPED_TRACE(auth == REND_BASIC_AUTH ? "basic" : "stealth");
    const std::string dir = auth == REND_BASIC_AUTH ? "basic" : "stealth";
    rend_service_t *s = service(dir, auth, {"alice", "bob"});
    ASSERT_EQ(rend_service_load_all_keys(), 0);
    const std::string hostname = slurp(file(dir, "hostname"));
    const std::string client_keys = slurp(file(dir, "client_keys"));
    EXPECT_EQ(mode_of(file(dir, "hostname")), 0600);
    EXPECT_EQ(mode_of(file(dir, "client_keys")), 0600);

    strmap_t *parsed = strmap_new();
    ASSERT_EQ(rend_parse_client_keys(parsed, client_keys.c_str()), 2);
    std::string expect_hostname;
    for (int i = 0; i < 2; ++i) {
      // The live list is walked in the order alice, bob, which is also the order the lines of
      // hostname must have; the parsed map is looked up by name.
      const auto *c = static_cast<rend_authorized_client_t *>(smartlist_get(s->clients, i));
      const auto *stored =
          static_cast<rend_authorized_client_t *>(strmap_get(parsed, c->client_name));
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(memcmp(stored->descriptor_cookie, c->descriptor_cookie, 16), 0);
      char id[17];
      if (auth == REND_STEALTH_AUTH) {
        ASSERT_NE(stored->client_key, nullptr);
        ASSERT_EQ(rend_get_service_id(stored->client_key, id), 0);
        EXPECT_STRNE(id, s->service_id);
      } else {
        EXPECT_EQ(stored->client_key, nullptr);
        // Copies 17 bytes, the 16 characters and their NUL, since id is turned into a string
        // below.
        memcpy(id, s->service_id, sizeof(id));
      }
      char *cookie = rend_auth_encode_cookie(c->descriptor_cookie, auth);
      expect_hostname += std::string(id) + ".onion " + cookie + " # client: " + c->client_name + "\n";
      zub_free(cookie);
    }
    // The parsed clients are separate from those in s->clients, so the map frees its own through
    // this callback.
    strmap_free(parsed, [](void *c) {
      rend_authorized_client_free_(static_cast<rend_authorized_client_t *>(c));
    });
    EXPECT_EQ(hostname, expect_hostname);

    ASSERT_EQ(reload(s), 0);
    EXPECT_EQ(slurp(file(dir, "hostname")), hostname);
    EXPECT_EQ(slurp(file(dir, "client_keys")), client_keys);
  }
}

TEST_F(RendServiceKeys, UnreadableClientKeysLeaveTheFilesAlone)
{
  rend_service_t *s = service("hs", REND_BASIC_AUTH, {"alice"});
  ASSERT_EQ(rend_service_load_all_keys(), 0);
  const std::string hostname = slurp(file("hs", "hostname"));
  {
    // The inner block closes the stream, which flushes the text before the reload reads it.
    std::ofstream f(file("hs", "client_keys"), std::ios::trunc);
    f << "client-name alice\ndescriptor-cookie notacookie\n";
  }
  LogCapture logs;
  ASSERT_EQ(reload(s), -1);
  EXPECT_TRUE(logs.contains("Previously stored client_keys file could not be parsed."));
  // The failed load must neither replace the unreadable file with new cookies nor touch hostname,
  // or clients' stored credentials would be lost.
  EXPECT_EQ(slurp(file("hs", "client_keys")), "client-name alice\ndescriptor-cookie notacookie\n");
  EXPECT_EQ(slurp(file("hs", "hostname")), hostname);
  EXPECT_FALSE(exists(file("hs", "client_keys.tmp")));
}

// A directory keeps the mode it was made in: a single onion's is marked
// before its key exists, and neither mode loads the other's directory.
TEST_F(RendServiceKeys, SingleOnionMarker)
{
  const std::string non_anonymous =
      "HiddenServiceSingleHopMode 1\nHiddenServiceNonAnonymousMode 1\n";
  use_options(non_anonymous);
  rend_service_t *single = service("single");
  {
    LogCapture logs;
    ASSERT_EQ(rend_service_load_all_keys(), 0);
    EXPECT_TRUE(logs.contains("have been used in single onion mode"));
  }
  EXPECT_EQ(slurp(file("single", "onion_service_non_anonymous")), "");
  // slurp() gives an empty string for a missing file as well, so this mode check is what proves
  // the empty marker is there.
  EXPECT_EQ(mode_of(file("single", "onion_service_non_anonymous")), 0600);
  ASSERT_EQ(reload(single), 0);  // the same mode again

  use_options("");
  rend_service_t *anon = service("anon");
  {
    LogCapture logs;
    // `single` was registered first, so the load fails on it before it gets to `anon`.
    ASSERT_EQ(reload(single), -1);
    EXPECT_TRUE(logs.contains("We are configured with HiddenServiceNonAnonymousMode 0, but the "
                              "hidden service key in directory \"" + tmp_.path("single") +
                              "\" was created in a non-anonymous mode. This is not allowed."));
  }
  // Loading stopped at the failed service; the next one is loaded alone.
  smartlist_remove(rend_service_list, single);
  // It is off the list by now, so TearDown won't reach it; freeing it while still listed would
  // leave a dangling entry.
  rend_service_free(single);
  ASSERT_EQ(rend_service_load_all_keys(), 0);
  EXPECT_FALSE(exists(file("anon", "onion_service_non_anonymous")));

  use_options(non_anonymous);
  LogCapture logs;
  ASSERT_EQ(reload(anon), -1);
  EXPECT_TRUE(logs.contains("was created in an anonymous mode. This is not allowed."));
  // The refused load must not leave a marker behind, or the directory would look as if it had been
  // made in single onion mode.
  EXPECT_FALSE(exists(file("anon", "onion_service_non_anonymous")));
}

}  // namespace
