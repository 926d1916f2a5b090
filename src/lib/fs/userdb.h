#pragma once
// Password-database lookups with a one-entry cache, so that the user looked
// up before dropping privileges or changing root can still be found after.
// The cache is unprotected: main thread only.

#include <pwd.h>
#include <sys/types.h>

// The system's entry for `username`, or the cached entry when the system
// lookup fails and the cached name matches exactly; null otherwise. A null
// name empties the cache and gives null. The result is valid until the next
// lookup.
const struct passwd *zub_getpwnam(const char *username);
// The system's entry for `uid`, or the cached entry when its uid matches.
const struct passwd *zub_getpwuid(uid_t uid);
// A new copy of the user's home directory, or null after an error message.
[[nodiscard]] char *get_user_homedir(const char *username);
