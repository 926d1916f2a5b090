#pragma once
// The store of authority key certificates.

#include "lib/malloc/malloc.h"

struct authority_cert_t;

// Frees the text, both keys and the record; accepts null.
void authority_cert_free_(authority_cert_t *cert);
#define authority_cert_free(cert) FREE_AND_NULL(authority_cert_free_, (cert))
