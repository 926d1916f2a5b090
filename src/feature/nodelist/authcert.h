#pragma once
// The store of authority key certificates: every certificate this process
// knows, per authority identity, kept in "cached-certs", expired after two
// days, and fetched when a consensus names one that is missing.

#include <ctime>

#include "feature/dircommon/directory.h"  // DIR_PURPOSE_*
#include "lib/malloc/malloc.h"

struct authority_cert_t;
struct download_status_t;
struct networkstatus_t;
struct smartlist_t;


// Where loaded certificates come from; all but the file are "downloaded"
// in the logs.
#define CERT_SOURCE_SELF 0
#define CERT_SOURCE_STORE 1
#define CERT_SOURCE_DL_BY_ID 2
#define CERT_SOURCE_DL_BY_ID_SK 3
#define CERT_SOURCE_VOTE 4

// Loads "cached-certs" from the cache directory; a missing file is fine.
// 0 or -1.
int trusted_dirs_reload_certs(void);
// Parses and keeps every certificate in `contents`. `from_dir` is the
// identity digest of the directory that sent them, or null. 0, or -1 when a
// certificate does not parse (those before it stay).
int trusted_dirs_load_certs_from_string(const char *contents, int source, int flush,
                                        const char *from_dir);
// Rewrites "cached-certs" when something changed since the last write.
void trusted_dirs_flush_certs_to_disk(void);
// Drops certificates superseded or expired for more than two days.
void trusted_dirs_remove_old_certs(void);

// Lookups; null when nothing matches.
authority_cert_t *authority_cert_get_newest_by_id(const char *id_digest);
authority_cert_t *authority_cert_get_by_sk_digest(const char *sk_digest);
authority_cert_t *authority_cert_get_by_digests(const char *id_digest, const char *sk_digest);
// Appends every held certificate to `certs_out`.
void authority_cert_get_all(smartlist_t *certs_out);

// A certificate fetch failed with HTTP-style `status`; `sk_digest` null for
// a fetch by identity.
void authority_cert_dl_failed(const char *id_digest, const char *sk_digest, int status);
// True when fetching the authority's certificate by identity has failed
// more than once.
int authority_cert_dl_looks_uncertain(const char *id_digest);
// True when the certificate's signing key is one that must never be
// accepted.
int authority_cert_is_blacklisted(const authority_cert_t *cert);

// Requests the certificates this process lacks: those of every configured
// authority, and those whose signatures `status` carries, from `dir_hint`
// when given.
void authority_certs_fetch_missing(networkstatus_t *status, time_t now, const char *dir_hint);

// For controllers: new lists of copied digests, and the statuses kept.
smartlist_t *list_authority_ids_with_downloads(void);
download_status_t *id_only_download_status_for_authority_id(const char *id_digest);
smartlist_t *list_sk_digests_for_authority_id(const char *id_digest);
download_status_t *download_status_for_authority_id_and_sk(const char *id_digest,
                                                           const char *sk_digest);

// Frees the text, both keys and the record; accepts null.
void authority_cert_free_(authority_cert_t *cert);
#define authority_cert_free(cert) FREE_AND_NULL(authority_cert_free_, (cert))
// Frees every held certificate and download status.
void authcert_free_all(void);
