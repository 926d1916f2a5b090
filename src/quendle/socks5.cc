#include "quendle/socks5.h"

// Address types of SOCKS5 requests and replies.
enum : uint8_t { ATYPE_IPV4 = 1, ATYPE_DOMAINNAME = 3, ATYPE_IPV6 = 4 };

// A SOCKS4 address of 0.0.0.x, x non-zero, announces a host name.
static bool is_socks4a(uint32_t addr)
{
  return addr >= 1 && addr <= 255;
}

// domainname_t

static constexpr quendle::record_def domainname_def{
    domainname_new, domainname_free_, [](auto &v, auto *r) {
      v.counted(r->len, r->name, "Length mismatch for name");
    }};

domainname_t *domainname_new(void)
{
  return quendle::make<domainname_t>();
}

void domainname_free_(domainname_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->name);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(domainname)

static constexpr quendle::ops<domainname_t> domainname_ops{domainname_check, domainname_encoded_len,
                                                           domainname_encode, domainname_parse};

// socks4_client_request_t

static constexpr quendle::record_def socks4_client_request_def{
    socks4_client_request_new, socks4_client_request_free_, [](auto &v, auto *r) {
      v.num_in(r->version, quendle::one_of<4>{});
      v.num_in(r->command, quendle::one_of<1, 2, 0xF0, 0xF1>{});
      v.num(r->port);
      v.num(r->addr);
      v.cstring(r->username, "Missing username");
      if (is_socks4a(r->addr))
        v.cstring(r->socks4a_addr_hostname, "Missing socks4a_addr_hostname");
    }};

socks4_client_request_t *socks4_client_request_new(void)
{
  auto *obj = quendle::make<socks4_client_request_t>();
  obj->version = 4;
  obj->command = 2;
  return obj;
}

void socks4_client_request_free_(socks4_client_request_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->username);
  quendle::release(obj->socks4a_addr_hostname);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(socks4_client_request)

// socks4_server_reply_t

static constexpr quendle::record_def socks4_server_reply_def{
    socks4_server_reply_new, socks4_server_reply_free_, [](auto &v, auto *r) {
      v.num_in(r->version, quendle::one_of<0>{});
      v.num(r->status);
      v.num(r->port);
      v.num(r->addr);
    }};

socks4_server_reply_t *socks4_server_reply_new(void)
{
  return quendle::make<socks4_server_reply_t>();
}

void socks4_server_reply_free_(socks4_server_reply_t *obj)
{
  if (obj)
    quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(socks4_server_reply)

// socks5_client_version_t

static constexpr quendle::record_def socks5_client_version_def{
    socks5_client_version_new, socks5_client_version_free_, [](auto &v, auto *r) {
      v.num_in(r->version, quendle::one_of<5>{});
      v.counted(r->n_methods, r->methods, "Length mismatch for methods");
    }};

socks5_client_version_t *socks5_client_version_new(void)
{
  auto *obj = quendle::make<socks5_client_version_t>();
  obj->version = 5;
  return obj;
}

void socks5_client_version_free_(socks5_client_version_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->methods);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(socks5_client_version)

// socks5_server_method_t

static constexpr quendle::record_def socks5_server_method_def{
    socks5_server_method_new, socks5_server_method_free_, [](auto &v, auto *r) {
      v.num_in(r->version, quendle::one_of<5>{});
      v.num(r->method);
    }};

socks5_server_method_t *socks5_server_method_new(void)
{
  auto *obj = quendle::make<socks5_server_method_t>();
  obj->version = 5;
  return obj;
}

void socks5_server_method_free_(socks5_server_method_t *obj)
{
  if (obj)
    quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(socks5_server_method)

// socks5_client_userpass_auth_t

static constexpr quendle::record_def socks5_client_userpass_auth_def{
    socks5_client_userpass_auth_new, socks5_client_userpass_auth_free_, [](auto &v, auto *r) {
      v.num_in(r->version, quendle::one_of<1>{});
      v.counted(r->username_len, r->username, "Length mismatch for username");
      v.counted(r->passwd_len, r->passwd, "Length mismatch for passwd");
    }};

socks5_client_userpass_auth_t *socks5_client_userpass_auth_new(void)
{
  auto *obj = quendle::make<socks5_client_userpass_auth_t>();
  obj->version = 1;
  return obj;
}

void socks5_client_userpass_auth_free_(socks5_client_userpass_auth_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->username);
  quendle::release(obj->passwd);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(socks5_client_userpass_auth)

// socks5_server_userpass_auth_t

static constexpr quendle::record_def socks5_server_userpass_auth_def{
    socks5_server_userpass_auth_new, socks5_server_userpass_auth_free_, [](auto &v, auto *r) {
      v.num_in(r->version, quendle::one_of<1>{});
      v.num(r->status);
    }};

socks5_server_userpass_auth_t *socks5_server_userpass_auth_new(void)
{
  auto *obj = quendle::make<socks5_server_userpass_auth_t>();
  obj->version = 1;
  return obj;
}

void socks5_server_userpass_auth_free_(socks5_server_userpass_auth_t *obj)
{
  if (obj)
    quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(socks5_server_userpass_auth)

// socks5_client_request_t

static constexpr quendle::record_def socks5_client_request_def{
    socks5_client_request_new, socks5_client_request_free_, [](auto &v, auto *r) {
      v.num_in(r->version, quendle::one_of<5>{});
      v.num_in(r->command, quendle::one_of<1, 2, 3, 0xF0, 0xF1>{});
      v.num_in(r->reserved, quendle::one_of<0>{});
      v.num(r->atype);
      switch (r->atype) {
      case ATYPE_IPV4:
        v.num(r->dest_addr_ipv4);
        break;
      case ATYPE_DOMAINNAME:
        v.nested(r->dest_addr_domainname, domainname_ops);
        break;
      case ATYPE_IPV6:
        v.fixed(r->dest_addr_ipv6);
        break;
      default:
        v.bad_tag();
        break;
      }
      v.num(r->dest_port);
    }};

socks5_client_request_t *socks5_client_request_new(void)
{
  auto *obj = quendle::make<socks5_client_request_t>();
  obj->version = 5;
  obj->command = 2;
  return obj;
}

void socks5_client_request_free_(socks5_client_request_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->dest_addr_domainname, domainname_free_);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(socks5_client_request)

// socks5_server_reply_t

static constexpr quendle::record_def socks5_server_reply_def{
    socks5_server_reply_new, socks5_server_reply_free_, [](auto &v, auto *r) {
      v.num_in(r->version, quendle::one_of<5>{});
      v.num(r->reply);
      v.num_in(r->reserved, quendle::one_of<0>{});
      v.num(r->atype);
      switch (r->atype) {
      case ATYPE_IPV4:
        v.num(r->bind_addr_ipv4);
        break;
      case ATYPE_DOMAINNAME:
        v.nested(r->bind_addr_domainname, domainname_ops);
        break;
      case ATYPE_IPV6:
        v.fixed(r->bind_addr_ipv6);
        break;
      default:
        v.bad_tag();
        break;
      }
      v.num(r->bind_port);
    }};

socks5_server_reply_t *socks5_server_reply_new(void)
{
  auto *obj = quendle::make<socks5_server_reply_t>();
  obj->version = 5;
  return obj;
}

void socks5_server_reply_free_(socks5_server_reply_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->bind_addr_domainname, domainname_free_);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(socks5_server_reply)
