#pragma once
// Crypto start-up and clean-up. The early stage runs once at start-up before
// any key, digest or hash table is used: it initialises the library, seeds
// the generator, sets the process-wide SipHash key and picks the X25519 and
// Ed25519 back ends by self-test. The global stage runs once the
// configuration is known: the DH groups and the optional engine.

// 0, or -1 when seeding failed. Later calls return 0 at once.
[[nodiscard]] int crypto_early_init(void);
// Runs the early stage first. 0, or -1 when seeding failed; later calls
// return the first call's result.
[[nodiscard]] int crypto_global_init(int useAccel, const char *accelName, const char *accelDir);
// The name of the first algorithm the protocol cannot do without that the
// crypto libraries lack (or, for X25519 and Ed25519, get wrong), or null
// when they have them all. Runs after the early stage.
const char *crypto_missing_required_algorithm(void);
// Sets the SipHash key from the generator unless this process already did. 0.
int crypto_init_siphash_key(void);
// Releases the calling thread's library state; each exiting thread that used
// the library calls it.
void crypto_thread_cleanup(void);
// Releases what the stages set up; both may run again afterwards. 0.
int crypto_global_cleanup(void);
void crypto_prefork(void);
void crypto_postfork(void);

// "OpenSSL".
const char *crypto_get_library_name(void);
// Short version texts of the running library and of the one we were built
// against ("3.0.2" for "OpenSSL 3.0.2 15 Mar 2022").
const char *crypto_get_library_version_string(void);
const char *crypto_get_header_version_string(void);
int zub_is_using_nss(void);
