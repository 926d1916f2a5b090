#pragma once
// Writes directory documents the way authorities and relays do: authority
// key certificates, votes, consensuses of both flavours and detached
// signatures, for test authorities whose RSA keys are fixed (made from their
// names).
// Signatures are made with the crypto library directly (PKCS#1 v1.5 over the
// raw digest), never through the parsers these documents test. Named faults
// break one thing each.

#include <openssl/evp.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "zub_version.h"

namespace dirgen {

// This build's version, as the daemon reports it, and the release of its
// series: what the documents recommend, so that the daemon built beside
// them is a recommended version.
std::string recommended_versions();

// One test authority. Keys live for the whole process.
struct Authority {
  std::string nickname;
  EVP_PKEY *identity = nullptr;
  EVP_PKEY *signing = nullptr;
  std::string id_digest;  // SHA-1 of the identity key's PKCS#1 DER (20 bytes)
  std::string sk_digest;  // the same for the signing key
  std::string address = "127.0.0.1";
  uint16_t dir_port = 7000;
  uint16_t or_port = 7001;
  std::string contact;
};

// An RSA key made from `label` alone: the same label gives the same key in
// every run and every process, so documents written by one process verify
// against certificates written by another.
EVP_PKEY *fixed_rsa_key(const std::string &label, int bits = 1024);

// The i-th test authority (0 <= i < 16), made on first use from fixed keys.
// Authorities are numbered in increasing order of nothing in particular.
const Authority &authority(int i);
// A second signing key for authority i, for "new key" and "wrong key" cases.
EVP_PKEY *spare_key(int i);

// Hex (upper case) and unpadded base64 of bytes.
std::string hex(const std::string &bytes);
std::string b64_nopad(const std::string &bytes);
// "YYYY-MM-DD HH:MM:SS" in UTC.
std::string iso_time(time_t t);
std::string sha1(const std::string &s);
// SHA-1 of the key's PKCS#1 DER public form: its identity digest.
std::string key_digest(EVP_PKEY *key);
// The key's PKCS#1 DER public form.
std::string public_der(EVP_PKEY *key);
std::string sha256(const std::string &s);
// The PKCS#1 v1.5 type 1 signature of `data` as it stands (no digest header).
std::string rsa_sign_raw(EVP_PKEY *key, const std::string &data);
// "-----BEGIN <tag>-----\n" base64 lines "-----END <tag>-----\n".
std::string armor(const std::string &tag, const std::string &bytes);
// PKCS#1 public key in PEM ("RSA PUBLIC KEY").
std::string public_pem(EVP_PKEY *key);

enum class Fault {
  None,
  FlipSignedByte,   // one byte inside the signed stretch changes after signing
  WrongKey,         // the main signature is made with another key
  WrongCrossKey,    // certificates: the cross-certificate by another key
  UnsortedEntries,  // two entries swap places
  ExpiredCert,      // certificates: expired before `now`
};

struct CertLayout {
  int authority = 0;
  time_t published = 1767225600;  // 2026-01-01
  time_t expires = 2082758400;    // 2036-01-01
  bool dir_address = true;
  EVP_PKEY *signing = nullptr;  // null: the authority's signing key
  Fault fault = Fault::None;
  // Extra bytes put in an "opt" line so the text reaches a size; 0: none.
  size_t pad_to = 0;
};
std::string certificate(const CertLayout &layout);

// One relay entry. Digests are raw bytes.
struct Entry {
  std::string nickname = "relay";
  std::string identity;      // 20 bytes
  std::string desc_digest;   // 20 bytes (ns flavour and votes)
  std::string md_digest;     // 32 bytes (microdesc flavour; empty: no "m" line)
  time_t published = 1767225600;
  std::string ipv4 = "10.0.0.1";
  std::string or_port = "9001";
  std::string dir_port = "0";
  std::string ipv6;  // "[::1]:9001" or empty
  std::vector<std::string> flags = {"Fast", "Running", "Valid"};
  // A relay's version in the numbering the version-based capability rules
  // (HSDir from 0.3.0.8, ...) are written for.
  std::string version = "Zub 0.4.8.1";
  std::string protocols = "Link=1-5 Relay=1-4";
  std::vector<std::string> w = {"Bandwidth=100"};
  std::string exit_summary;  // "accept 80,443" or empty
  std::vector<std::string> vote_m;  // vote "m" line texts
  std::string ed25519;              // vote: base64 or "none"; empty: no "id" line
  std::vector<std::string> extra;   // raw lines appended to the entry
};

// Relays with increasing identities and varied fields, named "relayN".
std::vector<Entry> relays(int n, uint32_t seed = 1);

// The entries of the next consensus: of about `churn` (0..1) of the
// entries, a quarter leave and the rest change their flags, bandwidth,
// address or descriptor; as many new relays join as left. Sorted by
// identity; the same arguments give the same list.
std::vector<Entry> successor(const std::vector<Entry> &base, double churn, uint32_t seed = 1);

struct Signer {
  int authority = 0;
  std::string alg;  // "" (SHA-1, two-argument line), "sha1", "sha256", ...
  EVP_PKEY *key = nullptr;  // null: the authority's signing key
  std::string claimed_sk;   // declared signing-key digest; empty: that of the key
  std::string raw_object;   // when set: this object body instead of a signature
};

struct NsLayout {
  bool vote = false;
  bool microdesc = false;
  std::string flavor_arg;  // overrides the flavour word on the first line
  int consensus_method = 28;
  time_t valid_after = 1767225600;
  long fresh = 3600;  // seconds after valid-after
  long valid = 10800;
  int vote_seconds = 300;
  int dist_seconds = 300;
  std::vector<std::string> known_flags = {"Authority", "Exit", "Fast", "Guard", "HSDir",
                                          "Running", "Stable", "V2Dir", "Valid"};
  std::vector<std::string> params = {"circwindow=1000", "refuseunknownexits=1"};
  std::string versions = recommended_versions();  // both recommended-version lines
  // The "required-"/"recommended-" "client-"/"relay-protocols" lines.
  std::vector<std::string> protocol_lines = {"recommended-client-protocols Link=4-5",
                                             "required-relay-protocols Link=3-5"};
  std::vector<int> voters = {0};  // consensus: every voter; vote: the first
  std::vector<Entry> entries;
  std::vector<std::string> extra_header;  // raw lines before the voters
  std::vector<std::string> footer = {"directory-footer", "bandwidth-weights Wbd=0 Wbe=0"};
  // Empty: one SHA-1 signature per voter.
  std::vector<Signer> signers;
  std::vector<std::string> after_signatures;  // raw lines after the last signature
  Fault fault = Fault::None;
};
std::string networkstatus(const NsLayout &layout);

struct DetachedSig {
  std::string flavor = "ns";  // "ns" with sha1 gives a "directory-signature" line
  std::string alg = "sha1";
  int authority = 0;
  std::string object;  // empty: a signature over `digest` by the signing key
  std::string digest;  // what is signed
};
struct DetachedLayout {
  std::string ns_digest;  // 20 bytes
  std::vector<std::string> additional_digests;  // raw "additional-digest ..." lines
  time_t valid_after = 1767225600;
  long fresh = 3600;
  long valid = 10800;
  std::vector<DetachedSig> sigs;
};
std::string detached_signatures(const DetachedLayout &layout);

// The SHA-1 and SHA-256 of a networkstatus's signed stretch.
std::string ns_signed_digest(const std::string &doc, bool sha256 = false);

// ---- Test relays: server descriptors and extra-info documents ----

// One test relay: RSA identity and onion keys (1024 bits), an Ed25519
// master identity and signing key, and an ntor (curve25519) onion key made
// from an Ed25519 seed, so the same scalar also signs its cross-certificate.
// Keys are fixed (made from the relay's number) and live for the whole process.
struct Relay {
  std::string nickname;
  EVP_PKEY *identity = nullptr;
  EVP_PKEY *onion = nullptr;
  std::string id_digest;       // SHA-1 of the identity key's PKCS#1 DER
  std::string master_pk;       // 32 bytes
  std::string master_sk;       // libsodium's 64-byte form
  std::string signing_pk, signing_sk;
  std::string ntor_pk;         // curve25519 public key, 32 bytes
  std::string ntor_sk;         // its clamped scalar, 32 bytes
  std::string ntor_ed_sk;      // the Ed25519 key of the same scalar (64 bytes)
  int ntor_sign_bit = 0;
};
// The i-th test relay (0 <= i < 64), named "testrelayN", made on first use.
const Relay &relay(int i);

enum class DescFault {
  None,
  RsaSig,        // the RSA signature is over other bytes
  IdCertSig,     // the identity certificate's signature is broken
  NtorCrossSig,  // the ntor cross-certificate's signature is broken
  EdSig,         // the Ed25519 descriptor signature is over other bytes
  TapCross,      // the TAP cross-certificate names another master key
};

struct DescLayout {
  int relay = 0;
  bool ed25519 = true;  // the identity certificate and both cross-certificates
  // The Ed25519 master and signing keys of this relay instead (-1: its own),
  // as a relay that swapped one key set for another would publish.
  int ed_relay = -1;
  std::string nickname;  // empty: the relay's
  std::string address = "127.0.0.1";
  std::string or_port = "9001";
  std::string dir_port = "0";
  time_t published = 1767225600;
  std::string published_text;  // when set: the "published" argument as it stands
  std::string platform = "Zub 0.4.8.1 on Linux";
  std::string proto = "Cons=1-2 Desc=1-2 DirCache=2 HSDir=2 HSIntro=4-5 HSRend=1-2 Link=1-5 "
                      "LinkAuth=1,3 Microdesc=1-2 Relay=1-3";
  std::string bandwidth = "1048576 2097152 524288";
  long uptime = 3600;
  std::vector<std::string> or_addresses;  // "[::1]:9001"
  std::string family;
  std::string contact = "ops <ops@example.org>";
  std::string extra_info_digest;  // the line's arguments, or empty
  std::vector<std::string> policy = {"reject *:25", "accept *:*"};
  std::string ipv6_policy;  // "accept 80,443" or empty
  std::vector<std::string> annotations;  // lines in front ("@purpose bridge")
  std::vector<std::string> extra;        // raw lines before the exit policy
  // Raw lines between the Ed25519 signature line and "router-signature".
  std::vector<std::string> after_ed_sig;
  bool ed_sig_line = true;  // with ed25519: write "router-sig-ed25519"
  int sign_bit = -1;        // the crosscert line's bit; -1: the right one
  DescFault fault = DescFault::None;
  // Changes the items (each a line with any object) before signing.
  std::function<void(std::vector<std::string> &items)> edit;
};
// A signed server descriptor (annotations in front when asked).
std::string server_descriptor(const DescLayout &layout);

struct ExtraInfoLayout {
  int relay = 0;
  bool ed25519 = true;
  std::string nickname;   // empty: the relay's
  std::string fingerprint;  // empty: the relay's, 40 hex digits
  time_t published = 1767225600;
  std::vector<std::string> lines = {
      "write-history 2026-01-01 00:00:00 (86400 s) 1000,2000",
      "read-history 2026-01-01 00:00:00 (86400 s) 3000,4000",
      "dirreq-stats-end 2026-01-01 00:00:00 (86400 s)",
      "dirreq-v3-ips us=8,de=8",
  };
  DescFault fault = DescFault::None;  // RsaSig, IdCertSig or EdSig
  size_t sig_object_len = 0;  // when set: a signature object of this many bytes
  std::function<void(std::vector<std::string> &items)> edit;
};
std::string extra_info(const ExtraInfoLayout &layout);

// A microdescriptor of a test relay, as the authority writes it.
struct MdLayout {
  int relay = 0;
  bool ntor = true;
  bool ed25519 = true;  // an "id ed25519" line
  std::string last_listed;  // "@last-listed" argument, or empty
  std::vector<std::string> a_lines;  // "[2001:db8::1]:9001"
  std::string family;
  std::string p = "accept 80,443";
  std::string p6;
  std::vector<std::string> extra;  // raw lines at the end
};
std::string microdescriptor(const MdLayout &layout);

// A consensus entry naming test relay `relay_index` by this descriptor text
// (its digest, published time, address and ports) and, when given, this
// microdescriptor text (its SHA-256).
Entry relay_entry(int relay_index, const std::string &descriptor,
                  const std::string &microdesc = "");

// The SHA-1 of a descriptor's or extra-info document's signed stretch.
std::string desc_signed_digest(const std::string &doc);

// ---- Previous-generation onion-service descriptors ----

// Lowercase base32 without padding, and AES-128-CTR, computed here.
std::string base32(const std::string &bytes);
std::string aes128_ctr(const std::string &key, const std::string &iv, const std::string &data);
// The first 10 bytes of the key digest, and their base32 (the service ID).
std::string rend_permanent_id(EVP_PKEY *key);
std::string rend_service_id(EVP_PKEY *key);
// The daily period of `now` for a permanent ID starting with `first_byte`.
uint32_t rend_time_period(time_t now, uint8_t first_byte, uint8_t offset = 0);
std::string rend_secret_id_part(uint32_t period, const std::string &cookie, uint8_t replica);
std::string rend_desc_id(const std::string &permanent_id, const std::string &secret_id_part);

struct RendIntro {
  std::string identity;  // 20 bytes
  std::string address = "127.0.0.1";
  int port = 9001;
  EVP_PKEY *onion_key = nullptr;
  EVP_PKEY *service_key = nullptr;
};
// The plaintext introduction-point section of these points.
std::string rend_intro_section(const std::vector<RendIntro> &intros);

enum class RendFault {
  None,
  BadStart,          // the text does not begin with the first keyword
  BadIdChars,        // the descriptor ID holds an upper-case letter
  Version3,          // "version 3"
  IdMismatch,        // the ID is another replica's
  BadSignature,      // a signed byte changes after signing
  WrongObjectType,   // the section is a "SIGNATURE" object
};

struct RendDescLayout {
  EVP_PKEY *key = nullptr;  // the permanent (signing) key
  time_t now = 1767225600;
  time_t published = 1767225600;
  uint8_t period = 0;
  uint8_t replica = 0;
  std::string id_cookie;  // 16 bytes entering the IDs (stealth), or empty
  std::string protocols = "2,3";
  // The section as published (already encrypted), or empty for none.
  std::string section;
  size_t total_size = 0;  // when set: padded to exactly this many bytes
  RendFault fault = RendFault::None;
};
std::string rend_descriptor(const RendDescLayout &layout);
// The section encrypted for these 16-byte client cookies (basic, type 1)
// or for the one cookie (stealth, type 2), with the given IV and session
// key; `fill` gives the random entries, in order, before sorting.
std::string rend_basic_section(const std::string &plain, const std::vector<std::string> &cookies,
                               const std::string &iv, const std::string &session_key,
                               const std::vector<std::string> &fill = {});
std::string rend_stealth_section(const std::string &plain, const std::string &cookie,
                                 const std::string &iv);

}  // namespace dirgen
