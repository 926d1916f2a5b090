#pragma once
// A nameserver for the resolver's tests: a DNS server on a UDP port of
// 127.0.0.1, on the daemon's event base, answering from a table.
#include <event2/dns.h>
#include <event2/dns_struct.h>
#include <event2/util.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "lib/evloop/compat_libevent.h"

namespace {

// What the test's nameserver says for one name.
struct Answer {
  std::vector<std::string> a;
  std::vector<std::string> aaaa;
  std::string ptr;
  int ttl = 60;
  int rcode = 0;
  bool drop = false;  // never answers
};

std::string lower(std::string s)
{
  for (char &c : s)
    c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

// A DNS server on a UDP port of 127.0.0.1, on the daemon's event base. Each
// answer repeats the question as asked, whatever its letter case.
class Nameserver {
 public:
  Nameserver()
  {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len), 0);
    port_ = ntohs(sin.sin_port);
    evutil_make_socket_nonblocking(fd_);
    server_ = evdns_add_server_port_with_base(zub_libevent_get_base(), fd_, 0, &Nameserver::serve,
                                              this);
  }
  // Closing the port closes its socket.
  ~Nameserver() { evdns_close_server_port(server_); }

  int port() const { return port_; }
  std::map<std::string, Answer> table;
  // What a hijacking nameserver gives for every name it does not know;
  // empty: it says the name does not exist.
  std::vector<std::string> junk;
  // Questions seen, by lower-case name and type ("name/1" for A).
  std::map<std::string, int> asked;
  int asked_for(const std::string &name, int type) const
  {
    auto it = asked.find(name + "/" + std::to_string(type));
    return it == asked.end() ? 0 : it->second;
  }

 private:
  static void serve(evdns_server_request *req, void *arg)
  {
    auto *self = static_cast<Nameserver *>(arg);
    int rcode = 0;
    for (int i = 0; i < req->nquestions; ++i) {
      const evdns_server_question *q = req->questions[i];
      const std::string name = lower(q->name);
      self->asked[name + "/" + std::to_string(q->type)]++;
      auto it = self->table.find(name);
      if (it == self->table.end()) {
        if (self->junk.empty()) {
          rcode = 3;
          continue;
        }
        for (const std::string &text : self->junk) {
          in_addr in;
          inet_pton(AF_INET, text.c_str(), &in);
          if (q->type == EVDNS_TYPE_A)
            evdns_server_request_add_a_reply(req, q->name, 1, &in, 60);
        }
        continue;
      }
      const Answer &ans = it->second;
      if (ans.drop) {
        evdns_server_request_drop(req);
        return;
      }
      rcode = ans.rcode;
      if (q->type == EVDNS_TYPE_A) {
        for (const std::string &text : ans.a) {
          in_addr in;
          inet_pton(AF_INET, text.c_str(), &in);
          evdns_server_request_add_a_reply(req, q->name, 1, &in, ans.ttl);
        }
      } else if (q->type == EVDNS_TYPE_AAAA) {
        for (const std::string &text : ans.aaaa) {
          in6_addr in6;
          inet_pton(AF_INET6, text.c_str(), &in6);
          evdns_server_request_add_aaaa_reply(req, q->name, 1, &in6, ans.ttl);
        }
      } else if (q->type == EVDNS_TYPE_PTR && !ans.ptr.empty()) {
        evdns_server_request_add_ptr_reply(req, nullptr, q->name, ans.ptr.c_str(), ans.ttl);
      }
    }
    evdns_server_request_respond(req, rcode);
  }

  int fd_ = -1;
  int port_ = 0;
  evdns_server_port *server_ = nullptr;
};

}  // namespace
