#pragma once
// Resource limits: locking memory against paging, and the open-file limit
// that bounds the number of connections.

#include <sys/resource.h>

// Descriptors kept back from the connection limit for files and pipes.
#define ULIMIT_BUFFER 32

// Locks every current and future page. 0 on success, -1 on failure (logged),
// 1 when already attempted in this process.
int zub_mlockall(void);

// Makes `limit` (the ConnLimit option) descriptors available by raising the
// soft open-file limit to the hard one, and sets the socket accounting's
// limit, also stored in *max_out, to what is then in force less
// ULIMIT_BUFFER. 0, or -1 (logged) when `limit` is below 32 or more than the
// process may open.
[[nodiscard]] int set_max_file_descriptors(rlim_t limit, int *max_out);
