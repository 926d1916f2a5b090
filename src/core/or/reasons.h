#pragma once
// Why streams, circuits and OR connections end: the three code spaces and
// their mappings onto error numbers, TLS results, proxy replies and the
// keywords and texts of log lines and controller events. Every function
// here is a lookup in a constant table, safe from any thread.

// Stream end reasons. Codes 1 to 15 travel in END cells; 257 and up are
// local failures of client streams. The low nine bits hold the code, the
// bits above are flags.
#define END_STREAM_REASON_MISC 1
#define END_STREAM_REASON_RESOLVEFAILED 2
#define END_STREAM_REASON_CONNECTREFUSED 3
#define END_STREAM_REASON_EXITPOLICY 4
#define END_STREAM_REASON_DESTROY 5
#define END_STREAM_REASON_DONE 6
#define END_STREAM_REASON_TIMEOUT 7
#define END_STREAM_REASON_NOROUTE 8
#define END_STREAM_REASON_HIBERNATING 9
#define END_STREAM_REASON_INTERNAL 10
#define END_STREAM_REASON_RESOURCELIMIT 11
#define END_STREAM_REASON_CONNRESET 12
#define END_STREAM_REASON_ZUBPROTOCOL 13
#define END_STREAM_REASON_NOTDIRECTORY 14
// The client itself refused the destination port.
#define END_STREAM_REASON_ENTRYPOLICY 15
#define END_STREAM_REASON_CANT_ATTACH 257
#define END_STREAM_REASON_NET_UNREACHABLE 258
#define END_STREAM_REASON_SOCKS_PROTOCOL 259
// A transparently redirected stream's destination could not be read.
#define END_STREAM_REASON_CANT_FETCH_ORIG_DEST 260
#define END_STREAM_REASON_INVALID_NATD_DEST 261
#define END_STREAM_REASON_PRIVATE_ADDR 262
#define END_STREAM_REASON_HTTP_PROTOCOL 263
#define END_STREAM_REASON_MASK 0x1ff
// The reason arrived from the other end of the stream.
#define END_STREAM_REASON_FLAG_REMOTE 512
// The controller already had this stream's CLOSED event.
#define END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED 1024
// The application already had its final reply.
#define END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED 2048

// Circuit end reasons, carried in DESTROY and TRUNCATED cells. The negative
// ones never leave this process. Failing calls return the negated reason.
#define END_CIRC_REASON_NONE 0
#define END_CIRC_REASON_ZUBPROTOCOL 1
#define END_CIRC_REASON_INTERNAL 2
#define END_CIRC_REASON_REQUESTED 3
#define END_CIRC_REASON_HIBERNATING 4
#define END_CIRC_REASON_RESOURCELIMIT 5
#define END_CIRC_REASON_CONNECTFAILED 6
#define END_CIRC_REASON_OR_IDENTITY 7
#define END_CIRC_REASON_CHANNEL_CLOSED 8
#define END_CIRC_REASON_FINISHED 9
#define END_CIRC_REASON_TIMEOUT 10
#define END_CIRC_REASON_DESTROYED 11
#define END_CIRC_REASON_NOSUCHSERVICE 12
// The origin closed the circuit by its own decision.
#define END_CIRC_AT_ORIGIN (-1)
#define END_CIRC_REASON_NOPATH (-2)
#define END_CIRC_REASON_MEASUREMENT_EXPIRED (-3)
#define END_CIRC_REASON_IP_NOW_REDUNDANT (-4)
// The reason arrived from another node.
#define END_CIRC_REASON_FLAG_REMOTE 512

// OR-connection end reasons; they stay local and feed controller events.
#define END_OR_CONN_REASON_DONE 1
#define END_OR_CONN_REASON_REFUSED 2
#define END_OR_CONN_REASON_OR_IDENTITY 3
#define END_OR_CONN_REASON_CONNRESET 4
#define END_OR_CONN_REASON_TIMEOUT 5
#define END_OR_CONN_REASON_NO_ROUTE 6
#define END_OR_CONN_REASON_IO_ERROR 7
#define END_OR_CONN_REASON_RESOURCE_LIMIT 8
#define END_OR_CONN_REASON_PT_MISSING 9
#define END_OR_CONN_REASON_MISC 10

// The controller keyword of a stream reason (flags ignored), or null for a
// code without one.
const char *stream_end_reason_to_control_string(int reason);
// The log text of a stream reason, flags included: a flagged value has no
// text. "MALFORMED" for -1 and "unknown" for a value without a text, each
// after a protocol warning. Never null.
const char *stream_end_reason_to_string(int reason);
// The SOCKS 5 reply number for a stream reason (flags ignored); 1, the
// general failure, for a code without one.
int stream_end_reason_to_socks5_response(int reason);
// The HTTP CONNECT reply line, with its blank line, for a stream reason
// (flags ignored). A code without a line of its own gets a generic server
// error line. Never null.
const char *end_reason_to_http_connect_response_line(int reason);
// The stream reason for a socket error number; MISC for one not known.
int errno_to_stream_end_reason(int e);

// The controller keyword of a circuit reason, with or without the remote
// flag, or null for an unknown code (logged: as the peer's fault when it
// carries the remote flag, else as ours).
const char *circuit_end_reason_to_control_string(int reason);

// The OR end reason for a socket error number.
int errno_to_orconn_end_reason(int e);
// The OR end reason for a result code of the TLS layer.
int tls_error_to_orconn_end_reason(int err);
// The controller keyword of an OR reason: "" for 0, "UNKNOWN" (after a bug
// warning) for a code not listed.
const char *orconn_end_reason_to_control_string(int r);

// Texts of the reply codes a SOCKS 4 or SOCKS 5 proxy answers this process
// with, by the code's low byte. Never null.
const char *socks4_response_code_to_string(int code);
const char *socks5_response_code_to_string(int code);
