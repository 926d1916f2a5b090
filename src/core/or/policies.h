#pragma once
// Address policies: ordered "accept"/"reject" rules over addresses and port
// ranges. Equal rules of all policies share one canonical record with a
// reference count, so the exit policy of every descriptor costs one copy of
// each distinct line. Also: their text forms, the port-only summaries of
// consensus entries and microdescriptors, the node questions the network
// view asks, and the exit policy a relay builds from its options.

#include <cstdint>

#include "app/config/options.h"
#include "lib/log/hook.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

struct config_line_t;
struct control_connection_t;
struct dir_server_t;
struct node_t;
struct or_options_t;
struct routerinfo_t;
struct routerstatus_t;
struct smartlist_t;

enum addr_policy_action_t : int {
  ADDR_POLICY_ACCEPT = 1,
  ADDR_POLICY_REJECT = 2,
};

struct addr_policy_t {
  int refcnt;                     // references held on a canonical record
  unsigned int policy_type : 2;   // addr_policy_action_t
  unsigned int is_private : 1;    // stands for every private block, until expanded
  unsigned int is_canonical : 1;  // the shared copy in the canonical map
  maskbits_t maskbits;            // 0: every address of the rule's family
  zub_addr_t addr;  // AF_UNSPEC for a private rule or an any-family rule
  uint16_t prt_min;
  uint16_t prt_max;
};

enum addr_policy_result_t : int {
  ADDR_POLICY_ACCEPTED = 0,
  ADDR_POLICY_REJECTED = -1,
  // Only for an unknown (null) address or port 0: some rule that might
  // apply disagrees with the answer.
  ADDR_POLICY_PROBABLY_ACCEPTED = 1,
  ADDR_POLICY_PROBABLY_REJECTED = 2,
};

// ---- Rules and the canonical map ----

// The canonical record equal to `e` with one more reference; a new one
// (refcnt 1) when none exists. A record already marked canonical comes
// back as itself without a new reference, so a rule copied from a canonical
// one must have is_canonical cleared first. The caller keeps `e`.
[[nodiscard]] addr_policy_t *addr_policy_get_canonical_entry(addr_policy_t *e);
// Drops one reference; the last one removes a canonical record from the
// map and frees it. Accepts null.
void addr_policy_free_(addr_policy_t *p);
#define addr_policy_free(p) FREE_AND_NULL(addr_policy_free_, (p))
// Drops one reference of every rule, then frees the list. Accepts null.
void addr_policy_list_free_(smartlist_t *lst);
#define addr_policy_list_free(lst) FREE_AND_NULL(addr_policy_list_free_, (lst))
// 1 when both lists hold equal rules in the same order (null equals
// empty), else 0.
int addr_policies_eq(const smartlist_t *a, const smartlist_t *b);

// ---- Evaluation ----

// The answer of the rules for an address (null pointer or null address:
// unknown) and a port (0: unknown): the first rule that matches both
// decides; no match accepts. A null policy accepts everything. Allocates
// nothing.
addr_policy_result_t compare_zub_addr_to_addr_policy(const zub_addr_t *addr, uint16_t port,
                                                     const smartlist_t *policy);
// 1 for either accepting answer, 0 for either rejecting one.
int addr_policy_permits_zub_addr(const zub_addr_t *addr, uint16_t port,
                                 const smartlist_t *policy);

// ---- Rewriting lists ----

// Each private rule becomes one rule per private network block (same
// action and ports, in the block table's order). Null is left alone.
void policy_expand_private(smartlist_t **policy);
// Each any-family rule becomes an IPv4 and an IPv6 rule over every address
// of the family, with the same action and ports. Null is left alone.
void policy_expand_unspec(smartlist_t **policy);
// Removes the rules that can never decide anything.
void exit_policy_remove_redundancies(smartlist_t *dest);
// Appends the canonical reject rule for exactly `addr` on every port,
// creating the list when *dest is null.
void addr_policy_append_reject_addr(smartlist_t **dest, const zub_addr_t *addr);
void addr_policy_append_reject_addr_list(smartlist_t **dest, const smartlist_t *addrs);
// The same, only for a public address (not null, internal or multicast)
// whose kind is enabled (IPv4-mapped addresses count as IPv4).
void addr_policy_append_reject_addr_filter(smartlist_t **dest, const zub_addr_t *addr,
                                           int ipv4_rules, int ipv6_rules);
void addr_policy_append_reject_addr_list_filter(smartlist_t **dest, const smartlist_t *addrs,
                                                int ipv4_rules, int ipv6_rules);

// ---- Whole-policy questions ----

// 1 when the rules reject every address of `family` (AF_INET or AF_INET6)
// on every port before accepting any; `default_reject` when no rule
// decides (and for a null list).
int policy_is_reject_star(const smartlist_t *policy, sa_family_t family, int default_reject);
// 1 when the policy accepts ports 80 and 443 for at least one public IPv4
// /8 that nothing before rejected; 0 for a null policy.
int exit_policy_is_general_exit(const smartlist_t *policy);
// Marks the node as refusing every exit request.
void policies_set_node_exitpolicy_to_reject_all(node_t *node);

// ---- Text forms ----

// Longest rule line, with its terminator.
#define POLICY_BUF_LEN 72
// Writes one rule, in descriptor form ("accept6 *:80") or the form of
// configuration and logs ("accept *6:80"). The length written (terminated),
// or -1 when it does not fit; never writes past buflen.
int policy_write_item(char *buf, size_t buflen, const addr_policy_t *rule, int format_for_desc);
// The rules of the chosen families (rules of any other family always) in
// descriptor form, one per line; null when a rule does not fit a line.
[[nodiscard]] char *policy_dump_to_string(const smartlist_t *policy_list, int include_ipv4,
                                          int include_ipv6);
// The compact summary of an exit policy for AF_INET or AF_INET6: "accept "
// or "reject " and the ports, as consensus entries carry it; at most 1000
// characters. The list must not be null.
[[nodiscard]] char *policy_summarize(const smartlist_t *policy, sa_family_t family);

// ---- Short policies ----

struct short_policy_entry_t {
  uint16_t min_port, max_port;
};
// One allocated block: the header and its entries, in the order parsed.
struct short_policy_t {
  unsigned int is_accept : 1;
  unsigned int n_entries : 31;
  short_policy_entry_t entries[];
};
// Null (after one line at the protocol-warning severity) when malformed.
[[nodiscard]] short_policy_t *parse_short_policy(const char *summary);
// "accept " or "reject " and the entries; the caller owns the text.
[[nodiscard]] char *write_short_policy(const short_policy_t *policy);
void short_policy_free_(short_policy_t *policy);
#define short_policy_free(p) FREE_AND_NULL(short_policy_free_, (p))
// 1 when the summary is the single reject of every port.
int short_policy_is_reject_star(const short_policy_t *policy);
// The answer of a summary for a port (not 0); an accepting one is only
// ever "probably", since summaries say nothing of addresses.
addr_policy_result_t compare_zub_addr_to_short_policy(const zub_addr_t *addr, uint16_t port,
                                                      const short_policy_t *policy);
// The answer of the node's exit policy: its descriptor's full policy when
// known, else its microdescriptor's summaries.
addr_policy_result_t compare_zub_addr_to_node_policy(const zub_addr_t *addr, uint16_t port,
                                                     const node_t *node);

// ---- Exit policies from options ----

struct policies_hooks_t {
  // The configured listeners (port_cfg_t), whose addresses an exit that
  // rejects its own addresses refuses too; the configuration code keeps them.
  zub_hook<smartlist_t *()> configured_ports;
  // Our own descriptor (or null with the error), the error's text and
  // whether it may clear by itself, and the descriptor's exit policy as
  // text: what the controller's "exit-policy/" keys answer from.
  zub_hook<const routerinfo_t *(int *err)> router_get_my_routerinfo_with_err;
  zub_hook<const char *(int err)> routerinfo_err_to_string;
  zub_hook<int(int err)> routerinfo_err_is_transient;
  zub_hook<char *(const routerinfo_t *router, int include_ipv4, int include_ipv6)>
      router_dump_exit_policy_to_string;
};
policies_hooks_t *policies_hooks(void);
void policies_hooks_reset(void);

// Flags of the exit-policy builder.
enum exit_policy_parser_cfg_t : unsigned {
  EXIT_POLICY_IPV6_ENABLED = 1u << 0,
  EXIT_POLICY_REJECT_PRIVATE = 1u << 1,
  EXIT_POLICY_ADD_DEFAULT = 1u << 2,
  EXIT_POLICY_REJECT_LOCAL_INTERFACES = 1u << 3,
  EXIT_POLICY_ADD_REDUCED = 1u << 4,  // wins over EXIT_POLICY_ADD_DEFAULT
};

extern const char DEFAULT_EXIT_POLICY[];
extern const char REDUCED_EXIT_POLICY[];

// Parses configuration lines of comma-separated rules and appends them,
// expanded, to *dest (creating it). `assume_action` is -1 or the action of
// entries that name none. One malformed entry discards everything these
// lines gave: -1 with *dest unchanged. Null lines: 0.
int parse_addr_policy(const config_line_t *cfg, smartlist_t **dest, int assume_action);
// Appends one built-in policy line.
void append_exit_policy_string(smartlist_t **policy, const char *more);
// Appends "reject *4:*" and "reject *6:*".
void policies_exit_policy_append_reject_star(smartlist_t **dest);
// A relay's exit policy from its options, its IPv4 address (host order, 0
// when unknown) and its IPv6 address (may be null). 0, or -1 for a bad
// ExitPolicy; the caller frees *result either way.
int policies_parse_exit_policy_from_options(const or_options_t *or_options,
                                            uint32_t local_address,
                                            const zub_addr_t *ipv6_local_address,
                                            smartlist_t **result);
// The builder's two steps: the whole policy from ExitPolicy lines and the
// flags, and the rejects of the relay's own addresses (configured ones, its
// ports' and its interfaces').
int policies_parse_exit_policy(const config_line_t *cfg, smartlist_t **dest, unsigned options,
                               const smartlist_t *configured_addresses);
void policies_parse_exit_policy_reject_private(smartlist_t **dest, int ipv6_exit,
                                               const smartlist_t *configured_addresses,
                                               int reject_interface_addresses,
                                               int reject_configured_port_addresses);
// Checks every policy option of an option set by parsing it. 0, or -1 with
// an owned message in *msg.
int validate_addr_policies(const or_options_t *options, char **msg);
// Replaces a process-wide filter policy with the rules of `cfg` (null:
// none), each widened to every port, with a warning naming the option when
// one had ports. 0, or -1 (the policy left null) when a rule is malformed.
int load_policy_from_option(const config_line_t *cfg, const char *option_name,
                            smartlist_t **policy, int assume_action);
// Installs the process-wide policies from the options, each time options
// are set: SocksPolicy, DirPolicy, the three authority lists (rules
// without action word reject) and the reachable-address rules. Every one
// is tried; 0, or -1 when one of them did not parse.
int policies_parse_from_options(const or_options_t *options);
// The directory authority's judgements of a relay's IPv4 address (host
// order) and port: not rejected (AuthDirReject, AuthDirRejectCCs), valid
// (AuthDirInvalid, AuthDirInvalidCCs), a bad exit (AuthDirBadExit,
// AuthDirBadExitCCs).
int authdir_policy_permits_address(uint32_t addr, uint16_t port);
int authdir_policy_valid_address(uint32_t addr, uint16_t port);
int authdir_policy_badexit_address(uint32_t addr, uint16_t port);
// The controller's "exit-policy/" keys: 0 with *answer set (or unset for
// an unknown key), or, without our descriptor, its error text in *errmsg
// and -1 when the error may clear by itself.
int getinfo_helper_policies(control_connection_t *conn, const char *question, char **answer,
                            const char **errmsg);
// Frees every process-wide policy and empties the canonical map, reporting
// the records something still holds.
void policies_free_all(void);

// ---- Reachable-address rules ----
// Two policies, for OR and for directory connections, from the
// Reachable*Addresses options, under the ClientUseIPv4/IPv6 and
// ClientPreferIPv6*Port options. Every answer is 1 (allowed) or 0.
// `pref_only` admits only the preferred IP version (`pref_ipv6`); the
// forms without `pref_ipv6` take the preference from the options, or from
// the node.

enum firewall_connection_t : int {
  FIREWALL_OR_CONNECTION = 0,
  FIREWALL_DIR_CONNECTION = 1,
};

// Whether the configuration restricts the addresses reachable by OR
// (directory) connections: a Reachable policy applies, or IPv4 is off.
int firewall_is_fascist_or(void);
int firewall_is_fascist_dir(void);

// A null address or port 0 is never allowed; a relay may always use IPv4.
// Another connection kind is a bug and gives 0. `ap` must not be null.
int fascist_firewall_allows_address_addr(const zub_addr_t *addr, uint16_t port,
                                         firewall_connection_t fw_connection, int pref_only,
                                         int pref_ipv6);
int fascist_firewall_allows_address_ap(const zub_addr_port_t *ap,
                                       firewall_connection_t fw_connection, int pref_only,
                                       int pref_ipv6);
int fascist_firewall_allows_address_ipv4h(uint32_t ipv4h_addr, uint16_t ipv4_or_port,
                                          firewall_connection_t fw_connection, int pref_only,
                                          int pref_ipv6);
// Either listed address with the port of the connection kind (IPv6
// directory connections use the IPv4 DirPort); 0 for null.
int fascist_firewall_allows_rs(const routerstatus_t *rs, firewall_connection_t fw_connection,
                               int pref_only);
int fascist_firewall_allows_dir_server(const dir_server_t *ds,
                                       firewall_connection_t fw_connection, int pref_only);
// The descriptor's addresses, else the consensus entry's, else (OR only)
// the microdescriptor's IPv6 address; 0 for null. A node with neither
// descriptor nor consensus entry is fatal.
int fascist_firewall_allows_node(const node_t *node, firewall_connection_t fw_connection,
                                 int pref_only);

// Writes into `ap` (required) the allowed address and port to connect to,
// the preferred IP version first, the other one unless `pref_only`; the
// null address and port 0 when none is allowed. A node still awaiting its
// IPv6 address gets none, with a bug report; a consensus entry then falls
// back to its own addresses.
void fascist_firewall_choose_address_node(const node_t *node, firewall_connection_t fw_connection,
                                          int pref_only, zub_addr_port_t *ap);
void fascist_firewall_choose_address_rs(const routerstatus_t *rs,
                                        firewall_connection_t fw_connection, int pref_only,
                                        zub_addr_port_t *ap);
void fascist_firewall_choose_address_dir_server(const dir_server_t *ds,
                                                firewall_connection_t fw_connection,
                                                int pref_only, zub_addr_port_t *ap);
// 1 when the client would use IPv6 but cannot know the node's IPv6
// address until its microdescriptor comes. `node` must not be null.
int node_awaiting_ipv6(const or_options_t *options, const node_t *node);

// Rebuilds both policies from the current options, warning about options
// that refuse every address of a version in use. 0, or -1 when a policy
// did not parse (it is then left empty: everything allowed).
int parse_reachable_addresses(void);
// The policy in force for a kind (null: everything allowed).
const smartlist_t *reachable_addr_policy_get(firewall_connection_t fw_connection);
void reachable_addr_policies_free_all(void);

// ---- Listener admission ----

// Whether the installed SocksPolicy (DirPolicy) admits a client address:
// the first rule that matches decides, and an address no rule matches is
// admitted, as is every address when the option is unset.
int socks_policy_permits_address(const zub_addr_t *addr);
int dir_policy_permits_address(const zub_addr_t *addr);
