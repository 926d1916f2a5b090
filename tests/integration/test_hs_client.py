"""Onion services reached end to end over a voted loopback network: curl
through a client's SOCKS port to ADDRESS.onion, with transfers checked by
SHA-256; client authorization with keys made by openssl; a service restarted
and a port it does not serve; an address of no service; a client that may
not fetch descriptors; a descriptor rotation."""

import base64
import concurrent.futures
import hashlib
import os
import re
import signal
import subprocess
import tempfile
import unittest

from test_hs_service import onion_address
from testnet import DESCRIPTOR_UPLOADED as UPLOADED, OnionNetworkCase, onion_hostname

PAGE = b"<html><body>Served as an onion service.</body></html>\n"
MIB = bytes(range(256)) * 4096
BODIES = {"/": PAGE, "/1m": MIB, "/8m": hashlib.sha256(b"8").digest() * (8 * 32768)}
UPLOAD_LAUNCHED = "initiated upload request to"
FETCHED = "Stored hidden service descriptor successfully."
SOCKS_TIMEOUT = 120
# A voted network takes a few 20-second rounds; the service needs its
# introduction circuits established before it uploads.
NETWORK_WITHIN = 300
# A step on a network already up: a few seconds, much more under load.
STEP_WITHIN = 120


def sha(data):
    return hashlib.sha256(data).hexdigest()


def x25519_pair(tmp, name):
    """A client key pair made by openssl: the raw secret and public keys
    from the tails of their DER forms."""
    secret_der = os.path.join(tmp, name + ".der")
    subprocess.run(["openssl", "genpkey", "-algorithm", "X25519", "-outform", "DER",
                    "-out", secret_der], check=True, capture_output=True)
    public = subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", secret_der, "-pubout",
                             "-outform", "DER"], check=True, capture_output=True).stdout
    with open(secret_der, "rb") as f:
        secret = f.read()
    return secret[-32:], public[-32:]


def ed25519_public(tmp, name):
    """A fresh Ed25519 public key made by openssl, raw."""
    secret_der = os.path.join(tmp, name + ".der")
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-outform", "DER",
                    "-out", secret_der], check=True, capture_output=True)
    return subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", secret_der, "-pubout",
                           "-outform", "DER"], check=True, capture_output=True).stdout[-32:]


def b32(key):
    return base64.b32encode(key).decode().rstrip("=").lower()


class OnionNetwork(OnionNetworkCase):
    """The voted onion-service network: a service in front of a web server
    of this process, and clients."""
    prefix = "zub-hs-client-"
    bodies = BODIES
    start_network = True

    def setUp(self):
        super().setUp()
        self.service = None

    def start_service(self, prepare=None):
        """The service member, once it has uploaded its descriptor;
        `prepare` is given its service directory before it starts."""
        if prepare:
            index = self.net.prepare_client()
            hs_dir = os.path.join(self.tmp, "client%d" % index, "hs")
            prepare(hs_dir)
            self.net.service_options[index] = ("HiddenServiceDir", hs_dir, "HiddenServicePort",
                                               "80 127.0.0.1:%d" % self.web.port)
            d = self.net.restart_service(index, timeout=NETWORK_WITHIN)
        else:
            d = self.net.add_service(self.web.port, timeout=NETWORK_WITHIN)
        self.assertTrue(d.wait_for(UPLOADED, NETWORK_WITHIN), d.output[-6000:])
        self.service = d
        return d

    def address(self):
        return onion_hostname(self.service) + ".onion"

    def curl(self, client, path="/", port=80, address=None, max_time=SOCKS_TIMEOUT):
        """(exit status, body) of one request through the client."""
        got = subprocess.run(
            ["curl", "-s", "--max-time", str(max_time), "--socks5-hostname",
             "127.0.0.1:%d" % client.socks,
             "http://%s:%d%s" % (address or self.address(), port, path)],
            capture_output=True, timeout=max_time + 30)
        return got.returncode, got.stdout

    def assert_body(self, client, path, service=None):
        status, body = self.curl(client, path)
        self.assertEqual((0, sha(BODIES[path])), (status, sha(body)),
                         client.output[-5000:] + (service.output[-5000:] if service else ""))

    def assert_clean(self):
        statuses = self.net.shut_down()
        self.assertEqual([0] * len(statuses), statuses)
        for d in self.net.daemons():
            self.assertNotIn("Bug:", d.output)


class NoService(OnionNetwork):
    def test_unknown_address_and_a_client_that_may_not_fetch(self):
        client = self.start_client()
        # No service has this address: every responsible directory answers
        # 404 and the stream is closed with the notice.
        nobody = onion_address(ed25519_public(self.tmp, "nobody")) + ".onion"
        status, _ = self.curl(client, address=nobody)
        self.assertNotEqual(0, status)
        self.assertTrue(client.wait_for("for reason resolve failed. Fetch status: No more HSDir "
                                        "available to query.", 60), client.output[-5000:])
        self.assertRegex(client.output, r"Closed 1 streams for service \S+\.onion")
        self.assertIn("status 404", client.output)

        # A client that may not fetch warns and fetches nothing.
        barred = self.start_client("FetchHidServDescriptors", "0")
        status, _ = self.curl(barred, address=nobody, max_time=30)
        self.assertNotEqual(0, status)
        # The stream may close before its log line is read.
        self.assertTrue(barred.wait_for("we are configured to not fetch.", 30),
                        barred.output[-5000:])
        self.assertNotIn("Descriptor fetch request", barred.output)
        self.assert_clean()


class Reached(OnionNetwork):
    def test_transfers_and_ports(self):
        service = self.start_service()
        client = self.start_client()
        for path in ("/", "/1m", "/8m"):
            with self.subTest(path=path):
                self.assert_body(client, path, service)
        self.assertEqual(1, client.output.count(FETCHED), client.output[-5000:])
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda p: self.curl(client, p), ["/1m", "/8m", "/", "/1m"]))
        self.assertEqual([(0, sha(BODIES[p])) for p in ["/1m", "/8m", "/", "/1m"]],
                         [(s, sha(b)) for s, b in results])
        # Soon after, the cached descriptor serves: nothing is fetched again.
        self.assertEqual(1, client.output.count(FETCHED), client.output[-5000:])

        # A port the service does not map fails; 80 still works.
        status, _ = self.curl(client, port=81)
        self.assertNotEqual(0, status)
        self.assert_body(client, "/", service)

        self.assert_clean()


class Authorized(OnionNetwork):
    def test_only_the_client_holding_the_key_gets_the_page(self):
        secret, public = x25519_pair(self.tmp, "alice")
        other_secret, _ = x25519_pair(self.tmp, "mallory")

        def authorize_alice(hs_dir):
            os.makedirs(os.path.join(hs_dir, "authorized_clients"), 0o700)
            os.chmod(hs_dir, 0o700)
            with open(os.path.join(hs_dir, "authorized_clients", "alice.auth"), "w") as f:
                f.write("descriptor:x25519:%s\n" % b32(public))

        service = self.start_service(authorize_alice)
        address = self.address()[:-len(".onion")]

        def client_with(key):
            if key is None:
                return self.start_client()
            auth = tempfile.mkdtemp(dir=self.tmp)
            os.chmod(auth, 0o700)
            with open(os.path.join(auth, "key.auth_private"), "w") as f:
                f.write("%s:descriptor:x25519:%s\n" % (address, b32(key)))
            return self.start_client("ClientOnionAuthDir", auth)

        alice = client_with(secret)
        self.assert_body(alice, "/", service)
        for name, key in (("without a key", None), ("with another key", other_secret)):
            with self.subTest(name):
                c = client_with(key)
                status, _ = self.curl(c)
                self.assertNotEqual(0, status)
                self.assertTrue(c.wait_for("Could not parse received descriptor as client.", 30),
                                c.output[-5000:])
        self.assert_clean()


class Restarted(OnionNetwork):
    def test_restarted_service_keeps_its_address_and_is_reached_again(self):
        service = self.start_service()
        client = self.start_client()
        self.assert_body(client, "/", service)
        names = ("hs_ed25519_secret_key", "hs_ed25519_public_key", "hostname")

        def files():
            out = {}
            for n in names:
                with open(os.path.join(service.hs_dir, n), "rb") as f:
                    out[n] = f.read()
            return out

        before = files()
        service.signal(signal.SIGTERM)
        self.assertEqual(0, service.wait(30), service.output[-3000:])
        service = self.net.restart_service(service.index, timeout=NETWORK_WITHIN)
        self.service = service
        self.assertTrue(service.wait_for(UPLOADED, NETWORK_WITHIN), service.output[-6000:])
        # Every directory holds the new descriptor before the client, which
        # may ask any of them, refetches.
        launched = service.output.count(UPLOAD_LAUNCHED)
        self.assertTrue(service.wait_for_count(UPLOADED, launched, STEP_WITHIN),
                        service.output[-6000:])
        self.assertEqual(before, files())
        # The client's cached descriptor names points that are gone: they
        # fail and a fresh descriptor is fetched within one SocksTimeout.
        self.assert_body(client, "/", service)
        self.assertGreaterEqual(client.output.count(FETCHED), 2, client.output[-5000:])
        self.assert_body(self.start_client(), "/", service)
        self.assert_clean()


# A shared-random run, after which the descriptors rotate, lasts one time
# period: 8 minutes on this network.
ROTATION_WITHIN = 540
ROTATED = "Time to rotate our descriptors"


class Rotated(OnionNetwork):
    def test_service_stays_reachable_after_a_rotation(self):
        service = self.start_service()
        client = self.start_client()
        self.assert_body(client, "/", service)
        self.assertTrue(service.wait_for(ROTATED, ROTATION_WITHIN), service.output[-6000:])
        # The descriptor that was next is current now; a new next one is
        # built and uploaded. The rotation may have come while the client was
        # reaching the service, its upload with it: it is looked for after
        # the rotation's line, not counted from now.
        self.assertTrue(service.wait_for(UPLOADED, STEP_WITHIN, after=ROTATED),
                        service.output[-6000:])
        # The rotation closed the old points, not the client's rendezvous;
        # a new client fetches the descriptor now current.
        self.assert_body(client, "/", service)
        self.assert_body(self.start_client(), "/", service)
        self.assert_clean()


if __name__ == "__main__":
    unittest.main()
