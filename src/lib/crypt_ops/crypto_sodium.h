#pragma once
// libsodium set-up. Crypto start-up calls this before the curve25519 and
// Ed25519 back ends are chosen; the choices call it again, which is harmless.

// Returns 0 when libsodium is ready, -1 when it cannot be initialised.
[[nodiscard]] int crypto_sodium_init(void);
