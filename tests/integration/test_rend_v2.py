"""Version-2 onion services reached end to end over a voted loopback
network: curl through a client's SOCKS port to a 16-character ID.onion,
transfers checked by SHA-256, again after the service restarts; basic and
stealth client authorization; a service added and removed by a
controller; a service's limit of streams per rendezvous circuit."""

import base64
import concurrent.futures
import hashlib
import os
import re
import socket
import struct
import subprocess
import unittest

import zubproc
from controller import logged_in
from testnet import OnionNetworkCase

PAGE = b"<html><body>Served as a version-2 onion service.</body></html>\n"
MIB = bytes(range(256)) * 4096
BODIES = {"/": PAGE, "/1m": MIB}
UPLOADED = "Uploading rendezvous descriptor: finished with status 200"
FETCHED = "Successfully fetched v2 rendezvous descriptor."
LAUNCHED = "Launching upload for v2 descriptor"
SOCKS_TIMEOUT = 120
NETWORK_WITHIN = 300
V2 = ("HiddenServiceVersion", "2")


def sha(data):
    return hashlib.sha256(data).hexdigest()


def key_service_id(pem):
    """The ID openssl gives the service's "private_key": the first 10 bytes
    of the SHA-1 of its DER public key, in base32."""
    der = subprocess.run(["openssl", "rsa", "-in", pem, "-RSAPublicKey_out", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    return base64.b32encode(hashlib.sha1(der).digest()[:10]).decode().lower()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def hostname_lines(hs_dir):
    """The "hostname" file's lines as (address, cookie or None, client or
    None)."""
    out = []
    for line in read(os.path.join(hs_dir, "hostname")).decode().splitlines():
        m = re.match(r"^([a-z2-7]{16})\.onion(?: (\S{22}) # client: (\S+))?$", line)
        assert m, line
        out.append(m.groups())
    return out


class SocksStream:
    """A SOCKS 5 CONNECT kept open: `status` is the reply's status byte, or
    None when the daemon closed without one."""

    def __init__(self, port, host, dest_port, timeout=SOCKS_TIMEOUT):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.sendall(b"\x05\x01\x00")
        assert zubproc.recv_exact(self.sock, 2) == b"\x05\x00"
        name = host.encode()
        self.sock.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name +
                          struct.pack("!H", dest_port))
        reply = zubproc.recv_exact(self.sock, 10)
        self.status = reply[1] if len(reply) == 10 else None

    def close(self):
        self.sock.close()


class V2Network(OnionNetworkCase):
    """The voted onion-service network with a web server of this process."""
    prefix = "zub-rend-v2-"
    bodies = BODIES
    start_network = True

    def start_service(self, *blocks, uploads=1):
        """A member hosting version-2 services, one per block of extra
        options (the first block's directory is its `hs_dir`), once it has
        stored `uploads` descriptors at directories."""
        index = self.net.prepare_client()
        options = ()
        dirs = []
        for i, extra in enumerate(blocks or ((),)):
            hs_dir = os.path.join(self.tmp, "client%d" % index, "hs%d" % i)
            dirs.append(hs_dir)
            options += ("HiddenServiceDir", hs_dir, "HiddenServicePort",
                        "80 127.0.0.1:%d" % self.web.port, *V2, *extra)
        self.net.service_options[index] = options
        d = self.net.restart_service(index, timeout=NETWORK_WITHIN)
        d.dirs = dirs
        self.assertTrue(d.wait_for_count(UPLOADED, uploads, NETWORK_WITHIN), d.output[-6000:])
        return d

    def curl(self, client, address, path="/", max_time=SOCKS_TIMEOUT):
        got = subprocess.run(
            ["curl", "-s", "--max-time", str(max_time), "--socks5-hostname",
             "127.0.0.1:%d" % client.socks, "http://%s.onion%s" % (address, path)],
            capture_output=True, timeout=max_time + 30)
        return got.returncode, got.stdout

    def assert_body(self, client, address, path="/", service=None):
        status, body = self.curl(client, address, path)
        self.assertEqual((0, sha(BODIES[path])), (status, sha(body)),
                         client.output[-5000:] + (service.output[-5000:] if service else ""))

    def assert_fails(self, client, address):
        status, _ = self.curl(client, address)
        self.assertNotEqual(0, status, client.output[-3000:])


class Reached(V2Network):
    def test_transfers_and_a_restart(self):
        service = self.start_service()
        hs_dir = service.dirs[0]
        address = key_service_id(os.path.join(hs_dir, "private_key"))
        self.assertEqual(read(os.path.join(hs_dir, "hostname")), (address + ".onion\n").encode())
        client = self.start_client()
        for path in ("/", "/1m"):
            with self.subTest(path=path):
                self.assert_body(client, address, path, service)
        paths = ["/1m", "/", "/1m", "/1m", "/", "/1m", "/", "/1m"]
        with concurrent.futures.ThreadPoolExecutor(len(paths)) as pool:
            results = list(pool.map(lambda p: self.curl(client, address, p), paths))
        self.assertEqual([(0, sha(BODIES[p])) for p in paths], [(s, sha(b)) for s, b in results])
        self.assertEqual(1, client.output.count(FETCHED), client.output[-5000:])

        # The same key and address after a restart; the client, whose
        # cached descriptor names the old introduction points, gets
        # through again.
        files = {n: read(os.path.join(hs_dir, n)) for n in ("private_key", "hostname")}
        service.stop()
        service = self.net.restart_service(service.index, timeout=NETWORK_WITHIN)
        self.assertTrue(service.wait_for(UPLOADED, NETWORK_WITHIN), service.output[-6000:])
        # Every directory of the round must hold the new descriptor: the
        # client, its old points failing, asks the ones it has not asked
        # lately, and one still holding the old descriptor gives it nothing
        # usable.
        launched = service.output.count(LAUNCHED)
        self.assertTrue(service.wait_for_count(UPLOADED, launched, NETWORK_WITHIN),
                        service.output[-6000:])
        self.assertEqual(files, {n: read(os.path.join(hs_dir, n)) for n in files})
        self.assert_body(client, address, "/", service)
        self.net.check_clean_shut_down(self)


class Authorized(V2Network):
    def test_basic_and_stealth_cookies(self):
        service = self.start_service(("HiddenServiceAuthorizeClient", "basic alice,bob"),
                                     ("HiddenServiceAuthorizeClient", "stealth carol"),
                                     uploads=2)
        basic = hostname_lines(service.dirs[0])
        self.assertEqual(["alice", "bob"], [c for _, _, c in basic])
        self.assertEqual(1, len({a for a, _, _ in basic}))
        (stealth_address, stealth_cookie, client_name), = hostname_lines(service.dirs[1])
        self.assertEqual("carol", client_name)
        address, alice_cookie = basic[0][0], basic[0][1]

        alice = self.start_client("HidServAuth", "%s.onion %s" % (address, alice_cookie),
                                  "HidServAuth", "%s.onion %s" % (stealth_address, stealth_cookie))
        self.assert_body(alice, address, "/", service)
        self.assert_body(alice, stealth_address, "/", service)

        # A cookie the service never gave (of the basic type), or none.
        wrong = base64.b64encode(os.urandom(16) + b"\x00").decode()[:22]
        for name, extra in (("wrong cookie", ("HidServAuth", "%s.onion %s" % (address, wrong))),
                            ("no cookie", ())):
            with self.subTest(name):
                c = self.start_client(*extra)
                self.assert_fails(c, address)
                self.assert_fails(c, stealth_address)
        for d in self.net.daemons():
            for _, cookie, _ in basic + [(None, stealth_cookie, None)]:
                self.assertNotIn(cookie, d.output)
        self.net.check_clean_shut_down(self)


class Ephemeral(V2Network):
    def test_added_then_removed_by_a_controller(self):
        ports = os.path.join(self.tmp, "member.ports")
        member = self.net.add_client("ControlPort", "auto", "ControlPortWriteToFile", ports,
                                     socks_port="127.0.0.1:%d" % zubproc.free_port(),
                                     timeout=NETWORK_WITHIN, circuit=True)
        c = logged_in(ports, member)
        self.addCleanup(c.close)
        r = c.command("ADD_ONION NEW:RSA1024 Port=80,127.0.0.1:%d" % self.web.port)
        self.assertTrue(r.ok, r)
        found = dict(l[2].split("=", 1) for l in r.lines[:-1])
        address = found["ServiceID"]
        self.assertRegex(address, r"^[a-z2-7]{16}$")
        kind, blob = found["PrivateKey"].split(":", 1)
        self.assertEqual("RSA1024", kind)
        pem = os.path.join(self.tmp, "ephemeral.pem")
        with open(pem, "w") as f:
            f.write("-----BEGIN RSA PRIVATE KEY-----\n%s\n-----END RSA PRIVATE KEY-----\n" %
                    "\n".join(blob[i:i + 64] for i in range(0, len(blob), 64)))
        self.assertEqual(address, key_service_id(pem))
        self.assertTrue(member.wait_for(UPLOADED, NETWORK_WITHIN), member.output[-6000:])

        client = self.start_client()
        self.assert_body(client, address, "/", member)
        self.assertEqual("250 OK\r\n", c.command("DEL_ONION " + address).raw())
        self.assert_fails(self.start_client(), address)
        self.net.check_clean_shut_down(self)


class Streams(V2Network):
    def test_a_third_stream_on_one_rendezvous_circuit_is_refused(self):
        service = self.start_service(("HiddenServiceMaxStreams", "2"))
        address = hostname_lines(service.dirs[0])[0][0]
        client = self.start_client()
        self.assert_body(client, address, "/", service)
        # The page's stream has ended; two held open fill the circuit.
        held = [SocksStream(client.socks, address + ".onion", 80) for _ in range(2)]
        self.addCleanup(lambda: [s.close() for s in held])
        self.assertEqual([0, 0], [s.status for s in held])
        third = SocksStream(client.socks, address + ".onion", 80)
        third.close()
        self.assertNotEqual(0, third.status)
        for s in held:
            s.close()
        self.net.check_clean_shut_down(self)


if __name__ == "__main__":
    unittest.main()
