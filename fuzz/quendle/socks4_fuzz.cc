// SOCKS4 and SOCKS4a requests as local applications send them, and the
// reply form; a request accepted from n bytes must ask for more from fewer.
#include "quendle/socks5.h"
#include "need_more.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  round_trip(data, size, socks4_client_request_parse, socks4_client_request_encode,
             socks4_client_request_encoded_len, socks4_client_request_free_);
  round_trip(data, size, socks4_server_reply_parse, socks4_server_reply_encode,
             socks4_server_reply_encoded_len, socks4_server_reply_free_);
  prefixes_need_more(data, size, socks4_client_request_parse, socks4_client_request_free_);
  return 0;
}
