#pragma once
// Address-policy rules: one "accept"/"reject" line as a record, shared
// through a table of canonical entries so that equal rules of many
// descriptors cost one copy.

#include <cstdint>

#include "app/config/options.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

struct smartlist_t;

enum addr_policy_action_t : int {
  ADDR_POLICY_ACCEPT = 1,
  ADDR_POLICY_REJECT = 2,
};

struct addr_policy_t {
  addr_policy_action_t policy_type;
  unsigned int is_private : 1;    // stands for every private address range
  unsigned int is_canonical : 1;  // lives in the canonical table
  maskbits_t maskbits;
  zub_addr_t addr;  // AF_UNSPEC for a private rule or a both-families star
  uint16_t prt_min;
  uint16_t prt_max;
  int refcnt;
};

// The shared copy of a rule equal to `ent` with one more reference; `ent`
// itself when it is already canonical. The caller keeps its own `ent`.
[[nodiscard]] addr_policy_t *addr_policy_get_canonical_entry(addr_policy_t *ent);
// Drops one reference to a canonical rule (the last removes it from the
// table) or frees a private copy. Accepts null.
void addr_policy_free_(addr_policy_t *p);
#define addr_policy_free(p) FREE_AND_NULL(addr_policy_free_, (p))
// Drops every rule of the list and frees the list. Accepts null.
void addr_policy_list_free_(smartlist_t *lst);
#define addr_policy_list_free(lst) FREE_AND_NULL(addr_policy_list_free_, (lst))
// True when both lists hold equal rules in the same order; both absent are
// equal.
bool addr_policies_eq(const smartlist_t *a, const smartlist_t *b);

// Replaces each private rule of *policy by one rule per private network
// block, with the same action and ports.
void policy_expand_private(smartlist_t **policy);
// 1 when the rules reject every address and port of `family` (AF_INET or
// AF_INET6) before accepting any; `default_reject` when no rule decides.
int policy_is_reject_star(const smartlist_t *policy, sa_family_t family, int default_reject);

// A port summary: "accept " or "reject " and comma-separated ports and
// ranges, as in microdescriptors and "ipv6-policy" lines.
struct short_policy_entry_t {
  uint16_t min_port, max_port;
};
struct short_policy_t {
  unsigned int is_accept : 1;
  unsigned int n_entries;
  short_policy_entry_t *entries;
};
// Null when the text is malformed.
[[nodiscard]] short_policy_t *parse_short_policy(const char *summary);
void short_policy_free_(short_policy_t *policy);
#define short_policy_free(p) FREE_AND_NULL(short_policy_free_, (p))
// True when the summary rejects every port.
int short_policy_is_reject_star(const short_policy_t *policy);

// ---- Node exit policies and reachable-address rules ----
// The node list asks these of the stream and policy code. Until the
// reachable-address rules are built every address is reachable, and until
// a node's exit policy can be evaluated a node that does not reject
// everything "probably accepts".

struct node_t;
struct or_options_t;
struct routerstatus_t;

enum addr_policy_result_t : int {
  ADDR_POLICY_ACCEPTED = 0,
  ADDR_POLICY_REJECTED = -1,
  ADDR_POLICY_PROBABLY_ACCEPTED = 1,
  ADDR_POLICY_PROBABLY_REJECTED = 2,
};

// The answer of a rule list for an address (null or unspecified: unknown)
// and port (0: unknown): the first matching rule decides, and with no match
// the address is accepted. With an unknown address or port the answer is
// "probably" unless every rule that might decide agrees.
addr_policy_result_t compare_zub_addr_to_addr_policy(const zub_addr_t *addr, uint16_t port,
                                                     const smartlist_t *policy);
// Replaces each rule that matches every address of both families by one
// IPv4 and one IPv6 rule with the same action and ports.
void policy_expand_unspec(smartlist_t **policy);

// The answer of the node's exit policy (descriptor policy, else
// microdescriptor summary) for the address and port.
addr_policy_result_t compare_zub_addr_to_node_policy(const zub_addr_t *addr, uint16_t port,
                                                     const node_t *node);
// Installs the evaluator of node exit policies; null restores the
// neutral one.
using node_policy_fn_t = addr_policy_result_t (*)(const zub_addr_t *addr, uint16_t port,
                                                  const node_t *node);
void policies_set_node_policy_fn(node_policy_fn_t fn);
// Sets the node's rejects_all bit.
void policies_set_node_exitpolicy_to_reject_all(node_t *node);

enum firewall_connection_t : int {
  FIREWALL_OR_CONNECTION = 0,
  FIREWALL_DIR_CONNECTION = 1,
};
// Whether the reachable-address rules allow an address and port of the
// node (one with neither descriptor nor consensus entry is fatal) or entry
// (false for null).
int fascist_firewall_allows_node(const node_t *node, firewall_connection_t fw_connection,
                                 int pref_only);
int fascist_firewall_allows_rs(const routerstatus_t *rs, firewall_connection_t fw_connection,
                               int pref_only);
// Whether the configuration restricts the addresses reachable by OR
// (directory) connections; never, until reachable-address rules are built.
int firewall_is_fascist_or(void);
int firewall_is_fascist_dir(void);

// Whether the SocksPolicy (DirPolicy) lines admit a client address: the
// first rule that matches decides, and an address no rule matches is
// admitted, as is every address when no lines are configured. Lines are
// comma-separated rules; a malformed line refuses every address until it
// is fixed.
int socks_policy_permits_address(const zub_addr_t *addr);
int dir_policy_permits_address(const zub_addr_t *addr);
// Forgets the rules read from the options.
void policies_access_free_all(void);

// The ports that `policy` accepts for (nearly) every address of `family`
// (AF_INET or AF_INET6), as a new text "accept " or "reject " and
// comma-separated ports and ranges, whichever is shorter. A rule that names
// only some addresses leaves the port to the rules after it; a port no rule
// decides is accepted.
[[nodiscard]] char *policy_summarize(const smartlist_t *policy, sa_family_t family);
