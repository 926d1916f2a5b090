#pragma once
// Running out of sockets: when the open-socket count passes the configured
// limit, or creating a socket failed for lack of descriptors, close the links
// that carry the most circuits until the count is back under a target; and
// tell the operator, rarely, that a socket could not be made.

struct connection_t;

// After every socket made or accepted (failed 0), and after every one that
// could not be made for lack of descriptors or memory (failed 1).
void connection_check_oos(int n_socks, int failed);
// At most once every two hours: the operator and controllers hear that a
// socket could not be made.
void warn_too_many_conns(void);
// Tests: the next warning goes through whatever came before.
void warn_too_many_conns_reset_for_test(void);
// Links before everything else; links with more circuits first.
int oos_victim_comparator(const void **a_v, const void **b_v);
