#pragma once
// The crypto library (OpenSSL) behind crypt_ops: reporting its errors, its
// version texts, and the library halves of crypto start-up and clean-up.

struct engine_st;

// Logs every entry of the calling thread's library error queue, one line
// each, naming `doing` (the step that failed), at `severity` in the crypto
// domain, and leaves the queue empty.
void crypto_openssl_log_errors(int severity, const char *doing);

// Cached short version texts of the running library and of the headers.
const char *crypto_openssl_get_version_str(void);
const char *crypto_openssl_get_header_version_str(void);
// What follows "OpenSSL " up to the next blank, or the whole text when it
// does not start so; a new string the caller frees.
[[nodiscard]] char *parse_openssl_version_str(const char *raw_version);

void crypto_openssl_early_init(void);
// Engine set-up, then the AES choice. 0, or -1 when reseeding after an
// engine replaced the generator failed.
[[nodiscard]] int crypto_openssl_late_init(int useAccel, const char *accelName,
                                           const char *accelDir);
void crypto_openssl_thread_cleanup(void);
void crypto_openssl_global_cleanup(void);
// One report line on the default engine for `fn`.
void log_engine(const char *fn, struct engine_st *e);
