#pragma once
// Health checks of the exit resolver's nameservers: whether they answer
// names that cannot exist (and with which junk addresses), whether they
// send even well-known names to that junk, whether IPv6 lookups time out,
// and what libevent's resolver says about them.

// The honesty check: random names that must not exist, then (30 seconds
// later) the test names. Nothing unless ServerDNSDetectHijacking is set.
void dns_launch_correctness_checks(void);
// 1 once most test names were sent to junk addresses: the relay then
// offers no exit.
int dns_seems_to_be_broken(void);
// Records a test name whose answer was a junk address.
void add_wildcarded_test_address(const char *address);
// libevent's resolver log function: its messages as log lines (never with
// the names asked for) and nameserver status events for controllers.
void evdns_log_cb(int is_warning, const char *msg);
