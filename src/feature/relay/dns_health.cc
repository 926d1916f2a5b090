// Health checks of the exit resolver's nameservers: junk answers for names
// that cannot exist, well-known names sent to that junk, IPv6 lookups that
// time out, and libevent's words about its nameservers.
#include "feature/relay/dns_health.h"

#include <event2/dns.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <unordered_set>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/mainloop.h"
#include "feature/control/control_events.h"
#include "feature/relay/dns.h"
#include "feature/relay/dns_internal.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/util_string.h"

namespace {

// Answer text -> how many random names drew it (an int each).
strmap_t *dns_wildcard_response_count = nullptr;
// Answers judged junk, and the test names that drew junk (owned copies).
smartlist_t *dns_wildcard_list = nullptr;
smartlist_t *dns_wildcarded_test_address_list = nullptr;
int n_wildcard_requests = 0;
int dns_wildcard_one_notice_given = 0;
int dns_wildcard_notice_given = 0;
int dns_wildcarded_test_address_notice_given = 0;
int dns_is_completely_invalid = 0;
int n_ipv6_requests_made = 0;
int n_ipv6_timeouts = 0;
int dns_is_broken_for_ipv6 = 0;
// Set while libevent reports every nameserver down.
int all_nameservers_down = 0;
mainloop_event_t *launch_event = nullptr;
bool launch_pending = false;
// The names of random lookups libevent still holds: it drops them at
// shutdown without calling back.
std::unordered_set<char *> outstanding_names;

// A junk answer is seen this many times, over this many random lookups,
// before it counts.
constexpr int WILDCARD_MIN_COUNT = 5;
constexpr int WILDCARD_MIN_REQUESTS = 10;

void free_count(void *p)
{
  zub_free(p);
}

void wildcard_increment_answer(const char *id)
{
  if (!dns_wildcard_response_count)
    dns_wildcard_response_count = strmap_new();
  int *count = static_cast<int *>(strmap_get(dns_wildcard_response_count, id));
  if (!count) {
    count = static_cast<int *>(zub_malloc_zero(sizeof(int)));
    strmap_set(dns_wildcard_response_count, id, count);
  }
  ++*count;
  if (*count <= WILDCARD_MIN_COUNT || n_wildcard_requests <= WILDCARD_MIN_REQUESTS)
    return;
  if (!dns_wildcard_list)
    dns_wildcard_list = smartlist_new();
  if (!smartlist_contains_string(dns_wildcard_list, id)) {
    log_fn(dns_wildcard_notice_given ? LOG_INFO : LOG_NOTICE, LD_EXIT,
           "Your DNS provider has given \"%s\" as an answer for %d different invalid addresses. "
           "Apparently they are hijacking DNS failures. I'll try to correct for this by treating "
           "future occurrences of \"%s\" as 'not found'.",
           escaped_safe_str(id), *count, escaped_safe_str(id));
    smartlist_add_strdup(dns_wildcard_list, id);
  }
  if (!dns_wildcard_notice_given)
    control_event_server_status(LOG_NOTICE, "DNS_HIJACKED");
  dns_wildcard_notice_given = 1;
}

void launch_wildcard_check(int min_len, int max_len, int is_ipv6, const char *suffix)
{
  evdns_base *base = dns_get_evdns_base();
  char *name = crypto_random_hostname(min_len, max_len, "", suffix);
  log_info(LD_EXIT,
           "Testing whether our DNS server is hijacking nonexistent domains with request for "
           "bogus hostname \"%s\"",
           escaped_safe_str(name));
  evdns_request *req =
      is_ipv6 ? evdns_base_resolve_ipv6(base, name, DNS_QUERY_NO_SEARCH,
                                        evdns_wildcard_check_callback, name)
              : evdns_base_resolve_ipv4(base, name, DNS_QUERY_NO_SEARCH,
                                        evdns_wildcard_check_callback, name);
  if (req)
    outstanding_names.insert(name);
  else
    zub_free(name);
}

void launch_test_addresses_cb(mainloop_event_t *, void *)
{
  launch_pending = false;
  launch_test_addresses();
}

void clear_list(smartlist_t *list)
{
  if (!list)
    return;
  SMARTLIST_FOREACH(list, char *, s, zub_free(s));
  smartlist_clear(list);
}

// The text between `prefix` and `marker` in `msg`.
std::string between(const char *msg, const char *prefix, const char *marker)
{
  const char *start = msg + strlen(prefix);
  return std::string(start, size_t(marker - start));
}

}  // namespace

void dns_launch_correctness_checks(void)
{
  if (!get_options()->ServerDNSDetectHijacking || !dns_get_evdns_base())
    return;
  log_info(LD_EXIT, "Launching checks to see whether our nameservers like to hijack DNS "
                    "failures.");
  for (int is_ipv6 = 0; is_ipv6 <= 1; ++is_ipv6) {
    for (int i = 0; i < 2; ++i) {
      launch_wildcard_check(2, 16, is_ipv6, ".invalid");
      launch_wildcard_check(2, 16, is_ipv6, ".test");
      // Names that look real: hijackers may leave the reserved ones alone.
      launch_wildcard_check(8, 16, is_ipv6, "");
      launch_wildcard_check(8, 16, is_ipv6, ".com");
      launch_wildcard_check(8, 16, is_ipv6, ".org");
      launch_wildcard_check(8, 16, is_ipv6, ".net");
    }
  }
  if (!launch_event)
    launch_event = mainloop_event_new(launch_test_addresses_cb, nullptr);
  const struct timeval delay = {30, 0};
  if (mainloop_event_schedule(launch_event, &delay) < 0)
    log_warn(LD_BUG, "Couldn't add timer for checking for dns hijacking");
  else
    launch_pending = true;
}

void evdns_wildcard_check_callback(int result, char type, int count, int ttl, void *addresses,
                                   void *arg)
{
  (void)ttl;
  char *name = static_cast<char *>(arg);
  outstanding_names.erase(name);
  ++n_wildcard_requests;
  if (result == DNS_ERR_NONE && count) {
    for (int i = 0; i < count; ++i) {
      zub_addr_t addr;
      if (type == DNS_IPv4_A)
        zub_addr_from_ipv4n(&addr, static_cast<const uint32_t *>(addresses)[i]);
      else if (type == DNS_IPv6_AAAA)
        zub_addr_from_in6(&addr, &static_cast<const in6_addr *>(addresses)[i]);
      else
        continue;
      char text[ZUB_ADDR_BUF_LEN];
      zub_addr_to_str(text, &addr, sizeof(text), 0);
      wildcard_increment_answer(text);
    }
    const int seen = dns_wildcard_response_count ? strmap_size(dns_wildcard_response_count) : 0;
    log_fn(dns_wildcard_one_notice_given ? LOG_INFO : LOG_NOTICE, LD_EXIT,
           "Your DNS provider gave an answer for \"%s\", which is not supposed to exist. "
           "Apparently they are hijacking DNS failures. Trying to correct for this. We've "
           "noticed %d possibly bad address%s so far.",
           escaped_safe_str(name), seen, seen == 1 ? "" : "es");
    dns_wildcard_one_notice_given = 1;
  }
  zub_free(name);
}

void launch_test_addresses(void)
{
  if (net_is_disabled() || !dns_get_evdns_base())
    return;
  log_info(LD_EXIT, "Launching checks to see whether our nameservers like to hijack "
                    "*everything*.");
  const smartlist_t *names = get_options()->ServerDNSTestAddresses;
  if (!names)
    return;
  for (const char *address : smartlist_range<const char>(names)) {
    for (uint8_t kind : {uint8_t(DNS_KIND_IPV4), uint8_t(DNS_KIND_IPV6)})
      if (launch_one_resolve(address, kind, nullptr) < 0)
        log_info(LD_EXIT, "eventdns rejected test address %s", escaped_safe_str(address));
  }
}

int answer_is_wildcarded(const char *ip)
{
  return dns_wildcard_list && smartlist_contains_string(dns_wildcard_list, ip);
}

int dns_is_test_address(const char *name)
{
  const smartlist_t *names = get_options()->ServerDNSTestAddresses;
  return names && smartlist_contains_string_case(names, name);
}

void add_wildcarded_test_address(const char *address)
{
  if (!dns_wildcarded_test_address_list)
    dns_wildcarded_test_address_list = smartlist_new();
  if (smartlist_contains_string_case(dns_wildcarded_test_address_list, address))
    return;
  const smartlist_t *names = get_options()->ServerDNSTestAddresses;
  const int n_test_addrs = names ? smartlist_len(names) : 0;
  smartlist_add_strdup(dns_wildcarded_test_address_list, address);
  const int n = smartlist_len(dns_wildcarded_test_address_list);
  if (n <= n_test_addrs / 2)
    return;
  log_fn(dns_wildcarded_test_address_notice_given ? LOG_INFO : LOG_NOTICE, LD_EXIT,
         "Your DNS provider tried to redirect \"%s\" to a junk address.  It has done this with "
         "%d test addresses so far.  I'm going to stop being an exit node for now, since our DNS "
         "seems so broken.",
         escaped_safe_str(address), n);
  if (!dns_is_completely_invalid) {
    dns_is_completely_invalid = 1;
    mark_my_descriptor_dirty("dns hijacking confirmed");
  }
  if (!dns_wildcarded_test_address_notice_given)
    control_event_server_status(LOG_WARN, "DNS_USELESS");
  dns_wildcarded_test_address_notice_given = 1;
}

void dns_note_ipv6_request(void)
{
  ++n_ipv6_requests_made;
}

void dns_note_ipv6_timeout(void)
{
  ++n_ipv6_timeouts;
  if (n_ipv6_timeouts > 10 && n_ipv6_timeouts > n_ipv6_requests_made / 2 &&
      !dns_is_broken_for_ipv6) {
    log_notice(LD_EXIT, "More than half of our IPv6 requests seem to have timed out. I'm going to "
                        "assume I can't get AAAA responses.");
    dns_is_broken_for_ipv6 = 1;
  }
}

void dns_reset_correctness_checks(void)
{
  strmap_free(dns_wildcard_response_count, free_count);
  n_wildcard_requests = 0;
  n_ipv6_requests_made = n_ipv6_timeouts = 0;
  clear_list(dns_wildcard_list);
  clear_list(dns_wildcarded_test_address_list);
  dns_wildcard_one_notice_given = dns_wildcard_notice_given = 0;
  dns_wildcarded_test_address_notice_given = 0;
  dns_is_completely_invalid = 0;
  dns_is_broken_for_ipv6 = 0;
}

int dns_seems_to_be_broken(void)
{
  return dns_is_completely_invalid;
}

int dns_seems_to_be_broken_for_ipv6(void)
{
  return dns_is_broken_for_ipv6;
}

int dns_test_address_launch_is_pending(void)
{
  return launch_pending;
}

int dns_n_wildcard_requests(void)
{
  return n_wildcard_requests;
}

void evdns_log_cb(int is_warning, const char *msg)
{
  int severity = is_warning ? LOG_WARN : LOG_INFO;
  static constexpr char NAMESERVER[] = "Nameserver ";
  static constexpr char FAILED[] = " has failed: ";
  static constexpr char BACK_UP[] = " is back up";
  if (!strcmpstart(msg, "Resolve requested for")) {
    log_info(LD_EXIT, "eventdns: Resolve requested.");
    return;
  }
  if (!strcmpstart(msg, "Search: "))
    return;
  if (!strcmpstart(msg, NAMESERVER)) {
    if (const char *failed = strstr(msg, FAILED)) {
      const std::string ns = between(msg, NAMESERVER, failed);
      severity = LOG_INFO;
      control_event_server_status(LOG_NOTICE, "NAMESERVER_STATUS NS=%s STATUS=DOWN ERR=%s",
                                  ns.c_str(), escaped(failed + strlen(FAILED)));
    } else if (const char *up = strstr(msg, BACK_UP)) {
      const std::string ns = between(msg, NAMESERVER, up);
      severity = is_warning && all_nameservers_down ? LOG_NOTICE : LOG_INFO;
      all_nameservers_down = 0;
      control_event_server_status(LOG_NOTICE, "NAMESERVER_STATUS NS=%s STATUS=UP", ns.c_str());
    }
  } else if (!strcmp(msg, "All nameservers have failed")) {
    control_event_server_status(LOG_WARN, "NAMESERVER_ALL_DOWN");
    all_nameservers_down = 1;
  } else if (!strcmpstart(msg, "Address mismatch on received DNS")) {
    // The apparent source is the spoofer's choice: it is never logged.
    static ratelim_t mismatch_limit = RATELIM_INIT(3600);
    log_fn_ratelim(&mismatch_limit, severity, LD_EXIT,
                   "eventdns: Received a DNS packet from an IP address to which we did not send a "
                   "request. This could be a DNS spoofing attempt, or some kind of "
                   "misconfiguration.%s",
                   "");
    return;
  }
  log_fn(severity, LD_EXIT, "eventdns: %s", msg);
}

void dns_health_free_all(void)
{
  for (char *name : outstanding_names)
    zub_free(name);
  outstanding_names.clear();
  mainloop_event_free(launch_event);
  launch_pending = false;
  dns_reset_correctness_checks();
  smartlist_free(dns_wildcard_list);
  smartlist_free(dns_wildcarded_test_address_list);
  all_nameservers_down = 0;
}
