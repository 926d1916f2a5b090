#include "core/or/dos.h"

void dos_close_client_conn(const or_connection_t *) {}
