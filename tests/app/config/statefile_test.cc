// The state file: first write, lines kept across a load and save, recovery
// from broken copies, the save schedule and the transport lines.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "app/config/statefile_internal.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::string &path, const std::string &text)
{
  std::ofstream(path, std::ios::binary) << text;
}

std::string take(char *s)
{
  std::string r = s ? s : "<null>";
  zub_free(s);
  return r;
}

// Running options with the data directory in a private temporary folder.
class StateFile : public ::testing::Test {
 protected:
  void SetUp() override
  {
    or_state_free_all();
    install(false);
  }
  void TearDown() override
  {
    or_state_free_all();
    or_options_t *o = options_new();
    options_init(o);
    config_replace_global_options(o);
  }
  void install(bool relay, bool avoid_disk_writes = false)
  {
    or_options_t *o = options_new();
    options_init(o);
    o->DataDirectory = zub_strdup(dir.root().c_str());
    o->ORPort_set = relay;
    o->AvoidDiskWrites = avoid_disk_writes;
    config_replace_global_options(o);
  }
  std::string state_path() const { return dir.path("state"); }
  std::string body_after_header() const
  {
    const std::string text = slurp(state_path());
    const size_t p = text.find("\n\n");
    return p == std::string::npos ? "" : text.substr(p + 2);
  }

  TempDir dir;
};

TEST_F(StateFile, MissingOrEmptyFileIsWrittenAtOnce)
{
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty file" : "no file");
    or_state_free_all();
    fs::remove(state_path());
    if (empty)
      put(state_path(), "");
    LogCapture logs;
    ASSERT_EQ(0, or_state_load());
    EXPECT_TRUE(logs.contains("Initialized state"));
    ASSERT_TRUE(or_state_loaded());

    struct stat st;
    ASSERT_EQ(0, stat(state_path().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::istringstream in(slurp(state_path()));
    std::string l1, l2, l3, l4, l5, l6, rest;
    std::getline(in, l1);
    std::getline(in, l2);
    std::getline(in, l3);
    std::getline(in, l4);
    std::getline(in, l5);
    std::getline(in, l6);
    std::getline(in, rest);
    EXPECT_EQ(0u, l1.find("# Zub state file last generated on "));
    EXPECT_EQ(" local time", l1.substr(l1.size() - 11));
    EXPECT_EQ("# Other times below are in UTC", l2);
    EXPECT_EQ("# You *do not* need to edit this file.", l3);
    EXPECT_EQ("", l4);
    EXPECT_EQ(0u, l5.find("ZubVersion Zub ")) << l5;
    EXPECT_EQ(0u, l6.find("LastWritten ")) << l6;
    EXPECT_TRUE(rest.empty() && in.eof()) << rest;
    EXPECT_FALSE(did_last_state_file_write_fail());
  }
}

TEST_F(StateFile, UnknownAndGuardLinesComeBackUnchanged)
{
  const std::string kept =
      "EntryGuard alpha 0123456789ABCDEF0123456789ABCDEF01234567 DirCache\n"
      "EntryGuardDownSince 2020-01-02 03:04:05 2020-01-02 03:04:05\n"
      "EntryGuardAddedBy 0123456789ABCDEF0123456789ABCDEF01234567 0.1.0 2020-01-01 00:00:00\n"
      "Guard in=default rsa_id=0123456789ABCDEF0123456789ABCDEF01234567 sampled_on=2020-01-01T00:00:00"
      " listed=0\n";
  put(state_path(), "# hand-written\n" + kept +
                        "SomeFutureKey with a value\n"
                        "LastWritten 2020-01-01 00:00:00\n");
  LogCapture logs;
  ASSERT_EQ(0, or_state_load());
  EXPECT_TRUE(logs.contains("Loaded state from"));
  or_state_mark_dirty(get_or_state(), 0);
  ASSERT_EQ(0, or_state_save(1700000000));
  const std::string body = body_after_header();
  EXPECT_NE(std::string::npos, body.find(kept)) << body;
  // Unknown lines come last, in the order read.
  EXPECT_EQ(body.size() - strlen("SomeFutureKey with a value\n"),
            body.find("SomeFutureKey with a value\n"))
      << body;
  EXPECT_NE(std::string::npos, body.find("LastWritten 2023-11-14 22:13:20\n")) << body;
}

TEST_F(StateFile, BrokenFilesAreMovedAsideInTurn)
{
  const char *broken[] = {
      "LastWritten not-a-time\n",         // malformed value
      "ZubVersion \"Zub 0.1 unclosed\n",  // what a torn write leaves
  };
  int n = 0;
  for (const char *text : broken) {
    SCOPED_TRACE(text);
    or_state_free_all();
    put(state_path(), text);
    LogCapture logs;
    ASSERT_EQ(0, or_state_load());
    const std::string aside = state_path() + "." + std::to_string(n++);
    EXPECT_TRUE(logs.contains("Moving it aside to \"" + aside + "\"")) << aside;
    EXPECT_EQ(text, slurp(aside));
    EXPECT_EQ(0u, body_after_header().find("ZubVersion Zub "));
    EXPECT_EQ(std::numeric_limits<time_t>::max(), get_or_state()->next_write);
  }
}

TEST_F(StateFile, WithAHundredCopiesTheBrokenFileIsDeleted)
{
  for (int i = 0; i < 100; ++i)
    put(state_path() + "." + std::to_string(i), "x");
  put(state_path(), "LastWritten never\n");
  LogCapture logs;
  ASSERT_EQ(0, or_state_load());
  EXPECT_TRUE(logs.contains("too many saved bad state files to move aside. Discarding the old "
                            "state file."));
  EXPECT_FALSE(fs::exists(state_path() + ".100"));
  EXPECT_EQ(0u, body_after_header().find("ZubVersion"));
}

TEST_F(StateFile, DirectoryInPlaceOfTheFileFails)
{
  fs::create_directory(state_path());
  LogCapture logs;
  EXPECT_EQ(-1, or_state_load());
  EXPECT_TRUE(logs.contains("State file \"" + state_path() + "\" is not a file? Failing."));
  EXPECT_FALSE(or_state_loaded());
}

TEST_F(StateFile, FutureLastWrittenWarnsOfClockSkew)
{
  put(state_path(), "LastWritten 2999-01-01 00:00:00\n");
  LogCapture logs;
  ASSERT_EQ(0, or_state_load());
  EXPECT_TRUE(logs.contains("local state file")) << "no skew warning";
  EXPECT_TRUE(logs.contains("skewed time"));
  EXPECT_EQ("LastWritten 2999-01-01 00:00:00\n", slurp(state_path()))
      << "a loaded state is not written until due";
}

TEST_F(StateFile, ClientSavesOnlyWhenDirty)
{
  ASSERT_EQ(0, or_state_load());
  const time_t t0 = 1700000000;
  fs::remove(state_path());
  EXPECT_EQ(0, or_state_save(t0 + 365 * 86400));
  EXPECT_FALSE(fs::exists(state_path())) << "a clean client state is never written";

  or_state_mark_dirty(get_or_state(), t0 + 60);
  or_state_mark_dirty(get_or_state(), t0 + 600);  // a later mark does not delay the first
  EXPECT_EQ(0, or_state_save(t0 + 59));
  EXPECT_FALSE(fs::exists(state_path()));
  EXPECT_EQ(0, or_state_save(t0 + 60));
  EXPECT_TRUE(fs::exists(state_path()));
  EXPECT_EQ(std::numeric_limits<time_t>::max(), get_or_state()->next_write);
}

TEST_F(StateFile, RelayCheckpointsEveryTwelveHours)
{
  install(true);
  ASSERT_EQ(0, or_state_load());
  const time_t t0 = 1700000000;
  or_state_mark_dirty(get_or_state(), t0);
  ASSERT_EQ(0, or_state_save(t0));
  EXPECT_EQ(t0 + 43200, get_or_state()->next_write);
  fs::remove(state_path());
  EXPECT_EQ(0, or_state_save(t0 + 43199));
  EXPECT_FALSE(fs::exists(state_path()));
  EXPECT_EQ(0, or_state_save(t0 + 43200));
  EXPECT_TRUE(fs::exists(state_path()));
}

TEST_F(StateFile, FailedWriteRetriesInAnHourUnlessMarkedSooner)
{
  ASSERT_EQ(0, or_state_load());
  // A directory where the writer puts its temporary copy makes every write
  // fail, whoever runs the test (permission bits do not stop root).
  fs::create_directory(state_path() + ".tmp");
  const time_t t0 = 1700000000;
  or_state_mark_dirty(get_or_state(), t0);
  LogCapture logs;
  EXPECT_EQ(-1, or_state_save(t0));
  EXPECT_TRUE(logs.contains("Unable to write state to file \"" + state_path() +
                            "\"; will try again later"));
  EXPECT_TRUE(did_last_state_file_write_fail());
  EXPECT_EQ(t0 + 3600, get_or_state()->next_write);
  or_state_mark_dirty(get_or_state(), t0 + 100);
  EXPECT_EQ(t0 + 100, get_or_state()->next_write);

  fs::remove(state_path() + ".tmp");
  EXPECT_EQ(0, or_state_save(t0 + 100));
  EXPECT_FALSE(did_last_state_file_write_fail());
}

TEST_F(StateFile, TransportLinesAreCheckedButAccepted)
{
  struct {
    const char *line;
    const char *warning;
  } cases[] = {
      {"TransportProxy obfs4", "state: Not enough arguments in TransportProxy line."},
      {"TransportProxy obfs4 127.0.0.1:1 extra", "state: Not enough arguments in TransportProxy line."},
      {"TransportProxy obfs4 nowhere:99", "state: Could not parse addrport."},
      {"TransportProxy obfs4 127.0.0.1", "state: Transport line did not contain port."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    or_state_free_all();
    put(state_path(), std::string(c.line) + "\n");
    LogCapture logs;
    ASSERT_EQ(0, or_state_load());
    EXPECT_TRUE(logs.contains(c.warning));
    EXPECT_TRUE(logs.contains("state: State file seems to be broken."));
    EXPECT_FALSE(fs::exists(state_path() + ".0")) << "the state is accepted";
    EXPECT_EQ(std::string(c.line) + "\n",
              take(config_dump(&state_format, nullptr, get_or_state(), 1, 0))
                  .substr(0, strlen(c.line) + 1));
  }
}

TEST_F(StateFile, RecordingTransportAddresses)
{
  put(state_path(),
      "TransportProxy broken\n"
      "TransportProxy obfs4 127.0.0.1:5000\n");
  ASSERT_EQ(0, or_state_load());
  or_state_t *st = get_or_state();
  const time_t never = std::numeric_limits<time_t>::max();
  zub_addr_t v4, v6;
  ASSERT_EQ(AF_INET, zub_addr_parse(&v4, "127.0.0.1"));
  ASSERT_EQ(AF_INET6, zub_addr_parse(&v6, "::1"));

  auto lines = [&] {
    std::string out;
    for (const config_line_t *l = st->TransportProxies; l; l = l->next)
      out += std::string(l->key) + " " + l->value + "\n";
    return out;
  };

  // The malformed line before it does not hide the stored one.
  st->next_write = never;
  save_transport_to_state("obfs4", &v4, 5000);
  EXPECT_EQ(never, st->next_write) << "same address: nothing changes";
  EXPECT_EQ("TransportProxy broken\nTransportProxy obfs4 127.0.0.1:5000\n", lines());

  save_transport_to_state("obfs4", &v4, 5001);
  EXPECT_NE(never, st->next_write);
  st->next_write = never;
  save_transport_to_state("meek", &v6, 443);
  EXPECT_NE(never, st->next_write);
  EXPECT_EQ(
      "TransportProxy broken\nTransportProxy obfs4 127.0.0.1:5001\nTransportProxy meek "
      "[::1]:443\n",
      lines());

  EXPECT_EQ("127.0.0.1:5001", take(get_stored_bindaddr_for_server_transport("obfs4")));
  EXPECT_EQ("[::1]:443", take(get_stored_bindaddr_for_server_transport("meek")));
  EXPECT_EQ("0.0.0.0:0", take(get_stored_bindaddr_for_server_transport("obfs")))
      << "names match exactly";

  install(false, true);
  st->next_write = never;
  save_transport_to_state("meek", &v6, 444);
  EXPECT_EQ(never, st->next_write) << "AvoidDiskWrites: changed but not marked dirty";
  EXPECT_NE(std::string::npos, lines().find("meek [::1]:444"));
}

TEST_F(StateFile, AbbreviationsAndDefaults)
{
  put(state_path(), "HelperNode alpha 0123456789ABCDEF0123456789ABCDEF01234567\n");
  ASSERT_EQ(0, or_state_load());
  const or_state_t *st = get_or_state();
  ASSERT_NE(nullptr, st->EntryGuards);
  EXPECT_STREQ("EntryGuard", st->EntryGuards->key);
  EXPECT_EQ(900, st->BWHistoryReadInterval);
  EXPECT_EQ(900, st->BWHistoryDirWriteInterval);
  EXPECT_EQ(0, st->CircuitBuildAbandonedCount);
}

}  // namespace
