// Writes the seed corpora of the onion-service fuzz targets from the cells
// this build makes, under the targets' fixed keys: write_hs_seeds <fuzz/corpus
// directory>. Run by hand when the cells or the keys change.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/or/relay.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_service.h"
#include "lib/container/smartlist.h"
#include "quendle/ed25519_cert.h"

#include "hs_fuzz_keys.h"

namespace {

using bytes = std::vector<uint8_t>;

// Replaces one corpus file, named root/target/name, with the bytes as they stand. The target's
// directory must exist beforehand, because ofstream creates the file but no directories.
void put(const std::string &root, const std::string &target, const std::string &name,
         const bytes &data)
{
  std::ofstream(root + "/" + target + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

// The caller owns the result and must pass a length that fits the type: 6 for IPv4 (4 address
// bytes and 2 port bytes), 20 for a legacy ID. Another type becomes an unrecognized specifier of
// len bytes.
link_specifier_t *lspec(uint8_t type, uint8_t len)
{
  link_specifier_t *ls = link_specifier_new();
  ls->ls_type = type;
  ls->ls_len = len;
  if (type == LS_IPV4) {
    ls->un_ipv4_addr = 0x7f000001;
    ls->un_ipv4_port = 9001;
  } else if (type == LS_LEGACY_ID) {
    memset(ls->un_legacy_id, 0xAB, sizeof(ls->un_legacy_id));
  } else {
    link_specifier_setlen_un_unrecognized(ls, len);
  }
  return ls;
}

bytes introduce1(const uint8_t cookie[20])
{
  const hs_fuzz_keys_t &k = hs_fuzz_keys();
  hs_cell_introduce1_data_t data{};
  data.auth_pk = &k.auth_kp.pubkey;
  data.enc_pk = &k.enc_kp.pubkey;
  data.subcredential = k.subcredential;
  data.onion_pk = &k.onion_kp.pubkey;
  data.rendezvous_cookie = cookie;
  // The INTRODUCE2 target aborts if an accepted cell names another client key, so this must stay
  // the shared fixed pair.
  data.client_kp = &k.client_kp;
  data.link_specifiers = smartlist_new();
  smartlist_add(data.link_specifiers, lspec(LS_IPV4, 6));
  smartlist_add(data.link_specifiers, lspec(LS_LEGACY_ID, 20));
  smartlist_add(data.link_specifiers, lspec(0x77, 3));
  // The builder writes into a full-size buffer, which is then cut to the length it returns.
  bytes cell(RELAY_PAYLOAD_SIZE);
  cell.resize(size_t(hs_cell_build_introduce1(&data, cell.data())));
  hs_cell_introduce1_data_clear(&data);
  return cell;
}

// One step of the relay-cell target: circuit, command, length, body.
void step(bytes &out, uint8_t circ, uint8_t command, const bytes &body)
{
  out.push_back(circ);
  // The target adds this byte, modulo 9, to RELAY_COMMAND_ESTABLISH_INTRO, so the offset is stored
  // and not the command itself.
  out.push_back(uint8_t(command - RELAY_COMMAND_ESTABLISH_INTRO));
  // High byte first, as the target reads it: a 168-byte body gives 0 and 168.
  out.push_back(uint8_t(body.size() >> 8));
  out.push_back(uint8_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus root>\n", argv[0]);
    return 1;
  }
  const std::string root = argv[1];
  const hs_fuzz_keys_t &k = hs_fuzz_keys();
  const uint8_t cookie[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

  hs_service_intro_point_t ip{};
  ip.auth_key_kp = k.auth_kp;
  // The nonce must equal that of the target's relay circuits, or the cell's MAC would not verify
  // there.
  const char zero_nonce[20] = {};
  bytes establish(RELAY_PAYLOAD_SIZE);
  establish.resize(size_t(hs_cell_build_establish_intro(zero_nonce, &ip, establish.data())));
  const bytes intro1 = introduce1(cookie);
  const bytes rendezvous1 = [&] {
    bytes b(cookie, cookie + 20);
    // The cookie, by which the relay finds the waiting circuit, then 148 filler bytes: 168 in all.
    b.resize(20 + 148, 0x5A);
    return b;
  }();

  // The relay side: an introduction point set up and used twice, a
  // rendezvous joined, a second join and the previous generation's forms.
  bytes relay;
  // Goes first, since the INTRODUCE1 steps on circuit 1 look for the key it registers on circuit
  // 0.
  step(relay, 0, RELAY_COMMAND_ESTABLISH_INTRO, establish);
  step(relay, 1, RELAY_COMMAND_INTRODUCE1, intro1);
  step(relay, 1, RELAY_COMMAND_INTRODUCE1, intro1);
  put(root, "hs_relay_cell", "introduction", relay);
  relay.clear();
  // Circuit 2 registers the cookie before circuit 3 presents it.
  step(relay, 2, RELAY_COMMAND_ESTABLISH_RENDEZVOUS, bytes(cookie, cookie + 20));
  step(relay, 3, RELAY_COMMAND_RENDEZVOUS1, rendezvous1);
  step(relay, 0, RELAY_COMMAND_RENDEZVOUS1, rendezvous1);
  step(relay, 1, RELAY_COMMAND_ESTABLISH_RENDEZVOUS, bytes(cookie, cookie + 20));
  put(root, "hs_relay_cell", "rendezvous", relay);
  relay.clear();
  step(relay, 0, RELAY_COMMAND_ESTABLISH_INTRO, bytes{0, 1, 2});
  // Parentheses give a count and a value, so this body is forty bytes of 1, while braces list the
  // bytes themselves.
  step(relay, 1, RELAY_COMMAND_INTRODUCE1, bytes(40, 1));
  step(relay, 2, RELAY_COMMAND_INTRODUCE2, intro1);
  step(relay, 3, RELAY_COMMAND_INTRODUCE_ACK, bytes{0, 0, 0});
  put(root, "hs_relay_cell", "refused", relay);

  // What services and clients read.
  put(root, "hs_cell_parse", "introduce2", intro1);
  put(root, "hs_cell_parse", "intro_established", bytes{0});
  put(root, "hs_cell_parse", "introduce_ack", bytes{0, 1, 0});
  // Without the 20-byte cookie, so the handshake comes first, where the target compares it with
  // the input.
  bytes rendezvous2(rendezvous1.begin() + 20, rendezvous1.end());
  put(root, "hs_cell_parse", "rendezvous2", rendezvous2);
  return 0;
}
