"""A private network on loopback for the process tests: real relays and
clients started from one set of seeded documents.

Relay i is the document generator's test relay i: it gets that relay's keys
(`zub_test_seed relay-keys`) and listens on 127.0.0.(i+1), and the seeded
consensus and microdescriptors every member starts from list exactly these
relays at those addresses, signed by the test authorities the members are
told to trust. Nothing is fetched: each member reads the same documents from
its own data directory.

Tests extend it with options (for the relays, for one relay, for a client)
rather than writing another network:

    net = TestNetwork(tmp, env, relays=3)
    net.start()
    client = net.add_client("SocksPort", str(port))
    ...
    net.stop()
"""

import os
import shutil

from zubproc import Daemon, READY, free_ports, seed

# Every relay exits to any port unless a test narrows it.
OPEN_POLICY = "accept 1-65535"
RELAY_READY = "Opened OR listener on "
IDENTITY = "Your Zub server's identity key fingerprint is '%s %s'"


class Relay:
    def __init__(self, index, data, address, or_port, nickname, fingerprint):
        self.index = index
        self.data = data
        self.address = address
        self.or_port = or_port
        self.nickname = nickname
        self.fingerprint = fingerprint
        self.daemon = None


class TestNetwork:
    def __init__(self, tmp, env, relays=3, policy=OPEN_POLICY, relay_options=(),
                 consensus_options=None):
        """`relay_options` go to every relay; per-relay options go to
        start(). `consensus_options` are extra `zub_test_seed consensus`
        options (flags, validity)."""
        self.tmp = tmp
        self.env = env
        self.relay_options = list(relay_options)
        self.clients = []
        self.docs = os.path.join(tmp, "network-documents")
        os.makedirs(self.docs)
        ports = free_ports(relays)
        seed("certs", self.docs)
        seed("consensus", self.docs, flavor="microdesc", relays=relays, policy=policy,
             or_ports=",".join(map(str, ports)), **(consensus_options or {}))
        seed("microdescs", self.docs, relays=relays, policy=policy)
        self.authority_lines = seed("dirauthority", self.docs)
        self.relays = []
        for i in range(relays):
            data = os.path.join(tmp, "relay%d" % i)
            nickname, fingerprint = seed("relay-keys", data, relay=i).split()
            self.seed_documents(data)
            self.relays.append(Relay(i, data, "127.0.0.%d" % (i + 1), ports[i], nickname,
                                     fingerprint))

    def seed_documents(self, data):
        os.makedirs(data, exist_ok=True)
        for name in os.listdir(self.docs):
            shutil.copy(os.path.join(self.docs, name), data)

    def zubrc(self, name, lines):
        path = os.path.join(self.tmp, name + ".zubrc")
        with open(path, "w") as f:
            f.write(self.authority_lines)
            f.write("TestingZubNetwork 1\nLog info stdout\n")
            for line in lines:
                f.write(line + "\n")
        return path

    def start(self, per_relay=None, timeout=60):
        """Starts every relay (extra options for relay i in per_relay[i]) and
        waits until each listens."""
        for r in self.relays:
            extra = (per_relay or {}).get(r.index, [])
            rc = self.zubrc(r.nickname, [
                "Nickname " + r.nickname,
                "Address " + r.address,
                "ORPort %s:%d" % (r.address, r.or_port),
                "AssumeReachable 1",
                "PublishServerDescriptor 0",
                "ExitRelay 1",
                "ExitPolicy accept *:*",
                "ContactInfo network test <test@example.org>",
            ])
            r.daemon = Daemon(r.data, "-f", rc, *self.relay_options, *extra, env=self.env,
                              cwd=self.tmp)
        for r in self.relays:
            for line in (IDENTITY % (r.nickname, r.fingerprint),
                         RELAY_READY + "%s:%d" % (r.address, r.or_port)):
                if not r.daemon.wait_for(line, timeout):
                    raise AssertionError("relay %s did not start:\n%s" % (r.nickname,
                                                                          r.daemon.output))

    def add_client(self, *options, socks_port="0", timeout=60):
        """A client of the network, started and past its start-up."""
        data = os.path.join(self.tmp, "client%d" % len(self.clients))
        self.seed_documents(data)
        rc = self.zubrc("client%d" % len(self.clients), [])
        d = Daemon(data, "-f", rc, *options, env=self.env, cwd=self.tmp, socks_port=socks_port)
        self.clients.append(d)
        if not d.wait_for(READY, timeout):
            raise AssertionError("client did not start:\n" + d.output)
        return d

    def daemons(self):
        return [r.daemon for r in self.relays if r.daemon] + self.clients

    def stop(self):
        for d in self.daemons():
            d.stop()
