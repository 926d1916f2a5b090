// SOCKS5 messages as local applications send them, and our answers; each
// input goes through every parser, and a client message accepted from n
// bytes must ask for more from fewer.
#include "quendle/socks5.h"
#include "need_more.h"
#include "round_trip.h"

// Checks seven record types in two stages: round_trip holds each parser to its encoder, then
// prefixes_need_more replays the three client messages cut short. Each call parses afresh and
// frees what it made, so neither stage relies on an earlier result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  round_trip(data, size, socks5_client_version_parse, socks5_client_version_encode,
             socks5_client_version_encoded_len, socks5_client_version_free_);
  round_trip(data, size, socks5_client_userpass_auth_parse, socks5_client_userpass_auth_encode,
             socks5_client_userpass_auth_encoded_len, socks5_client_userpass_auth_free_);
  round_trip(data, size, socks5_client_request_parse, socks5_client_request_encode,
             socks5_client_request_encoded_len, socks5_client_request_free_);
  round_trip(data, size, socks5_server_reply_parse, socks5_server_reply_encode,
             socks5_server_reply_encoded_len, socks5_server_reply_free_);
  round_trip(data, size, socks5_server_method_parse, socks5_server_method_encode,
             socks5_server_method_encoded_len, socks5_server_method_free_);
  round_trip(data, size, socks5_server_userpass_auth_parse, socks5_server_userpass_auth_encode,
             socks5_server_userpass_auth_encoded_len, socks5_server_userpass_auth_free_);
  round_trip(data, size, domainname_parse, domainname_encode, domainname_encoded_len,
             domainname_free_);
  // Costs one extra parse per accepted byte: if 3 bytes are taken, the prefixes of 0, 1 and 2
  // bytes must each give -2 and no record. A refused input gives a negative count, so no prefix is
  // tried.
  prefixes_need_more(data, size, socks5_client_version_parse, socks5_client_version_free_);
  prefixes_need_more(data, size, socks5_client_userpass_auth_parse, socks5_client_userpass_auth_free_);
  prefixes_need_more(data, size, socks5_client_request_parse, socks5_client_request_free_);
  return 0;
}
