// Options validation: what it writes into the candidate record, and which
// candidates it refuses with which message.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "app/config/config.h"
#include "app/config/config_validate_internal.h"
#include "feature/control/control_auth.h"
#include "feature/nodelist/routerset.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "support/log_capture.h"

namespace {

// Ties the record to or_options_free_, so a test that stops at a fatal assertion still releases
// it, and assigning a new candidate to the same variable frees the previous one.
struct OptionsDeleter {
  void operator()(or_options_t *o) const { or_options_free_(o); }
};
using options_ptr = std::unique_ptr<or_options_t, OptionsDeleter>;

const uint64_t MiB = uint64_t(1) << 20;
const uint64_t GiB = uint64_t(1) << 30;

// The memory size the probe reports, in bytes; 0 makes the probe fail. Set it before validating,
// since the queue limit is worked out during validation.
uint64_t fake_memory = 0;
// Stands in for the system's memory detection so that results don't depend on the machine running
// the tests. On failure *out is left untouched. The cast needs a 64-bit size_t: with 32 bits, 4
// GiB would wrap to 0.
int fake_probe(size_t *out)
{
  if (!fake_memory)
    return -1;
  *out = size_t(fake_memory);
  return 0;
}

// Each test builds candidates through valid() or candidate(), which run the whole path from text
// to validated record. The memory probe and the notice bookkeeping are process-wide state, so they
// are set up afresh before each test and the fake probe is taken out again afterwards.
class Validate : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // With 4 GiB the derived queue limit is 3 GiB, a value that is neither at the upper cap nor at
    // the floor.
    fake_memory = 4 * GiB;
    options_validate_set_memory_probe(fake_probe);
    // Some notices are logged once per process. Without this reset, a test that counts such a
    // notice would depend on which tests ran earlier.
    options_validate_reset_notices();
  }
  void TearDown() override { options_validate_set_memory_probe(nullptr); }

  // The candidate from configuration text, assigned over the defaults; the
  // result of validating it goes to *result and its message to *msg_out.
  options_ptr candidate(const std::string &text, int *result, std::string *msg_out = nullptr)
  {
    // Defaults go in first and the parsed lines are assigned over them, so validation sees a
    // complete record in which the options not named in the text have their default values.
    options_ptr o(options_new());
    options_init(o.get());
    config_line_t *lines = nullptr;
    // DataDirectory is put in front so that a case needn't name one. A case can still set its own,
    // as the relative path case in Rejections does, because its line comes later.
    EXPECT_EQ(config_get_lines(("DataDirectory /var/zubtest\n" + text).c_str(), &lines, 1), 0);
    char *msg = nullptr;
    // Assignment has to succeed even for candidates that are meant to be refused; the refusal
    // under test must come from validation, not from parsing the lines.
    EXPECT_EQ(config_assign(&options_format, o.get(), lines, 0, &msg), 0) << text << msg;
    zub_free(msg);
    config_free_lines(lines);
    *result = options_validate(nullptr, o.get(), nullptr, 0, &msg);
    // A missing message becomes an empty string, so callers can compare or print it without a null
    // check.
    if (msg_out)
      *msg_out = msg ? msg : "";
    zub_free(msg);
    return o;
  }
  // For candidates that must pass. The check is not fatal and prints the text with the refusal
  // message, so the caller still receives the record and its own expectations run as well.
  options_ptr valid(const std::string &text)
  {
    int r;
    std::string msg;
    options_ptr o = candidate(text, &r, &msg);
    EXPECT_EQ(r, 0) << text << " -> " << msg;
    return o;
  }
};

// Renders a line list as one "key value" row per entry. A single string comparison then covers
// keys, values, order and the number of entries; a null list gives an empty string.
std::string lines_text(const config_line_t *l)
{
  std::string s;
  for (; l; l = l->next)
    s += std::string(l->key) + " " + l->value + "\n";
  return s;
}

// Covers values that are filled in when the text leaves them out, and checks that explicit ones
// are kept.
TEST_F(Validate, DirectoriesNicknameAndDefaultLog)
{
  options_ptr o = valid("ORPort 127.0.0.1:9001\n");
  EXPECT_STREQ(o->DataDirectory, "/var/zubtest");
  // KeyDirectory is derived by appending keys to DataDirectory, while CacheDirectory falls back to
  // DataDirectory itself.
  EXPECT_STREQ(o->KeyDirectory, "/var/zubtest/keys");
  EXPECT_STREQ(o->CacheDirectory, "/var/zubtest");
  EXPECT_STREQ(o->Nickname, "Unnamed");
  // No Log line was given, so validation supplies one that sends notices to standard output.
  EXPECT_EQ(lines_text(o->Logs), "Log notice stdout\n");
  EXPECT_EQ(o->UseEntryGuards, 1);

  o = valid("KeyDirectory /k\nCacheDirectory /c\n");
  EXPECT_STREQ(o->KeyDirectory, "/k");
  EXPECT_STREQ(o->CacheDirectory, "/c");
  EXPECT_EQ(o->Nickname, nullptr);  // not a relay
}

TEST_F(Validate, ClientSettingsAreNormalised)
{
  // Out-of-range numbers are pulled to the nearest bound instead of being refused. A path fraction
  // of 0.1 becomes 0.25 and 0.99 becomes 0.95; a dirtiness of 5 seconds becomes 10, and 40 days
  // becomes 2592000 seconds, which is 30 days. Some values are exempt from clamping: -1 for the
  // fraction, and 0 for the stream timeout and the heartbeat, stay as they are, although a
  // heartbeat of 60 is raised to 1800.
  struct {
    const char *text;
    double paths;
    int dirtiness, stream_timeout, heartbeat;
  } cases[] = {
      {"", -1, 600, 0, 6 * 3600},
      {"PathsNeededToBuildCircuits 0.1\nMaxCircuitDirtiness 5\nCircuitStreamTimeout 5\n"
       "HeartbeatPeriod 60",
       0.25, 10, 10, 1800},
      {"PathsNeededToBuildCircuits 0.99\nMaxCircuitDirtiness 40 days\nHeartbeatPeriod 0", 0.95,
       2592000, 0, 0},
      {"PathsNeededToBuildCircuits 0.5\nCircuitStreamTimeout 10", 0.5, 600, 10, 6 * 3600},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    options_ptr o = valid(c.text);
    EXPECT_DOUBLE_EQ(o->PathsNeededToBuildCircuits, c.paths);
    EXPECT_EQ(o->MaxCircuitDirtiness, c.dirtiness);
    EXPECT_EQ(o->CircuitStreamTimeout, c.stream_timeout);
    EXPECT_EQ(o->HeartbeatPeriod, c.heartbeat);
  }
}

// The old firewall switch is rewritten into Reachable address lines, so the result is read from
// those lists and not from the switch.
TEST_F(Validate, FascistFirewallBecomesReachableAddresses)
{
  LogCapture log(LOG_NOTICE);
  options_ptr o = valid("FascistFirewall 1\n");
  EXPECT_EQ(lines_text(o->ReachableDirAddresses), "ReachableDirAddresses *:80\n");
  EXPECT_EQ(lines_text(o->ReachableORAddresses), "ReachableORAddresses *:443\n");
  EXPECT_EQ(o->ReachableAddresses, nullptr);
  // Two, because without FirewallPorts the directory and OR lists are converted separately, each
  // with its own notice.
  EXPECT_EQ(log.count("Converting FascistFirewall config option to new format"), 2);

  // Explicit ports give one general list instead of the two specific ones: 80,443 turns into
  // *:80,*:443, and ReachableDirAddresses stays null.
  o = valid("FascistFirewall 1\nFirewallPorts 80,443\n");
  EXPECT_EQ(lines_text(o->ReachableAddresses), "ReachableAddresses *:80,*:443\n");
  EXPECT_EQ(o->ReachableDirAddresses, nullptr);
  EXPECT_TRUE(log.contains("\"ReachableAddresses *:80,*:443\""));
}

// Text options are parsed into enums, flag sets and lists stored in separate fields. The first
// candidate pins down the defaults, the others the explicit spellings.
TEST_F(Validate, DerivedEnumsAndSets)
{
  options_ptr o = valid("");
  EXPECT_EQ(o->SafeLogging_, SAFELOG_SCRUB_ALL);
  EXPECT_EQ(o->TransProxyType_parsed, TPT_DEFAULT);
  EXPECT_EQ(o->AccountingRule, ACCT_MAX);
  EXPECT_EQ(o->PublishServerDescriptor_, V3_DIRINFO);
  // The union stays null when neither ExcludeNodes nor ExcludeExitNodes is given, so code reading
  // it has to allow for null.
  EXPECT_EQ(o->ExcludeExitNodesUnion_, nullptr);
  // These two checks are fatal because the lines after them index into the list and dereference
  // its elements.
  ASSERT_NE(o->SchedulerTypes_, nullptr);
  ASSERT_EQ(smartlist_len(o->SchedulerTypes_), 3);
  // The list holds pointers to int, and its order is the order in which the schedulers are named,
  // so position matters as much as presence.
  EXPECT_EQ(*static_cast<int *>(smartlist_get(o->SchedulerTypes_, 0)), SCHEDULER_KIST);
  EXPECT_EQ(*static_cast<int *>(smartlist_get(o->SchedulerTypes_, 1)), SCHEDULER_KIST_LITE);
  EXPECT_EQ(*static_cast<int *>(smartlist_get(o->SchedulerTypes_, 2)), SCHEDULER_VANILLA);

  // TransPort is part of this text because TransProxyType TPROXY is refused without a TransPort.
  // This candidate also needs a platform on which TPROXY is supported.
  o = valid("SafeLogging relay\nTransPort 127.0.0.1:9040\nTransProxyType TPROXY\n"
            "AccountingRule sum\nExcludeNodes badguy\nExcludeExitNodes {zz},10.0.0.0/8\n"
            "NodeFamily a,b\nNodeFamily c\nSchedulers KIST,Vanilla\n");
  EXPECT_EQ(o->SafeLogging_, SAFELOG_SCRUB_RELAY);
  EXPECT_EQ(o->TransProxyType_parsed, TPT_TPROXY);
  EXPECT_EQ(o->AccountingRule, ACCT_SUM);
  ASSERT_NE(o->ExcludeExitNodesUnion_, nullptr);
  char *u = routerset_to_string(o->ExcludeExitNodesUnion_);
  EXPECT_STREQ(u, "badguy,{zz},10.0.0.0/8");
  zub_free(u);
  ASSERT_NE(o->NodeFamilySets, nullptr);
  // One set per NodeFamily line, not per member: a,b and c are three names but two sets.
  EXPECT_EQ(smartlist_len(o->NodeFamilySets), 2);
  ASSERT_EQ(smartlist_len(o->SchedulerTypes_), 2);
  EXPECT_EQ(*static_cast<int *>(smartlist_get(o->SchedulerTypes_, 0)), SCHEDULER_KIST);
  EXPECT_EQ(*static_cast<int *>(smartlist_get(o->SchedulerTypes_, 1)), SCHEDULER_VANILLA);

  // The number 0 is accepted next to words such as relay and switches scrubbing off altogether.
  o = valid("SafeLogging 0\nAccountingRule out\n");
  EXPECT_EQ(o->SafeLogging_, SAFELOG_SCRUB_NONE);
  EXPECT_EQ(o->AccountingRule, ACCT_OUT);
}

// A proxy address without a port gets the usual port of its protocol. The SOCKS proxies have
// candidates of their own because Socks4Proxy, Socks5Proxy and HTTPSProxy can't be combined;
// HTTPProxy may accompany HTTPSProxy.
TEST_F(Validate, ProxiesGetTheirDefaultPorts)
{
  options_ptr o = valid("HTTPProxy 127.0.0.1\nHTTPSProxy 127.0.0.2\n");
  EXPECT_EQ(o->HTTPProxyPort, 80);
  EXPECT_EQ(o->HTTPSProxyPort, 443);
  EXPECT_EQ(o->HTTPSProxyAddr.family, AF_INET);
  o = valid("Socks5Proxy 127.0.0.1\n");
  EXPECT_EQ(o->Socks5ProxyPort, 1080);
  // An IPv6 address is written in brackets so that its colons can be told from the one before the
  // port. The explicit 1234 is kept.
  o = valid("Socks4Proxy [::1]:1234\n");
  EXPECT_EQ(o->Socks4ProxyPort, 1234);
  EXPECT_EQ(o->Socks4ProxyAddr.family, AF_INET6);
}

// An open control port with no authentication would accept any local client, so validation turns
// cookies on and says where the cookie is written.
TEST_F(Validate, OpenControlPortGetsCookieAuthentication)
{
  {
    // Each block has its own capture, so a notice from one candidate can't satisfy or spoil the
    // checks on another.
    LogCapture log(LOG_NOTICE);
    options_ptr o = valid("ControlPort 9051\n");
    EXPECT_EQ(o->CookieAuthentication, 1);
    EXPECT_TRUE(log.contains("ControlPort is open, but no authentication method has been "
                             "configured. Turning on CookieAuthentication"));
    EXPECT_TRUE(log.contains("\"/var/zubtest/control_auth_cookie\" (written with mode 0600)."));
  }
  {
    LogCapture log(LOG_NOTICE);
    options_ptr o =
        valid("ControlPort 9051\nCookieAuthFile /run/zub/cookie\nCookieAuthFileGroupReadable 1\n");
    EXPECT_EQ(o->CookieAuthentication, 1);
    // CookieAuthFileGroupReadable shows up as mode 0640 instead of 0600, and the configured path
    // replaces the one under DataDirectory.
    EXPECT_TRUE(log.contains("\"/run/zub/cookie\" (written with mode 0640)."));
  }
  // A password is authentication enough; no port, nothing to protect.
  for (const char *text :
       {"ControlPort 9051\nHashedControlPassword "
        "16:C0FFEE0123456789AB600123456789ABCDEF0123456789ABCDEF012345\n",
        ""}) {
    // Both candidates must leave CookieAuthentication at 0. The absence of the notice is checked
    // too, since the field alone wouldn't show a misleading log line.
    LogCapture log(LOG_NOTICE);
    options_ptr o = valid(text);
    EXPECT_EQ(o->CookieAuthentication, 0) << text;
    EXPECT_FALSE(log.contains("Turning on CookieAuthentication"));
  }
}

// Without a configured value the limit follows the detected memory: 4 GiB gives 3 GiB, 10 GiB
// gives 4 GiB, and 64 GiB stops at 8 GiB. A machine with 256 MiB would get 192 MiB at three
// quarters, so the 256 MiB floor applies, as it does to a configured 100 MB.
TEST_F(Validate, MaxMemInQueues)
{
  // low is three quarters of result in every row. For 3 GiB that is 2304 MiB, written here as 2
  // GiB plus 256 MiB.
  struct {
    uint64_t memory;
    const char *text;
    uint64_t result, low;
  } cases[] = {
      {4 * GiB, "", 3 * GiB, 2 * GiB + 256 * MiB},
      {64 * GiB, "", 8 * GiB, 6 * GiB},
      {10 * GiB, "", 4 * GiB, 3 * GiB},
      {256 * MiB, "", 192 * MiB * 1 + 64 * MiB, 192 * MiB},  // raised to the floor
      {0, "", 8 * GiB, 6 * GiB},                              // size unknown
      {4 * GiB, "MaxMemInQueues 100 MB", 256 * MiB, 192 * MiB},
      {4 * GiB, "MaxMemInQueues 1 GB", GiB, 768 * MiB},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Has to come before valid(), which runs the probe while validating.
    fake_memory = c.memory;
    options_ptr o = valid(c.text);
    EXPECT_EQ(o->MaxMemInQueues, c.result);
    EXPECT_EQ(o->MaxMemInQueues_low_threshold, c.low);
  }
  // The relay's notice comes once per process.
  fake_memory = 4 * GiB;
  // The loop above validated no relay, so it hasn't used up the notice. Of the two identical relay
  // candidates below, just the first may log it; 3072 MB is the 3 GiB derived from 4 GiB of
  // memory.
  LogCapture log(LOG_NOTICE);
  valid("ORPort 127.0.0.1:9001\n");
  valid("ORPort 127.0.0.1:9001\n");
  EXPECT_EQ(log.count("Based on detected system memory, MaxMemInQueues is set to 3072 MB."), 1);
}

TEST_F(Validate, RelaySettingsAreNormalised)
{
  // 2 GB is 2147483648 bytes, one more than a signed 32-bit integer holds. It is lowered by one
  // instead of being refused.
  options_ptr o = valid("BandwidthRate 2 GB\nBandwidthBurst 2 GB\n");
  EXPECT_EQ(o->BandwidthRate, 2147483647u);
  EXPECT_EQ(o->BandwidthBurst, 2147483647u);

  // A relay rate given alone also sets the relay burst. Both general limits, 51200 and 61440
  // bytes, are below the relay's 102400 and are raised to it, since the relay limits must fit
  // inside the general ones.
  o = valid("RelayBandwidthRate 100 KB\nBandwidthRate 50 KB\nBandwidthBurst 60 KB\n");
  EXPECT_EQ(o->RelayBandwidthBurst, 102400u);
  EXPECT_EQ(o->BandwidthRate, 102400u);
  EXPECT_EQ(o->BandwidthBurst, 102400u);
  // It works the other way round as well: a burst given alone supplies the rate, 200 KB being
  // 204800 bytes.
  o = valid("RelayBandwidthBurst 200 KB\n");
  EXPECT_EQ(o->RelayBandwidthRate, 204800u);

  // For a bridge the value 1 means publishing as a bridge, while a plain record gets V3_DIRINFO.
  // The DirPort is dropped with a successful result, and both the lines and the derived flag must
  // be cleared so that they agree.
  o = valid("ORPort 127.0.0.1:9001\nBridgeRelay 1\nPublishServerDescriptor 1\n"
            "DirPort 127.0.0.1:9030\n");
  EXPECT_EQ(o->PublishServerDescriptor_, BRIDGE_DIRINFO);
  EXPECT_EQ(o->DirPort_lines, nullptr);
  EXPECT_EQ(o->DirPort_set, 0u);
  // Entries are combined, so 0 adds nothing and doesn't cancel the 1 next to it. Alone it leaves
  // NO_DIRINFO.
  o = valid("PublishServerDescriptor 0,1\n");
  EXPECT_EQ(o->PublishServerDescriptor_, V3_DIRINFO);
  o = valid("PublishServerDescriptor 0\n");
  EXPECT_EQ(o->PublishServerDescriptor_, NO_DIRINFO);

  // Comma-separated members are split into one line each, in their original order. A bare 40-digit
  // fingerprint gains a leading $, while a nickname and an entry that already has the $ are kept
  // as written.
  o = valid("MyFamily 0123456789ABCDEF0123456789ABCDEF01234567, friend\n"
            "MyFamily $0123456789ABCDEF0123456789ABCDEF01234568~other\n");
  EXPECT_EQ(lines_text(o->MyFamily),
            "MyFamily $0123456789ABCDEF0123456789ABCDEF01234567\nMyFamily friend\n"
            "MyFamily $0123456789ABCDEF0123456789ABCDEF01234568~other\n");

  // Naming an engine implies using it, so HardwareAccel needn't be set as well.
  o = valid("AccelName someengine\n");
  EXPECT_EQ(o->HardwareAccel, 1);
}

// An unknown distribution name costs a warning, not a refusal; valid() expects success for all the
// names here, the unrecognized one included.
TEST_F(Validate, BridgeDistributionNames)
{
  const std::string bridge = "ORPort 127.0.0.1:9001\nBridgeRelay 1\nBridgeDistribution ";
  for (const char *name : {"none", "any", "https", "email", "zubweb", "zubmail"}) {
    LogCapture log(LOG_WARN);
    valid(bridge + name + "\n");
    EXPECT_FALSE(log.contains("Unrecognized BridgeDistribution")) << name;
  }
  LogCapture log(LOG_WARN);
  // Capitals, digits, a hyphen and an underscore are all acceptable characters in a name. One with
  // a space is refused, as Rejections shows.
  valid(bridge + "Carrier-pigeon_2\n");
  EXPECT_TRUE(log.contains("Unrecognized BridgeDistribution value \"Carrier-pigeon_2\". I'll "
                           "assume you know what you are doing..."));
}

TEST_F(Validate, AuthorityAndServiceSettingsAreNormalised)
{
  // Contact, address, both ports and recommended versions are all given because Rejections shows
  // authorities being refused for lacking them.
  options_ptr o = valid("AuthoritativeDirectory 1\nV3AuthoritativeDirectory 1\n"
                        "ContactInfo auth@example.org\nAddress 192.0.2.10\n"
                        "ORPort 127.0.0.1:9001\nDirPort 127.0.0.1:9030\n"
                        "RecommendedVersions 0.1.0,0.1.1\n");
  // UseEntryGuards is the value in effect and is forced to 0 for an authority, while
  // UseEntryGuards_option keeps what was configured. Code that wants the user's setting has to
  // read the latter.
  EXPECT_EQ(o->UseEntryGuards, 0);
  EXPECT_EQ(o->UseEntryGuards_option, 1);
  EXPECT_EQ(o->DownloadExtraInfo, 1);
  // The general list fills both the client and the server list when those are not given. The
  // copied lines keep the key RecommendedVersions.
  EXPECT_EQ(lines_text(o->RecommendedClientVersions), "RecommendedVersions 0.1.0,0.1.1\n");
  EXPECT_EQ(lines_text(o->RecommendedServerVersions), "RecommendedVersions 0.1.0,0.1.1\n");

  // Clamped at both ends: 10 seconds becomes 600, and 30 days becomes 302400 seconds, which is
  // three and a half days.
  o = valid("RendPostPeriod 10 seconds\n");
  EXPECT_EQ(o->RendPostPeriod, 600);
  o = valid("RendPostPeriod 30 days\n");
  EXPECT_EQ(o->RendPostPeriod, 302400);

  LogCapture log(LOG_NOTICE);
  // The two mode options require each other and exclude client ports, hence SocksPort 0.
  // Single-hop services don't use entry guards, so the setting is turned off with a notice.
  o = valid("HiddenServiceSingleHopMode 1\nHiddenServiceNonAnonymousMode 1\nSocksPort 0\n");
  EXPECT_EQ(o->UseEntryGuards, 0);
  EXPECT_TRUE(log.contains("HiddenServiceSingleHopMode is enabled; disabling UseEntryGuards."));
}

// Each candidate is refused with exactly this message.
TEST_F(Validate, Rejections)
{
  // Each is one character over its limit: 19 for a nickname, 255 for a SOCKS username.
  const std::string nick20(20, 'a'), user256(256, 'u');
  // One message is reported per candidate, so a row can depend on the order of the checks.
  // UseBridges 1 with EntryNodes foo also lacks a Bridge line, yet the conflict is reported first.
  // Other rows carry extra settings to get past earlier checks: a voting interval of 299 has
  // delays of 60 and 60, whose sum of 120 is below half, so the interval itself is what fails.
  struct {
    std::string text, msg;
  } cases[] = {
      {"Nickname " + nick20,
       "Nickname '" + nick20 +
           "', nicknames must be between 1 and 19 characters inclusive, and must contain only "
           "the characters [a-zA-Z0-9]."},
      {"ContactInfo \"\\xff\\xfe\"", "ContactInfo config option must be UTF-8."},
      {"DataDirectory rel/dir\nRunAsDaemon 1",
       "You have specified at least one relative path (see above) with the RunAsDaemon option. "
       "RunAsDaemon is not compatible with relative paths."},
      {"TransProxyType pf-divert",
       "pf-divert is a OpenBSD-specific and OS X/Darwin-specific feature."},
      {"TransProxyType TPROXY", "Cannot use TransProxyType without any valid TransPort."},
      {"TransProxyType ipfw", "ipfw is a FreeBSD-specific and OS X/Darwin-specific feature."},
      {"TransProxyType other", "Unrecognized value for TransProxyType"},
      {"TokenBucketRefillInterval 1001 msec",
       "TokenBucketRefillInterval must be between 1 and 1000 inclusive."},
      {"FetchDirInfoExtraEarly 1",
       "FetchDirInfoExtraEarly requires that you also set FetchDirInfoEarly"},
      {"ConnLimit 0", "ConnLimit must be greater than 0, but was set to 0"},
      {"MaxClientCircuitsPending 1025",
       "MaxClientCircuitsPending must be between 1 and 1024, but was set to 1025"},
      {"ORPort 127.0.0.1:9001\nReachableAddresses *:80",
       "Servers must be able to freely connect to the rest of the Internet, so they must not "
       "set Reachable*Addresses or FascistFirewall or FirewallPorts or ClientUseIPv4 0."},
      {"ORPort 127.0.0.1:9001\nUseBridges 1",
       "Servers must be able to freely connect to the rest of the Internet, so they must not "
       "set UseBridges."},
      {"UseBridges 1\nEntryNodes foo", "You cannot set both UseBridges and EntryNodes."},
      {"UseBridges 1\nUseEntryGuards 0",
       "Setting UseBridges requires also setting UseEntryGuards."},
      {"SafeLogging maybe", "Unrecognized value '\"maybe\"' in SafeLogging"},
      {"CircuitsAvailableTimeout 25 hours",
       "CircuitsAvailableTimeout is too large. Max is 24 hours."},
      {"EntryNodes foo\nUseEntryGuards 0",
       "If EntryNodes is set, UseEntryGuards must be enabled."},
      {"NumEntryGuards 3\nNumPrimaryGuards 2",
       "NumEntryGuards must not be greater than NumPrimaryGuards."},
      {"PathBiasWarnRate 1.5", "PathBiasWarnRate is too high. It must be between 0 and 1.0"},
      {"PathBiasExtremeUseRate 2",
       "PathBiasExtremeUseRate is too high. It must be between 0 and 1.0"},
      {"KeepalivePeriod 0", "KeepalivePeriod option must be positive."},
      {"HTTPProxyAuthenticator " + std::string(512, 'x'),
       "HTTPProxyAuthenticator is too long (>= 512 chars)."},
      {"HTTPProxy 127.0.0.1:99999", "HTTPProxy failed to parse or resolve. Please fix."},
      {"Socks5Proxy 127.0.0.1\nHTTPSProxy 127.0.0.1",
       "You have configured more than one proxy type. (Socks4Proxy|Socks5Proxy|HTTPSProxy)"},
      {"Socks5ProxyUsername " + user256 + "\nSocks5ProxyPassword p",
       "Socks5ProxyUsername must be between 1 and 255 characters."},
      {"Socks5ProxyUsername u", "Socks5ProxyPassword must be included with Socks5ProxyUsername."},
      {"Socks5ProxyPassword p", "Socks5ProxyPassword must be included with Socks5ProxyUsername."},
      {"HashedControlPassword 16:ABCD", "Bad HashedControlPassword: wrong length or bad encoding"},
      {"__HashedControlSessionPassword nothex!",
       "Bad HashedControlSessionPassword: wrong length or bad encoding"},
      {"__OwningControllerProcess abc", "Bad OwningControllerProcess: invalid PID"},
      {"UseBridges 1", "If you set UseBridges, you must specify at least one bridge."},
      {"Bridge 300.1.1.1:443", "Bridge line did not parse. See logs for details."},
      {"ClientTransportPlugin obfs9", "Invalid client transport line. See logs for details."},
      {"ServerTransportPlugin obfs9", "Invalid server transport line. See logs for details."},
      {"ServerTransportListenAddr obfs9 nowhere",
       "ServerTransportListenAddr did not parse. See logs for details."},
      {"ServerTransportOptions obfs9 notkv",
       "ServerTransportOptions did not parse. See logs for details."},
      // Memory, relay, bandwidth, accounting and bridge settings.
      {"PublishServerDescriptor v3,bridge",
       "Bridges are not supposed to publish router descriptors to the directory authorities. "
       "Please correct your PublishServerDescriptor line."},
      {"PublishServerDescriptor v4", "Unrecognized value in PublishServerDescriptor"},
      {"ORPort 127.0.0.1:9001\nConnectionPadding 0",
       "Relays must use 'auto' for the ConnectionPadding setting."},
      {"ORPort 127.0.0.1:9001\nReducedConnectionPadding 1",
       "Relays cannot set ReducedConnectionPadding. "},
      {"BridgeDistribution any", "You set BridgeDistribution, but you didn't set BridgeRelay!"},
      {"ORPort 127.0.0.1:9001\nBridgeRelay 1\nBridgeDistribution \"a b\"",
       "Invalid BridgeDistribution value."},
      {"BandwidthRate 2147483649\nBandwidthBurst 3 GB",
       "BandwidthRate (2147483648) must be at most 2147483647"},
      {"ORPort 127.0.0.1:9001\nBandwidthRate 50 KB",
       "BandwidthRate is set to 51200 bytes/second. For servers, it must be at least 76800."},
      {"ORPort 127.0.0.1:9001\nMaxAdvertisedBandwidth 30 KB",
       "MaxAdvertisedBandwidth is set to 30720 bytes/second. For servers, it must be at least "
       "38400."},
      {"ORPort 127.0.0.1:9001\nBridgeRelay 1\nBandwidthRate 40 KB",
       "BandwidthRate is set to 40960 bytes/second. For bridge servers, it must be at least "
       "51200."},
      {"ORPort 127.0.0.1:9001\nRelayBandwidthRate 70 KB",
       "RelayBandwidthRate is set to 71680 bytes/second. For servers, it must be at least "
       "76800."},
      {"RelayBandwidthRate 100 KB\nRelayBandwidthBurst 50 KB",
       "RelayBandwidthBurst must be at least equal to RelayBandwidthRate."},
      {"BandwidthRate 2 MB\nBandwidthBurst 1 MB",
       "BandwidthBurst must be at least equal to BandwidthRate."},
      {"AccountingRule MAX", "AccountingRule must be 'sum', 'max', 'in', or 'out'"},
      {"ORPort 127.0.0.1:9001\nDirPort 127.0.0.1:9030\nDirCache 0",
       "DirPort configured but DirCache disabled. DirPort requires DirCache."},
      {"ORPort 127.0.0.1:9001\nBridgeRelay 1\nDirCache 0",
       "We're a bridge but DirCache is disabled. BridgeRelay requires DirCache."},
      {"MyFamily bad!name", "Invalid nickname 'bad!name' in MyFamily line"},
      {"NodeFamily 300.1.2.3/40", "NodeFamily line did not parse. See logs for details."},
      {"HiddenServiceDir /hs\nHiddenServicePort 80\nEntryNodes $0123456789ABCDEF0123456789ABCDEF01234567",
       "You have one single EntryNodes and at least one hidden service configured. This is bad "
       "because it's very easy to locate your entry guard which can then lead to the "
       "deanonymization of your hidden service -- see https://zub.example.org/issues/"
       "single-entry-node. For this reason, the use of one EntryNodes with an hidden service is "
       "prohibited until a better solution is found."},
      {"ConstrainedSockets 1\nConstrainedSockSize 8193",
       "ConstrainedSockSize is invalid.  Must be a value between 2048 and 262144 in 1024 byte "
       "increments."},
      {"AccelDir /a", "Can't use hardware crypto accelerator dir without engine name."},
      {"BridgeRelay 1", "BridgeRelay is 1, ORPort is not set. This is an invalid combination."},
      // Authority, voting, testing-network, onion-service and scheduler settings.
      {"AuthoritativeDirectory 1\nV3AuthoritativeDirectory 1\nAddress 192.0.2.10",
       "Authoritative directory servers must set ContactInfo"},
      {"AuthoritativeDirectory 1\nContactInfo a\nAddress 192.0.2.10",
       "AuthoritativeDir is set, but none of (Bridge/V3)AuthoritativeDir is set."},
      {"AuthoritativeDirectory 1\nV3AuthoritativeDirectory 1\nContactInfo a\n"
       "Address 192.0.2.10\nVersioningAuthoritativeDirectory 1",
       "Versioning authoritative dir servers must set Recommended*Versions."},
      {"AuthoritativeDirectory 1\nV3AuthoritativeDirectory 1\nContactInfo a\n"
       "Address 192.0.2.10\nORPort 127.0.0.1:9001",
       "Running as authoritative directory, but no DirPort set."},
      {"AuthoritativeDirectory 1\nV3AuthoritativeDirectory 1\nContactInfo a\n"
       "Address 192.0.2.10\nDirPort 127.0.0.1:9030",
       "Running as authoritative directory, but no ORPort set."},
      {"HiddenServiceSingleHopMode 1",
       "HiddenServiceSingleHopMode does not provide any server anonymity. It must be used with "
       "HiddenServiceNonAnonymousMode set to 1."},
      {"HiddenServiceNonAnonymousMode 1",
       "HiddenServiceNonAnonymousMode does not provide any server anonymity. It must be used "
       "with HiddenServiceSingleHopMode set to 1."},
      {"HiddenServiceSingleHopMode 1\nHiddenServiceNonAnonymousMode 1",
       "HiddenServiceNonAnonymousMode is incompatible with using Zub as an anonymous client. "
       "Please set Socks/Trans/NATD/DNSPort to 0, or revert HiddenServiceNonAnonymousMode to "
       "0."},
      {"DirAuthority a 127.0.0.1:80 FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF\n"
       "AlternateDirAuthority b 127.0.0.1:81 FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF",
       "Directory authority/fallback line did not parse. See logs for details."},
      {"DirAuthority 192.0.2.1:80 ABCD",
       "Directory authority/fallback line did not parse. See logs for details."},
      {"FallbackDir 192.0.2.1:80 orport=9001",
       "Directory authority/fallback line did not parse. See logs for details."},
      {"V3AuthVotingInterval 1800\nV3AuthVoteDelay 450\nV3AuthDistDelay 450",
       "V3AuthVoteDelay plus V3AuthDistDelay must be less than half V3AuthVotingInterval"},
      {"V3AuthVoteDelay 1", "V3AuthVoteDelay is way too low."},
      {"V3AuthDistDelay 1", "V3AuthDistDelay is way too low."},
      {"V3AuthNIntervalsValid 1", "V3AuthNIntervalsValid must be at least 2."},
      {"V3AuthVotingInterval 299\nV3AuthVoteDelay 60\nV3AuthDistDelay 60",
       "V3AuthVotingInterval is insanely low."},
      {"V3AuthVotingInterval 90000", "V3AuthVotingInterval is insanely high."},
      {"TestingZubNetwork 1", "TestingZubNetwork may only be configured in combination with a "
                              "non-default set of DirAuthority or both of AlternateDirAuthority "
                              "and AlternateBridgeAuthority configured."},
      {"TestingDirConnectionMaxStall 3 minutes",
       "TestingDirConnectionMaxStall may only be changed in testing Zub networks!"},
      {"TestingLinkKeySlop 1 hour", "TestingLinkKeySlop may only be changed in testing Zub networks!"},
      {"ClientDNSRejectInternalAddresses 0",
       "ClientDNSRejectInternalAddresses used for default network."},
      {"SigningKeyLifetime 1 day", "SigningKeyLifetime is too short."},
      {"TestingEnableConnBwEvent 1",
       "TestingEnableConnBwEvent may only be changed in testing Zub networks!"},
      {"TestingEnableCellStatsEvent 1",
       "TestingEnableCellStatsEvent may only be changed in testing Zub networks!"},
      {"Schedulers \"\"",
       "Empty Schedulers list. Either remove the option so the defaults can be used or set at "
       "least one value."},
      {"Schedulers KIST,Fair",
       "Unknown type \"Fair\" in option Schedulers. Possible values are KIST, KISTLite and "
       "Vanilla."},
      {"KISTSockBufSizeFactor -0.5", "KISTSockBufSizeFactor must be at least 0"},
      {"KISTSchedRunInterval 101 msec", "KISTSchedRunInterval must not be more than 100 (ms)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    int r;
    std::string msg;
    // The trailing newline ends the last setting of the row. The returned record is dropped at
    // once, since only the result and the message matter here.
    candidate(c.text + "\n", &r, &msg);
    EXPECT_EQ(r, -1);
    // Compared in full, so numbers count too: 50 KB has to appear as 51200 bytes, and a rewording
    // of a message in the validation code has to be repeated in the table.
    EXPECT_EQ(msg, c.msg);
  }
}

// A single pinned relay with an onion service is refused, as Rejections shows. With several the
// candidate passes but a warning is logged, and entries that name a country or a network don't
// count as pinning.
TEST_F(Validate, PinnedEntryNodesWithAService)
{
  // The service needs both lines: the directory opens it and the port belongs to the directory
  // before it.
  const std::string hs = "HiddenServiceDir /hs\nHiddenServicePort 80\n";
  struct {
    const char *entry;
    bool warned;
  } cases[] = {
      {"EntryNodes a,b", true},
      {"EntryNodes {zz}", false},  // a country is no pinned relay
      {"EntryNodes 10.0.0.0/8", false},
  };
  for (const auto &c : cases) {
    LogCapture log(LOG_WARN);
    valid(hs + c.entry + "\n");
    EXPECT_EQ(log.contains("EntryNodes is set with multiple entries and at least one hidden "
                           "service is configured."),
              c.warned)
        << c.entry;
  }
}

// Inside a private testing network the testing options may change, and
// their own bounds apply.
TEST_F(Validate, TestingNetworkBounds)
{
  // TestingZubNetwork is refused with the default authorities, so every row starts with a private
  // one that makes the record valid before the row's own setting is judged.
  const std::string net =
      "TestingZubNetwork 1\nDirAuthority a orport=1 "
      "v3ident=0123456789ABCDEF0123456789ABCDEF01234567 127.0.0.1:80 "
      "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\n";
  // A null msg means the candidate must pass; a null warning means the log is not checked. An
  // initial interval of 7 fails because 1800 is no multiple of 7, whereas 6 passes. A
  // V3AuthVotingInterval of 9 with delays 2 and 2 is refused: the sum 4 is less than 4.5, but half
  // is rounded down to 4. An interval of 7000 does not divide 86400 and draws a warning, not a
  // refusal.
  struct {
    const char *text, *msg, *warning;
  } cases[] = {
      {"TestingDirConnectionMaxStall 3", "TestingDirConnectionMaxStall is way too low.", nullptr},
      {"TestingDirConnectionMaxStall 2 hours", nullptr,
       "TestingDirConnectionMaxStall is insanely high."},
      {"TestingV3AuthInitialVotingInterval 7",
       "TestingV3AuthInitialVotingInterval does not divide evenly into 30 minutes.", nullptr},
      {"TestingV3AuthInitialVotingInterval 6\nTestingV3AuthInitialVoteDelay 2\n"
       "TestingV3AuthInitialDistDelay 2",
       nullptr, nullptr},
      {"TestingV3AuthInitialVotingInterval 4",
       "TestingV3AuthInitialVotingInterval is insanely low.", nullptr},
      {"V3AuthVotingInterval 20\nV3AuthVoteDelay 2\nV3AuthDistDelay 2", nullptr,
       "V3AuthVotingInterval is very low."},
      {"V3AuthVotingInterval 9\nV3AuthVoteDelay 2\nV3AuthDistDelay 2",
       "V3AuthVoteDelay plus V3AuthDistDelay must be less than half V3AuthVotingInterval",
       nullptr},
      {"V3AuthVotingInterval 7000", nullptr,
       "V3AuthVotingInterval does not divide evenly into 24 hours."},
      {"TestingV3AuthVotingStartOffset 2 hours",
       "TestingV3AuthVotingStartOffset is higher than the voting interval.", nullptr},
      {"ClientBootstrapConsensusMaxInProgressTries 0",
       "ClientBootstrapConsensusMaxInProgressTries must be greater than 0.", nullptr},
      {"TestingEnableConnBwEvent 1", nullptr, "TestingZubNetwork is set."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Created inside the loop, so a warning logged for one row can't satisfy the next.
    LogCapture log(LOG_WARN);
    int r;
    std::string msg;
    candidate(net + c.text + "\n", &r, &msg);
    if (c.msg) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(msg, c.msg);
    } else {
      EXPECT_EQ(r, 0) << msg;
    }
    // Checked independently of the result, although in this table the rows with a warning are
    // those that pass.
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning));
    }
  }
}

// The limit is 2147483647. Exactly 2 GB, 2147483648, is one above it and is quietly lowered to
// fit, so that users can write the round figure. For 2147483649 the value ends up one lower and is
// still too large, which is why the message quotes 2147483648 and not the input.
TEST(EnsureBandwidthCap, TwoGigabytesIsTheLargest)
{
  struct {
    uint64_t in, out;
    int result;
    const char *msg;
  } cases[] = {
      {2147483647u, 2147483647u, 0, nullptr},
      {2147483648u, 2147483647u, 0, nullptr},
      {2147483649u, 2147483648u, -1, "X (2147483648) must be at most 2147483647"},
      {0, 0, 0, nullptr},
  };
  for (const auto &c : cases) {
    // A copy, because the function rewrites the value through the pointer, on failure too, and
    // c.out is compared with what it leaves behind.
    uint64_t v = c.in;
    char *msg = nullptr;
    EXPECT_EQ(ensure_bandwidth_cap(&v, "X", &msg), c.result);
    EXPECT_EQ(v, c.out);
    if (c.msg) {
      EXPECT_STREQ(msg, c.msg);
    } else {
      EXPECT_EQ(msg, nullptr);
    }
    zub_free(msg);
  }
}

// A hashed password has to decode to exactly 29 bytes. In hex that is the prefix 16: and 58 digits
// in either case; in base64 it is 40 characters with one padding sign. A second padding sign means
// 28 bytes, which is refused just like the 56-digit hex form.
TEST(HashedPasswords, HexAndBase64OfTwentyNineBytes)
{
  struct {
    const char *value;
    bool ok;
  } cases[] = {
      {"16:C0FFEE0123456789AB600123456789ABCDEF0123456789ABCDEF012345", true},
      {"16:c0ffee0123456789ab600123456789abcdef0123456789abcdef012345", true},
      {"16:C0FFEE0123456789AB600123456789ABCDEF0123456789ABCDEF0123", false},  // 28 bytes
      {"16:C0FFEE0123456789AB600123456789ABCDEF0123456789ABCDEF01234G", false},  // not hex
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw=", true},  // base64 of 0..28
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGw==", false},  // 28 bytes
      {"", false},
  };
  for (const auto &c : cases) {
    config_line_t *l = nullptr;
    config_line_append(&l, "HashedControlPassword", c.value);
    // Gives null if the value can't be decoded, otherwise a list with one decoded buffer per line.
    smartlist_t *sl = decode_hashed_passwords(l);
    EXPECT_EQ(sl != nullptr, c.ok) << c.value;
    if (sl) {
      EXPECT_EQ(smartlist_len(sl), 1);
      // The caller owns both the buffers and the list. The buffers go first, since freeing the
      // list alone would leave them unreachable.
      SMARTLIST_FOREACH(sl, char *, cp, zub_free(cp));
      smartlist_free(sl);
    }
    config_free_lines(l);
  }
}

}  // namespace
