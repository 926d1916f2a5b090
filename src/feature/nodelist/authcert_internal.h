#pragma once
// Ways into the certificate store for the code that loads certificates and
// for tests.

struct authority_cert_t;

// Takes ownership of `cert` and holds it under its identity, as a load from
// the file would (the changed flag stays as it is).
void authcert_store_add_(authority_cert_t *cert);
// Counts one failed fetch of the authority's certificate by identity.
void authcert_note_id_download_failure_(const char *id_digest);
// Adds a signing-key digest (40 hex digits) to the refused keys until
// authcert_free_all.
void authcert_refuse_signing_key_(const char *hex_digest);
// Whether "cached-certs" is due to be rewritten.
bool authcert_certs_changed_(void);
