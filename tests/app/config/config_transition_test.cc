// Options that may not change while running, and which reactions a change
// needs.
#include <gtest/gtest.h>

#include <string>

#include "app/config/config.h"
#include "app/config/config_transition.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "support/options.h"

namespace {

// A validated record from configuration text.
options_ptr validated_from(const std::string &text)
{
  options_ptr o = options_from(text, 1);
  char *msg = nullptr;
  // The message stays null unless validation writes one, so the configuration text stands in for
  // it in a failure report. The check is not fatal; the record is returned either way.
  EXPECT_EQ(options_validate(nullptr, o.get(), nullptr, 0, &msg), 0) << (msg ? msg : text);
  zub_free(msg);
  return o;
}

// Ends in a newline so that a case can be appended straight after it. The case that changes
// DataDirectory to /e relies on the later line taking effect.
const char BASE[] = "DataDirectory /d\n";

TEST(Transitions, FixedOptions)
{
  options_ptr old = validated_from(BASE);
  char *msg = nullptr;
  // Without an old record there is nothing to compare against, so nothing is refused; a record
  // compared with itself must pass too.
  EXPECT_EQ(options_transition_allowed(nullptr, old.get(), &msg), 0);
  EXPECT_EQ(options_transition_allowed(old.get(), old.get(), &msg), 0);
  // base holds what the before record needs so that the named option is the one reported.
  // AccelName e also turns HardwareAccel on, so that row starts from HardwareAccel 1; otherwise
  // both would differ. The name is spelled as in the message, without the leading underscores of
  // options such as __OwningControllerFD.
  struct {
    const char *change, *name, *base = "";
  } cases[] = {
      {"PidFile /p", "PidFile"},
      {"RunAsDaemon 1", "RunAsDaemon"},
      {"Sandbox 1", "Sandbox"},
      {"DataDirectory /e", "DataDirectory"},
      {"KeyDirectory /k", "KeyDirectory"},
      {"CacheDirectory /c", "CacheDirectory"},
      {"User nobody", "User"},
      {"KeepBindCapabilities 0", "KeepBindCapabilities"},
      {"SyslogIdentityTag t", "SyslogIdentityTag"},
      {"AndroidIdentityTag t", "AndroidIdentityTag"},
      {"HardwareAccel 1", "HardwareAccel"},
      // An engine name turns HardwareAccel on.
      {"HardwareAccel 1\nAccelName e", "AccelName", "HardwareAccel 1"},
      {"AccelName e\nAccelDir /a", "AccelDir", "AccelName e"},
      {"TestingZubNetwork 1\nDirAuthority test orport=5000 v3ident=0123456789ABCDEF0123456789ABCDEF01234567 127.0.0.1:7000 FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF", "TestingZubNetwork", "DirAuthority test orport=5000 v3ident=0123456789ABCDEF0123456789ABCDEF01234567 127.0.0.1:7000 FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF"},
      {"DisableAllSwap 1", "DisableAllSwap"},
      {"TokenBucketRefillInterval 10 msec", "TokenBucketRefillInterval"},
      // The two modes are only valid together, without client ports.
      {"HiddenServiceSingleHopMode 1\nHiddenServiceNonAnonymousMode 1\nSocksPort 0",
       "HiddenServiceSingleHopMode", "SocksPort 0"},
      {"NoExec 1", "NoExec"},
      {"__OwningControllerFD 7", "OwningControllerFD"},
      {"__DisableSignalHandlers 1", "DisableSignalHandlers"},
  };
  for (const auto &c : cases) {
    options_ptr before = validated_from(std::string(BASE) + c.base + "\n");
    // The change text replaces base instead of extending it, so a setting both records share, such
    // as SocksPort 0, stands in both columns.
    options_ptr changed = validated_from(std::string(BASE) + c.change + "\n");
    // Fatal, because the next check builds a string from msg, which would still be null if the
    // change was let through.
    ASSERT_EQ(options_transition_allowed(before.get(), changed.get(), &msg), -1) << c.change;
    EXPECT_EQ(std::string(msg),
              std::string("While Zub is running, changing ") + c.name + " is not allowed");
    zub_free(msg);
    msg = nullptr;
  }
  // Without a sandbox these may change.
  for (const char *change : {"ConnLimit 2000", "Log info stdout", "CookieAuthFile /x",
                             "Address 10.0.0.1", "ORPort 9001"}) {
    options_ptr changed = validated_from(std::string(BASE) + change + "\n");
    EXPECT_EQ(options_transition_allowed(old.get(), changed.get(), &msg), 0) << change;
  }
}

// RELAY ends in a newline and AUTH does not. Adjacent literals are joined, so RELAY AUTH is well
// formed, while anything after AUTH has to bring its own leading newline.
#define RELAY "ORPort 127.0.0.1:9001\nDirPort 127.0.0.1:9030\nContactInfo a@example.org\nAddress 192.0.2.10\n"
#define AUTH "AuthoritativeDirectory 1\nV3AuthoritativeDirectory 1"

TEST(Transitions, Predicates)
{
  // The four numbers are the expected answers in the order of the calls below. Reordering
  // EntryNodes from foo,bar to bar,foo already counts as a guard change, and a new
  // V3AuthVotingInterval affects the timing answer on an authority but not on a plain client.
  struct {
    const char *before, *after;
    int workers, guards, descriptor, dirauth;
  } cases[] = {
      {"", "ContactInfo me@example.org", 0, 0, 1, 0},
      {"", "NumCPUs 3", 1, 0, 0, 0},
      {"", "EntryNodes foo", 0, 1, 0, 0},
      {"EntryNodes foo,bar", "EntryNodes bar,foo", 0, 1, 0, 0},
      {"", "ExcludeNodes baz", 0, 1, 0, 0},
      {"", "UseBridges 1\nBridge 192.0.2.1:443", 0, 1, 0, 0},
      {"", "FirewallPorts 80", 0, 1, 0, 0},
      {"", "Log info stdout", 1, 0, 0, 0},
      {"", "ORPort 9001", 1, 0, 1, 0},
      {"", "DataDirectory /e", 1, 0, 1, 0},
      {"", "MaxAdvertisedBandwidth 10 KB", 0, 0, 1, 0},
      {"", "RelayBandwidthRate 1 KB", 0, 0, 1, 0},
      {"", "ExitPolicy reject *:*", 0, 0, 1, 0},
      // An authority needs both ports and a contact.
      {RELAY, RELAY AUTH, 0, 1, 0, 1},
      {"", "V3AuthVotingInterval 30 minutes", 0, 0, 0, 0},
      {RELAY AUTH, RELAY AUTH "\nV3AuthVotingInterval 30 minutes", 0, 0, 0, 1},
      {"Nickname same", "Nickname same", 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    options_ptr a = validated_from(std::string(BASE) + c.before + "\n");
    options_ptr b = validated_from(std::string(BASE) + c.after + "\n");
    SCOPED_TRACE(c.after);
    EXPECT_EQ(options_transition_affects_workers(a.get(), b.get()), c.workers);
    EXPECT_EQ(options_transition_affects_guards(a.get(), b.get()), c.guards);
    EXPECT_EQ(options_transition_affects_descriptor(a.get(), b.get()), c.descriptor);
    EXPECT_EQ(options_transition_affects_dirauth_timing(a.get(), b.get()), c.dirauth);
  }
}

}  // namespace
