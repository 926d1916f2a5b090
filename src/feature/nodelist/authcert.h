#pragma once
// The store of authority key certificates.

#include <ctime>

#include "lib/malloc/malloc.h"

struct authority_cert_t;

// Frees the text, both keys and the record; accepts null.
void authority_cert_free_(authority_cert_t *cert);
#define authority_cert_free(cert) FREE_AND_NULL(authority_cert_free_, (cert))

// The held certificate of that authority identity with that signing-key
// digest, or null.
authority_cert_t *authority_cert_get_by_digests(const char *id_digest, const char *sk_digest);
// True when the certificate's signing key is one that must never be
// accepted.
int authority_cert_is_blacklisted(const authority_cert_t *cert);
// True when fetching the authority's certificate by identity has failed
// more than once.
int authority_cert_dl_looks_uncertain(const char *id_digest);
// Frees every held certificate and download status.
void authcert_free_all(void);

struct networkstatus_t;
// Requests the certificates this process lacks: those the consensus names
// (or, with null, those of every authority), from `dir_hint` when given.
void authority_certs_fetch_missing(networkstatus_t *status, time_t now, const char *dir_hint);
