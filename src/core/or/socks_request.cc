/*
 * Creates and destroys SOCKS request records, wiping each credential by its stored length before
 * releasing it, so both lengths must match their buffers until then.
 */
#include "core/or/socks_request.h"

#include "lib/malloc/malloc.h"

socks_request_t *socks_request_new(void)
{
  return zub_new_zero<socks_request_t>();
}

void socks_request_free_(socks_request_t *req)
{
  if (!req)
    return;
  if (req->username) {
    memwipe(req->username, 0x10, req->usernamelen);
    zub_free(req->username);
  }
  if (req->password) {
    memwipe(req->password, 0x04, req->passwordlen);
    zub_free(req->password);
  }
  memwipe(req, 0xCC, sizeof(socks_request_t));
  zub_free(req);
}
