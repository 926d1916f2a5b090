#include "feature/dircommon/directory.h"

#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

void spooled_resource_free_(spooled_resource_t *spooled)
{
  zub_free(spooled);
}

dir_connection_t *TO_DIR_CONN(connection_t *c)
{
  zub_require(c->magic == DIR_CONNECTION_MAGIC);
  return reinterpret_cast<dir_connection_t *>(c);
}

const dir_connection_t *CONST_TO_DIR_CONN(const connection_t *c)
{
  return TO_DIR_CONN(const_cast<connection_t *>(c));
}

void connection_dir_about_to_close(dir_connection_t *) {}

int connection_dir_process_inbuf(dir_connection_t *) { return 0; }
int connection_dir_finished_flushing(dir_connection_t *) { return 0; }
int connection_dir_reached_eof(dir_connection_t *) { return 0; }
int connection_dir_finished_connecting(dir_connection_t *) { return 0; }
int connection_dirserv_flushed_some(dir_connection_t *) { return 0; }
