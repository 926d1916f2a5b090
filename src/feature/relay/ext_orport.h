#pragma once
// The extended OR port's authentication files.

// The extended-OR-port cookie file's name (owned by the caller), or null
// when no extended OR port is configured.
[[nodiscard]] char *get_ext_or_auth_cookie_file_name(void);
