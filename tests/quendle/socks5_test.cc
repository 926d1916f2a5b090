/*
 * Messages of SOCKS4, SOCKS4a and SOCKS5 are parsed from bytes and built through setters here,
 * each type by way of a codec table for the shared helpers. Length fields are stored apart from
 * the text or array they describe, so a message being built needs both before it can be encoded. A
 * refused setter keeps the old value but marks the object, and its check and encoding fail until
 * the mark is cleared. Parsing returns the bytes used, -2 when more input is needed, and -1 for a
 * value that is not allowed, even if the input is also short.
 */
#include "quendle/socks5.h"

#include <gtest/gtest.h>

#include <string>

#include "quendle/codec_properties.h"

namespace {

const codec<socks4_client_request_t> socks4_codec{
    socks4_client_request_parse, socks4_client_request_encode, socks4_client_request_encoded_len,
    socks4_client_request_free_};
const codec<socks4_server_reply_t> socks4_reply_codec{
    socks4_server_reply_parse, socks4_server_reply_encode, socks4_server_reply_encoded_len,
    socks4_server_reply_free_};
const codec<socks5_client_version_t> greeting_codec{
    socks5_client_version_parse, socks5_client_version_encode, socks5_client_version_encoded_len,
    socks5_client_version_free_};
const codec<socks5_server_method_t> method_codec{
    socks5_server_method_parse, socks5_server_method_encode, socks5_server_method_encoded_len,
    socks5_server_method_free_};
const codec<socks5_client_userpass_auth_t> userpass_codec{
    socks5_client_userpass_auth_parse, socks5_client_userpass_auth_encode,
    socks5_client_userpass_auth_encoded_len, socks5_client_userpass_auth_free_};
const codec<socks5_server_userpass_auth_t> userpass_answer_codec{
    socks5_server_userpass_auth_parse, socks5_server_userpass_auth_encode,
    socks5_server_userpass_auth_encoded_len, socks5_server_userpass_auth_free_};
const codec<socks5_client_request_t> request_codec{
    socks5_client_request_parse, socks5_client_request_encode, socks5_client_request_encoded_len,
    socks5_client_request_free_};
const codec<socks5_server_reply_t> reply_codec{
    socks5_server_reply_parse, socks5_server_reply_encode, socks5_server_reply_encoded_len,
    socks5_server_reply_free_};

// Applications send their messages in pieces: every prefix of a valid
// message must ask for more, the whole message parse to its own length
// with whatever follows left alone, and re-encode byte for byte.
TEST(Socks, EveryPrefixOfAClientMessageNeedsMore)
{
  const char *socks4[] = {
      "04 01 00 50 7F 00 00 01 00",
      "04 01 00 50 00 00 00 07 61 00 68 6F 73 74 00",
      "04 F0 01 BB 00 00 00 01 00 00",
      "04 F1 00 00 7F 00 00 01 75 73 65 72 00",
      "04 02 00 15 00 00 01 00 61 62 00",
  };
  for (const char *m : socks4) {
    SCOPED_TRACE(m);
    expect_wire_form(socks4_codec, hex(m));
  }
  // The second byte counts the methods, and zero of them is accepted.
  for (const char *m : {"05 01 00", "05 00", "05 03 00 02 FF"}) {
    SCOPED_TRACE(m);
    expect_wire_form(greeting_codec, hex(m));
  }
  // User name and password each follow a length byte of their own, and both may be empty.
  for (const char *m : {"01 00 00", "01 03 61 62 63 02 78 79"}) {
    SCOPED_TRACE(m);
    expect_wire_form(userpass_codec, hex(m));
  }
  // The fourth byte selects the form of the address: 1 for four bytes, 3 for a length byte and a
  // name, 4 for sixteen bytes. The port comes behind it, so its offset depends on the address. The
  // third request has an empty name, which puts the port 01 BB right after the length byte.
  const char *socks5[] = {
      "05 01 00 01 7F 00 00 01 00 50",
      "05 F0 00 03 04 68 6F 73 74 00 00",
      "05 03 00 03 00 01 BB",
      "05 F1 00 04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB",
      "05 02 00 01 00 00 00 00 00 00",
  };
  for (const char *m : socks5) {
    SCOPED_TRACE(m);
    expect_wire_form(request_codec, hex(m));
  }
}

TEST(Socks4, RequestFields)
{
  expect_wire_form<socks4_client_request_t>(
      socks4_codec, hex("04 01 00 50 7F 00 00 01 00"), [](const socks4_client_request_t *r) {
        EXPECT_EQ(socks4_client_request_get_command(r), 1);
        // Numbers arrive high byte first and are returned as plain integers: 00 50 is 80, and 7F
        // 00 00 01 is 0x7f000001.
        EXPECT_EQ(socks4_client_request_get_port(r), 80);
        EXPECT_EQ(socks4_client_request_get_addr(r), 0x7f000001u);
        // An empty user name is an empty string, while a host name that the message does not have
        // is null.
        EXPECT_STREQ(socks4_client_request_get_username(r), "");
        EXPECT_EQ(socks4_client_request_get_socks4a_addr_hostname(r), nullptr);
      });
  expect_wire_form<socks4_client_request_t>(
      socks4_codec, hex("04 01 00 50 00 00 00 07 61 00 68 6F 73 74 00"),
      [](const socks4_client_request_t *r) {
        EXPECT_STREQ(socks4_client_request_get_username(r), "a");
        EXPECT_STREQ(socks4_client_request_get_socks4a_addr_hostname(r), "host");
      });
  // 0.0.0.0 and 0.0.1.0 are plain SOCKS4: what follows the user name is not
  // a host name.
  for (const char *addr : {"00 00 00 00", "00 00 01 00"}) {
    const bytes wire = cat({hex("04 01 00 50"), hex(addr), hex("00")});
    socks4_client_request_t *r = nullptr;
    const bytes input = cat({wire, hex("68 6F 73 74 00")});
    // Eight fixed bytes and the end of the empty user name make 9. The five bytes of the host name
    // are left unread.
    ASSERT_EQ(socks4_client_request_parse(&r, input.data(), input.size()), 9) << addr;
    EXPECT_EQ(socks4_client_request_get_socks4a_addr_hostname(r), nullptr);
    socks4_client_request_free(r);
  }
}

TEST(Socks4, BadRequests)
{
  // Version and command are checked as soon as they are read, so 05 alone and 04 03 give -1
  // although they are short. The last input lacks the zero byte that ends the host name, so more
  // could still follow.
  struct {
    const char *input;
    ssize_t expected;
  } cases[] = {
      {"05", -1},
      {"04 03", -1},
      {"04 00 00 50 7F 00 00 01 00", -1},
      {"", -2},
      {"04", -2},
      {"04 01 00 50 00 00 00 07 61 00 68 6F 73 74", -2},
  };
  for (const auto &tc : cases)
    expect_parse_fails(socks4_codec, hex(tc.input), tc.expected);
}

TEST(Socks4, BuildingRequests)
{
  socks4_client_request_t *r = socks4_client_request_new();
  // A new request has no user name at all, which is not the same as an empty one and cannot be
  // encoded.
  EXPECT_STREQ(socks4_client_request_check(r), "Missing username");
  socks4_client_request_set_username(r, "me");
  // Version 4 and command 2 come from the new object, and port and address start at zero.
  expect_encodes_to(socks4_codec, const_cast<const socks4_client_request_t *>(r),
                    hex("04 02 00 00 00 00 00 00 6D 65 00"));

  // Address 5 is in the range 1 to 255, so the request now needs a host name too.
  socks4_client_request_set_addr(r, 5);
  EXPECT_STREQ(socks4_client_request_check(r), "Missing socks4a_addr_hostname");
  // Setting null removes the user name again. Both strings are now missing, and the user name is
  // reported first.
  socks4_client_request_set_username(r, nullptr);
  EXPECT_STREQ(socks4_client_request_check(r), "Missing username");
  socks4_client_request_set_username(r, "me");
  socks4_client_request_set_socks4a_addr_hostname(r, "h");
  expect_encodes_to(socks4_codec, const_cast<const socks4_client_request_t *>(r),
                    hex("04 02 00 00 00 00 00 05 6D 65 00 68 00"));
  // A stored host name goes out only with a SOCKS4a address.
  socks4_client_request_set_addr(r, 256);
  // 8 fixed bytes, two letters and the end byte make 11. The stored host name would add two more
  // if the address still called for it.
  EXPECT_EQ(socks4_client_request_encoded_len(r), 11);

  // 3 is not a SOCKS4 command. The old value 2 stays, but the object is marked until clear_errors
  // is called.
  EXPECT_EQ(socks4_client_request_set_command(r, 3), -1);
  EXPECT_EQ(socks4_client_request_get_command(r), 2);
  EXPECT_STREQ(socks4_client_request_check(r), "A set function failed on this object");
  EXPECT_NE(socks4_client_request_clear_errors(r), 0);
  EXPECT_EQ(socks4_client_request_set_version(r, 5), -1);
  socks4_client_request_free(r);
}

TEST(Socks4, Reply)
{
  expect_wire_form<socks4_server_reply_t>(
      socks4_reply_codec, hex("00 5A 00 00 00 00 00 00"),
      [](const socks4_server_reply_t *r) { EXPECT_EQ(socks4_server_reply_get_status(r), 90); });
  // The version byte of a SOCKS4 reply is 0, not the 4 that requests carry.
  expect_parse_fails(socks4_reply_codec, hex("04 5A 00 00 00 00 00 00"), -1);

  socks4_server_reply_t *r = socks4_server_reply_new();
  socks4_server_reply_set_status(r, 91);
  socks4_server_reply_set_port(r, 0x1234);
  socks4_server_reply_set_addr(r, 0x7f000001);
  expect_encodes_to(socks4_reply_codec, const_cast<const socks4_server_reply_t *>(r),
                    hex("00 5B 12 34 7F 00 00 01"));
  EXPECT_EQ(socks4_server_reply_set_version(r, 4), -1);
  // The stored version is unchanged, but the refused setter has marked the reply, and a marked
  // object has no encoded length.
  EXPECT_EQ(socks4_server_reply_encoded_len(r), -1);
  socks4_server_reply_free(r);
}

TEST(Socks5, GreetingAndAuthentication)
{
  expect_wire_form<socks5_client_version_t>(
      greeting_codec, hex("05 01 00"), [](const socks5_client_version_t *g) {
        EXPECT_EQ(socks5_client_version_get_n_methods(g), 1);
        EXPECT_EQ(socks5_client_version_getconst_methods(g, 0), 0);
      });
  expect_wire_form<socks5_client_userpass_auth_t>(
      userpass_codec, hex("01 02 6D 65 03 70 77 21"), [](const socks5_client_userpass_auth_t *a) {
        EXPECT_EQ(socks5_client_userpass_auth_get_username_len(a), 2);
        // The array is read with an explicit length taken from the message, not as a string that
        // ends in a zero byte.
        EXPECT_EQ(std::string(socks5_client_userpass_auth_getconstarray_username(a), 2), "me");
        EXPECT_EQ(socks5_client_userpass_auth_get_passwd_len(a), 3);
        EXPECT_EQ(std::string(socks5_client_userpass_auth_getconstarray_passwd(a), 3), "pw!");
      });
  // Two methods are announced and one is there.
  expect_parse_fails(greeting_codec, hex("05 02 00"), -2);
  expect_parse_fails(greeting_codec, hex("04 01 00"), -1);
  expect_parse_fails(userpass_codec, hex("01 03 61 62"), -2);
  // User name authentication has a version number of its own, 1. The answer to it must start with
  // 1 as well, while the method choice must start with 5.
  expect_parse_fails(userpass_codec, hex("02 00 00"), -1);
  expect_parse_fails(method_codec, hex("04 00"), -1);
  expect_parse_fails(userpass_answer_codec, hex("05 00"), -1);

  socks5_client_userpass_auth_t *a = socks5_client_userpass_auth_new();
  // setstr stores the text and its array length but leaves username_len alone, so the two disagree
  // until the field is set to 2.
  ASSERT_EQ(socks5_client_userpass_auth_setstr_username(a, "me"), 0);
  EXPECT_STREQ(socks5_client_userpass_auth_check(a), "Length mismatch for username");
  socks5_client_userpass_auth_set_username_len(a, 2);
  // This time the length is set before the text. The order is free as long as both agree when the
  // object is encoded.
  socks5_client_userpass_auth_set_passwd_len(a, 1);
  EXPECT_STREQ(socks5_client_userpass_auth_check(a), "Length mismatch for passwd");
  // setstr0 takes the length as an argument, where setstr finds it from the end of the string.
  ASSERT_EQ(socks5_client_userpass_auth_setstr0_passwd(a, "x", 1), 0);
  expect_encodes_to(userpass_codec, const_cast<const socks5_client_userpass_auth_t *>(a),
                    hex("01 02 6D 65 01 78"));
  socks5_client_userpass_auth_free(a);
}

TEST(Socks5, OurAnswers)
{
  socks5_server_method_t *m = socks5_server_method_new();
  // 0xff tells the client that none of its methods is acceptable. It has to pass the check like
  // any other method.
  ASSERT_EQ(socks5_server_method_set_method(m, 0xff), 0);
  EXPECT_EQ(socks5_server_method_check(m), nullptr);
  expect_encodes_to(method_codec, const_cast<const socks5_server_method_t *>(m), hex("05 FF"));
  EXPECT_EQ(socks5_server_method_set_version(m, 4), -1);
  EXPECT_STREQ(socks5_server_method_check(m), "A set function failed on this object");
  socks5_server_method_free(m);

  socks5_server_userpass_auth_t *u = socks5_server_userpass_auth_new();
  // Status 0 reports success; version 1 is already set in a new object.
  ASSERT_EQ(socks5_server_userpass_auth_set_status(u, 0), 0);
  expect_encodes_to(userpass_answer_codec, const_cast<const socks5_server_userpass_auth_t *>(u),
                    hex("01 00"));
  socks5_server_userpass_auth_free(u);

  // The error reply: 10 bytes, address and port left zero.
  socks5_server_reply_t *r = socks5_server_reply_new();
  socks5_server_reply_set_reply(r, 1);
  // A new reply has no address type, and without one the union cannot be encoded. Even an error
  // reply whose address means nothing must therefore set atype.
  EXPECT_STREQ(socks5_server_reply_check(r), "Bad tag for union");
  socks5_server_reply_set_atype(r, 1);
  expect_encodes_to(reply_codec, const_cast<const socks5_server_reply_t *>(r),
                    hex("05 01 00 01 00 00 00 00 00 00"));
  socks5_server_reply_free(r);

  // 4 + 16 + 2 = 22 bytes for a reply with an IPv6 address. The last two, 23 29, are port 9001.
  expect_wire_form(reply_codec, hex("05 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 "
                                    "23 29"));
  expect_wire_form(reply_codec, hex("05 00 00 03 01 61 00 50"));
  // The reserved byte must be 0 and is refused as soon as it is read. In the next input the
  // address type 2 is refused in the same way, before any address bytes arrive.
  expect_parse_fails(reply_codec, hex("05 00 01"), -1);
  expect_parse_fails(reply_codec, hex("05 00 00 02"), -1);
}

TEST(Socks5, RequestFields)
{
  expect_wire_form<socks5_client_request_t>(
      request_codec, hex("05 01 00 01 7F 00 00 01 00 50"), [](const socks5_client_request_t *r) {
        EXPECT_EQ(socks5_client_request_get_version(r), 5);
        EXPECT_EQ(socks5_client_request_get_command(r), 1);
        EXPECT_EQ(socks5_client_request_get_atype(r), 1);
        EXPECT_EQ(socks5_client_request_get_dest_addr_ipv4(r), 0x7f000001u);
        EXPECT_EQ(socks5_client_request_get_dest_port(r), 80);
      });
  expect_wire_form<socks5_client_request_t>(
      request_codec, hex("05 F0 00 03 04 68 6F 73 74 00 00"), [](const socks5_client_request_t *r) {
        const domainname_t *d = socks5_client_request_getconst_dest_addr_domainname(r);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(domainname_get_len(d), 4);
        // The length byte gives the size of the name, so the string is built from 4 characters
        // rather than up to an end byte.
        EXPECT_EQ(std::string(domainname_getconstarray_name(d), 4), "host");
        EXPECT_EQ(socks5_client_request_get_dest_port(r), 0);
      });
  const bytes v6 = hex("05 01 00 04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB");
  expect_wire_form<socks5_client_request_t>(
      request_codec, v6, [](const socks5_client_request_t *r) {
        // The address is read byte by byte in wire order: index 1 is the second byte of 20 01.
        EXPECT_EQ(socks5_client_request_getconst_dest_addr_ipv6(r, 1), 0x01);
        EXPECT_EQ(socks5_client_request_get_dest_port(r), 443);
      });

  // In the last case the name announces five bytes and two are there, which is a matter of waiting
  // for more. The others hold a value that no further input could mend.
  struct {
    const char *input;
    ssize_t expected;
  } cases[] = {
      {"05 01 01 01", -1},     // reserved byte, though the input is short
      {"05 01 00 05", -1},     // address type
      {"05 04 00 01", -1},     // command
      {"04 01 00 01 7F 00 00 01 00 50", -1},
      {"05 01 00 03 05 68 6F", -2},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.input);
    expect_parse_fails(request_codec, hex(tc.input), tc.expected);
  }
}

TEST(Socks5, BuildingRequests)
{
  socks5_client_request_t *r = socks5_client_request_new();
  // The address type of a new request selects no member of the union, so it must be set before
  // anything is encoded.
  EXPECT_STREQ(socks5_client_request_check(r), "Bad tag for union");
  socks5_client_request_set_atype(r, 1);
  // Command 2 is the value a new request starts with, and an address and port that were not set go
  // out as zeros.
  expect_encodes_to(request_codec, const_cast<const socks5_client_request_t *>(r),
                    hex("05 02 00 01 00 00 00 00 00 00"));
  // Changing the type does not create a name object. The member for type 3 stays null until one is
  // set.
  socks5_client_request_set_atype(r, 3);
  EXPECT_STREQ(socks5_client_request_check(r), "Object was NULL");
  domainname_t *d = domainname_new();
  ASSERT_EQ(domainname_setstr_name(d, "example.com"), 0);
  // The request takes over d and frees it together with itself, so the test does not free d. The
  // pointer can still be used to correct the length below.
  socks5_client_request_set_dest_addr_domainname(r, d);
  EXPECT_STREQ(socks5_client_request_check(r), "Length mismatch for name");
  // 11 is 0B on the wire. setstr did not set it, which is why the check above failed although the
  // name was there.
  domainname_set_len(d, 11);
  socks5_client_request_set_dest_port(r, 443);
  expect_encodes_to(request_codec, const_cast<const socks5_client_request_t *>(r),
                    cat({hex("05 02 00 03 0B"), bytes{'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c',
                                                      'o', 'm'},
                         hex("01 BB")}));
  // Only 0 is allowed here. The refusal marks the request, so its length is -1 even though it
  // could be encoded a moment ago.
  EXPECT_EQ(socks5_client_request_set_reserved(r, 1), -1);
  EXPECT_EQ(socks5_client_request_encoded_len(r), -1);
  socks5_client_request_free(r);
}

TEST(Socks5, DomainNameLimits)
{
  domainname_t *d = domainname_new();
  // A one-byte length ends at 255, so these two strings lie on either side of the limit.
  const std::string longest(255, 'a'), too_long(256, 'a');
  ASSERT_EQ(domainname_setstr_name(d, longest.c_str()), 0);
  EXPECT_EQ(domainname_getlen_name(d), 255u);
  EXPECT_EQ(domainname_getstr_name(d), longest);
  // The longer name is refused as a whole and not cut to fit; the earlier 255 characters stay.
  EXPECT_EQ(domainname_setstr_name(d, too_long.c_str()), -1);
  EXPECT_EQ(domainname_getlen_name(d), 255u);
  EXPECT_STREQ(domainname_check(d), "A set function failed on this object");
  EXPECT_NE(domainname_clear_errors(d), 0);
  // The other ways to grow the name meet the same limit: a string with an explicit length, one
  // more character, and a new array length.
  EXPECT_EQ(domainname_setstr0_name(d, too_long.data(), 256), -1);
  EXPECT_EQ(domainname_add_name(d, 'b'), -1);
  EXPECT_EQ(domainname_setlen_name(d, 256), -1);
  domainname_clear_errors(d);
  // Shortening keeps the first characters, and getstr then returns them as a string that ends
  // after two.
  ASSERT_EQ(domainname_setlen_name(d, 2), 0);
  EXPECT_STREQ(domainname_getstr_name(d), "aa");
  domainname_free(d);

  // An empty name is accepted.
  const codec<domainname_t> name_codec{domainname_parse, domainname_encode,
                                       domainname_encoded_len, domainname_free_};
  expect_wire_form(name_codec, hex("00"));
  // One length byte and three letters. The name is a message type of its own here, tested without
  // a request around it.
  expect_wire_form(name_codec, hex("03 61 62 63"));
}

}  // namespace
