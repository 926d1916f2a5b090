#pragma once
// The crypto library (OpenSSL) behind crypt_ops: reporting its errors, its
// version texts, and the library halves of crypto start-up and clean-up.

// Logs every entry of the calling thread's library error queue, one line
// each, naming `doing` (the step that failed), at `severity` in the crypto
// domain, and leaves the queue empty.
void crypto_openssl_log_errors(int severity, const char *doing);
