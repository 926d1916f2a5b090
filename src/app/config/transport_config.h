#pragma once
// Bridge and transport lines: Bridge, ClientTransportPlugin,
// ServerTransportPlugin, ServerTransportListenAddr and
// ServerTransportOptions. Validation runs the parsers in check-only mode;
// applying options runs them again to register bridges and transports.

#include <cstdint>

#include "feature/client/bridge_line.h"

struct or_options_t;
struct smartlist_t;

// Longest joined SOCKS argument string a bridge may carry: it has to fit
// the two 255-byte fields of a SOCKS 5 username/password request.
#define MAX_SOCKS5_AUTH_SIZE_TOTAL 510

// A new record for the Bridge line value, or null (reason logged).
[[nodiscard]] bridge_line_t *parse_bridge_line(const char *line);

// Checks a ClientTransportPlugin (server 0) or ServerTransportPlugin
// (server 1) line value; outside validate_only also registers what it
// names. 0 or -1 (reason logged).
int parse_transport_line(const or_options_t *options, const char *line, int validate_only,
                         int server);

// Every item must be "k=v" and their joined form at most 510 bytes.
// 0 or -1 (reason logged).
int validate_transport_socks_arguments(const smartlist_t *args);

// The address:port of a ServerTransportListenAddr line value for
// `transport` (any transport when null): a new string, or null.
[[nodiscard]] char *get_bindaddr_from_transport_listen_line(const char *line,
                                                             const char *transport);
// The "k=v" items of a ServerTransportOptions line value for `transport`
// (any transport when null): a new list of new strings, or null.
[[nodiscard]] smartlist_t *get_options_from_transport_options_line(const char *line,
                                                                    const char *transport);

// The first answer of the two above over the configured lines, or null.
[[nodiscard]] char *get_transport_bindaddr_from_config(const char *transport);
[[nodiscard]] smartlist_t *get_options_for_server_transport(const char *transport);
