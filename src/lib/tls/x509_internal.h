#pragma once
// Pieces of the certificate wrapper that tests reach directly.

#include <ctime>

#include "lib/tls/x509.h"

// 0 when `cert` is valid at `now`, allowing its notAfter to lie up to
// past_tolerance seconds behind and its notBefore up to future_tolerance
// seconds ahead; -1 otherwise, with the window logged at `severity`.
int zub_x509_check_cert_lifetime_internal(int severity, const zub_x509_cert_impl_t *cert,
                                          time_t now, time_t past_tolerance,
                                          time_t future_tolerance);
// Caches the DER encoding; 0, or -1 when the library cannot encode it.
int zub_x509_cert_set_cached_der_encoding(zub_x509_cert_t *cert);
