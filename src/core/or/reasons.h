#pragma once
// Why an OR connection ended, and how socket and TLS failures map onto it.

// OR-connection end reasons.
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

// The OR end reason for a socket error number.
int errno_to_orconn_end_reason(int e);
// The OR end reason for a result code of the TLS layer.
int tls_error_to_orconn_end_reason(int err);
