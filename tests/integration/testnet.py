"""A private network on loopback for the process tests: real relays and
clients started from one set of seeded documents.

Relay i is the document generator's test relay i: it gets that relay's keys
(`zub_test_seed relay-keys`) and listens on 127.0.0.(i+1), and the seeded
consensus and microdescriptors every member starts from list exactly these
relays at those addresses, signed by the test authorities the members are
told to trust. Nothing is fetched: each member reads the same documents from
its own data directory.

With `authorities`, the network also runs that many real directory
authorities (the generator's test authorities, `zub_test_seed
authority-keys`), which the documents and every member's DirAuthority lines
name, and its relays publish their descriptors to them.

With `voting` as well, nothing is seeded: each authority's keys come from
`zub-gencert` and its relay identity from `zub --list-fingerprint`, the
authorities vote on short testing intervals (a 20-second round) and the
members start from empty data directories and the DirAuthority lines alone.

Tests extend it with options (for the relays, for one relay, for a client)
rather than writing another network:

    net = TestNetwork(tmp, env, relays=3)
    net.start()
    client = net.add_client("SocksPort", str(port))
    ...
    net.stop()

Run as a command (main), it runs a network until SIGINT or SIGTERM: for a
person at a terminal with --voting (`make run`), for the benchmarks
without it.
"""

import collections
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import zubproc
from zubproc import Daemon, READY, free_port, free_ports, seed

GENCERT = os.environ.get("ZUB_GENCERT", "zub-gencert")
# A voting round of 20 seconds: vote at its start, compute 4 seconds
# later, publish at its end; the first round follows the initial values.
VOTING_OPTIONS = ["V3AuthVotingInterval 20", "V3AuthVoteDelay 4", "V3AuthDistDelay 4",
                  "TestingV3AuthInitialVotingInterval 20", "TestingV3AuthInitialVoteDelay 4",
                  "TestingV3AuthInitialDistDelay 4"]

# Every relay exits to any port unless a test narrows it.
OPEN_POLICY = "accept 1-65535"
RELAY_READY = "Opened OR listener on "
CIRCUIT_OPENED = "Zub has successfully opened a circuit."
IDENTITY = "Your Zub server's identity key fingerprint is '%s %s'"
IDENTITY_ANY = "Your Zub server's identity key fingerprint is '"
IDENTITY_RE = r"Your Zub server's identity key fingerprint is '%s ([0-9A-F]{40})'"
DIR_READY = "Opened Directory listener on "
# Where the documents every member starts from are made.
DOCUMENTS = "network-documents"


class Relay:
    def __init__(self, index, data, address, or_port, nickname, fingerprint):
        self.index = index
        self.data = data
        self.address = address
        self.or_port = or_port
        self.nickname = nickname
        self.fingerprint = fingerprint
        self.daemon = None


class Authority:
    """A real directory authority of the network: test authority `index`
    at `address`, its relay identity `fingerprint` and its v3 identity
    `v3ident`."""

    def __init__(self, index, data, address, or_port, dir_port, nickname, fingerprint,
                 v3ident):
        self.index = index
        self.data = data
        self.address = address
        self.or_port = or_port
        self.dir_port = dir_port
        self.nickname = nickname
        self.fingerprint = fingerprint
        self.v3ident = v3ident
        self.daemon = None


def authority_lines_at(lines, address, port):
    """The DirAuthority lines with every authority's address and DirPort
    replaced by `address`:`port`: the same seeded identities, answered by a
    directory responder of the test."""
    out = []
    for line in lines.splitlines():
        words = line.split()
        for i, w in enumerate(words):
            if i > 1 and ":" in w and "=" not in w:
                words[i] = "%s:%d" % (address, port)
                break
        out.append(" ".join(words) + "\n")
    return "".join(out)


class TestNetwork:
    def __init__(self, tmp, env, relays=3, policy=OPEN_POLICY, relay_options=(),
                 consensus_options=None, exit_policy="accept *:*", resolv_conf=None,
                 logs=("info stdout",), new_relays=0, dir_authority=None, authorities=0,
                 voting=False, authority_options=(), first_relay_host=1, hsdirs=False):
        """`policy` is the exit summary the documents give every relay and
        `exit_policy` the relays' own ExitPolicy; `resolv_conf` is the
        resolver configuration the exits read. `relay_options` go to every
        relay; per-relay options go to start(). `consensus_options` are extra
        `zub_test_seed consensus` options (flags, validity). `logs` are every
        member's Log lines (NAME stands for the member's name).
        `new_relays` more relays follow the listed ones (relay i still on
        127.0.0.(i+1)) that the documents do not list: they make their own
        keys and must test and publish themselves. `dir_authority`, an
        (address, port) pair, points every member's DirAuthority lines at a
        directory responder there, under the seeded identities.
        `authorities` real authorities (authority i on 127.0.1.(i+1)) sign
        the documents and are the ones every member trusts; the relays then
        publish to them. Start them with start() or start_authorities().
        With `voting` they make the network's documents themselves (nothing
        is seeded); `authority_options` go to every authority, and relay i
        may be on 127.0.0.(i+`first_relay_host`) instead. With `hsdirs` the
        authorities vote every relay an onion-service directory."""
        self.tmp = tmp
        # Every member runs as on a TLS library without the DHE suites.
        self.env = zubproc.without_dhe(env)
        self.relay_options = list(relay_options)
        self.exit_policy = exit_policy
        self.resolv_conf = resolv_conf
        self.logs = list(logs)
        self.voting = voting
        self.authority_options = list(authority_options)
        self.clients = []
        self.service_options = {}
        self.docs = os.path.join(tmp, DOCUMENTS)
        os.makedirs(self.docs)
        ports = free_ports(relays + new_relays + 2 * authorities)
        # The documents name exactly the network's authorities when it runs
        # its own. Certificates naming an address of their own would take
        # the place of the responder's, or the authorities', in the members'
        # authority list.
        counted = {"authorities": authorities} if authorities else {}
        if not voting:
            seed("certs", self.docs, **counted,
                 **({"dir_address": 0} if dir_authority or authorities else {}))
            seed("consensus", self.docs, flavor="microdesc", relays=relays, policy=policy,
                 or_ports=",".join(map(str, ports[:relays])), **counted,
                 **(consensus_options or {}))
            seed("microdescs", self.docs, relays=relays, policy=policy)
        self.authorities = []
        auth_ports = ports[relays + new_relays:]
        if voting:
            self.make_voting_authorities(authorities, auth_ports)
        for i in range(authorities if not voting else 0):
            data = os.path.join(tmp, "auth%d" % i)
            nickname, fingerprint, v3ident = seed("authority-keys", data, authority=i).split()
            self.seed_documents(data)
            self.authorities.append(Authority(i, data, "127.0.1.%d" % (i + 1), auth_ports[2 * i],
                                              auth_ports[2 * i + 1], nickname, fingerprint,
                                              v3ident))
        if voting:
            self.authority_lines = "".join(
                "DirAuthority %s orport=%d v3ident=%s %s:%d %s\n" %
                (a.nickname, a.or_port, a.v3ident, a.address, a.dir_port, a.fingerprint)
                for a in self.authorities)
        elif authorities:
            a = self.authorities
            self.authority_lines = seed(
                "dirauthority", self.docs, authorities=authorities,
                addresses=",".join(x.address for x in a),
                dir_ports=",".join(str(x.dir_port) for x in a),
                or_ports=",".join(str(x.or_port) for x in a),
                fingerprints=",".join(x.fingerprint for x in a))
        else:
            self.authority_lines = seed("dirauthority", self.docs)
        if dir_authority:
            self.authority_lines = authority_lines_at(self.authority_lines, *dir_authority)
        self.relays = []
        for i in range(relays + new_relays):
            data = os.path.join(tmp, "relay%d" % i)
            if i < relays and not voting:
                nickname, fingerprint = seed("relay-keys", data, relay=i).split()
            else:
                nickname, fingerprint = "newrelay%d" % i, None
            self.seed_documents(data)
            host = i + (first_relay_host if voting else 1)
            self.relays.append(Relay(i, data, "127.0.0.%d" % host, ports[i], nickname,
                                     fingerprint))
        if hsdirs:
            self.authority_options.append(
                "TestingDirAuthVoteHSDir " + ",".join(r.nickname for r in self.relays))

    def make_voting_authorities(self, n, ports):
        """Authorities with keys of their own: v3 keys from zub-gencert,
        relay identities from `zub --list-fingerprint`."""
        for i in range(n):
            data = os.path.join(self.tmp, "auth%d" % i)
            keys = os.path.join(data, "keys")
            os.makedirs(keys, mode=0o700)
            os.chmod(data, 0o700)
            nickname = "auth%d" % i
            done = subprocess.run([GENCERT, "-d", keys, "-m", "1"], capture_output=True,
                                  text=True, timeout=120)
            if done.returncode:
                raise AssertionError("zub-gencert failed: " + done.stderr)
            v3ident = done.stdout.strip()
            address = "127.0.1.%d" % (i + 1)
            listed = subprocess.run(
                [zubproc.ZUB, "DataDirectory", data, "Nickname", nickname, "ORPort",
                 "%s:%d" % (address, ports[2 * i]), "SocksPort", "0", "--list-fingerprint"],
                capture_output=True, text=True, timeout=120, env=self.env, cwd=self.tmp)
            if listed.returncode:
                raise AssertionError("zub --list-fingerprint failed: " + listed.stdout +
                                     listed.stderr)
            fingerprint = "".join(listed.stdout.strip().splitlines()[-1].split()[1:])
            self.authorities.append(Authority(i, data, address, ports[2 * i], ports[2 * i + 1],
                                              nickname, fingerprint, v3ident))

    def document(self, name):
        """The bytes of a seeded document ("cached-certs", ...)."""
        with open(os.path.join(self.docs, name), "rb") as f:
            return f.read()

    def seed_documents(self, data):
        os.makedirs(data, exist_ok=True)
        for name in os.listdir(self.docs):
            shutil.copy(os.path.join(self.docs, name), data)

    def zubrc(self, name, lines):
        path = os.path.join(self.tmp, name + ".zubrc")
        with open(path, "w") as f:
            f.write(self.authority_lines)
            f.write("TestingZubNetwork 1\n")
            if self.voting:
                f.write("UseDefaultFallbackDirs 0\n")
            # A testing network records every cell that leaves a queue for a
            # controller's cell statistics; no controller reads them here, so
            # each busy circuit's list would only grow.
            f.write("TestingEnableCellStatsEvent 0\n")
            for log in self.logs:
                f.write("Log %s\n" % log.replace("NAME", name))
            for line in lines:
                f.write(line + "\n")
        return path

    def start(self, per_relay=None, timeout=60):
        """Starts the authorities, then every relay (extra options for relay i
        in per_relay[i]), and waits until each listens. Members run in process
        groups of their own, so a terminal's Ctrl-C reaches only whoever runs
        the network."""
        self.start_authorities(timeout=timeout)
        for r in self.relays:
            self.launch_relay(r, (per_relay or {}).get(r.index, []))
        for r in self.relays:
            self.wait_for_relay(r, timeout)

    def start_authorities(self, per_authority=None, timeout=60):
        """Starts every authority not running yet (extra options for
        authority i in per_authority[i]) and waits until each listens."""
        started = [a for a in self.authorities if not a.daemon or a.daemon.wait(0) is not None]
        for a in started:
            self.launch_authority(a, (per_authority or {}).get(a.index, []))
        for a in started:
            self.wait_for_authority(a, timeout)

    def launch_authority(self, a, extra=()):
        """Starts authority `a` (again, once its last run has ended) with
        `extra` options after the common ones; its Daemon."""
        lines = [
            "Nickname " + a.nickname,
            "Address " + a.address,
            "ORPort %s:%d" % (a.address, a.or_port),
            "DirPort %s:%d" % (a.address, a.dir_port),
            "AuthoritativeDirectory 1",
            "V3AuthoritativeDirectory 1",
            # Every member of the network lives on loopback.
            "DirAllowPrivateAddresses 1",
            "AssumeReachable 1",
            "ContactInfo network test <test@example.org>",
        ]
        if self.voting:
            lines += VOTING_OPTIONS + ["OutboundBindAddress " + a.address]
        lines += self.authority_options
        rc = self.zubrc(a.nickname, lines)
        a.daemon = Daemon(a.data, "-f", rc, *extra, env=self.env, cwd=self.tmp,
                          preexec_fn=os.setpgrp)
        return a.daemon

    def wait_for_authority(self, a, timeout=60):
        """Waits until authority `a` has its identity and listens on both
        ports."""
        for line in (IDENTITY % (a.nickname, a.fingerprint),
                     RELAY_READY + "%s:%d" % (a.address, a.or_port),
                     DIR_READY + "%s:%d" % (a.address, a.dir_port)):
            if not a.daemon.wait_for(line, timeout):
                raise AssertionError("authority %s did not start:\n%s" % (a.nickname,
                                                                          a.daemon.output))

    def launch_relay(self, r, extra=()):
        """Starts relay `r` (again, once its last run has ended) with `extra`
        options after the common ones; its Daemon."""
        lines = [
            "Nickname " + r.nickname,
            "Address " + r.address,
            "ORPort %s:%d" % (r.address, r.or_port),
            "AssumeReachable 1",
            "PublishServerDescriptor %d" % (1 if self.authorities else 0),
            "ExitRelay 1",
            "ExitPolicy " + self.exit_policy,
            "ContactInfo network test <test@example.org>",
        ]
        if self.resolv_conf:
            lines.append("ServerDNSResolvConfFile " + self.resolv_conf)
        rc = self.zubrc(r.nickname, lines)
        r.daemon = Daemon(r.data, "-f", rc, *self.relay_options, *extra, env=self.env,
                          cwd=self.tmp, preexec_fn=os.setpgrp)
        return r.daemon

    def wait_for_relay(self, r, timeout=60):
        """Waits until relay `r` has its identity (a new relay makes its own)
        and listens."""
        identity = IDENTITY_ANY if r.fingerprint is None else IDENTITY % (r.nickname,
                                                                         r.fingerprint)
        for line in (identity, RELAY_READY + "%s:%d" % (r.address, r.or_port)):
            if not r.daemon.wait_for(line, timeout):
                raise AssertionError("relay %s did not start:\n%s" % (r.nickname,
                                                                      r.daemon.output))
        if r.fingerprint is None:
            match = re.search(IDENTITY_RE % re.escape(r.nickname), r.daemon.output)
            r.fingerprint = match.group(1)

    def add_client(self, *options, socks_port="0", timeout=60, circuit=False, documents=True):
        """A client of the network, started and past its start-up; with
        `circuit`, also past its first complete circuit. Without `documents`
        it starts from an empty data directory and must fetch them."""
        index = self.prepare_client(documents)
        return self.restart_client(index, *options, socks_port=socks_port, timeout=timeout,
                                   circuit=circuit)

    def prepare_client(self, documents=True):
        """The data directory and configuration of one more client, not
        started yet; its index."""
        index = len(self.clients)
        data = os.path.join(self.tmp, "client%d" % index)
        if documents:
            self.seed_documents(data)
        else:
            os.makedirs(data, 0o700, exist_ok=True)
        self.zubrc("client%d" % index, [])
        self.clients.append(None)
        return index

    def restart_client(self, index, *options, socks_port="0", timeout=60, circuit=False):
        """Starts client `index` again on its data directory (once the last
        run has ended)."""
        d = self.launch_client(index, *options, socks_port=socks_port)
        if not d.wait_for(READY, timeout):
            raise AssertionError("client did not start:\n" + d.output)
        if circuit and not d.wait_for(CIRCUIT_OPENED, timeout):
            raise AssertionError("client opened no circuit:\n" + d.output)
        return d

    def launch_client(self, index, *options, socks_port="0"):
        """Starts client `index` on its data directory without waiting."""
        data = os.path.join(self.tmp, "client%d" % index)
        rc = os.path.join(self.tmp, "client%d.zubrc" % index)
        d = Daemon(data, "-f", rc, *options, env=self.env, cwd=self.tmp, socks_port=socks_port,
                   preexec_fn=os.setpgrp)
        self.clients[index] = d
        return d

    def add_service(self, target_port, *options, timeout=60, circuit=False):
        """A member hosting one onion service: HiddenServiceDir "hs" in its
        data directory, which the daemon makes itself, and HiddenServicePort
        80 to `target_port` of 127.0.0.1. The daemon, with its service
        directory as `hs_dir` and its member index as `index`
        (restart_service starts it again)."""
        index = self.prepare_client()
        hs_dir = os.path.join(self.tmp, "client%d" % index, "hs")
        self.service_options[index] = ("HiddenServiceDir", hs_dir, "HiddenServicePort",
                                       "80 127.0.0.1:%d" % target_port) + options
        return self.restart_service(index, timeout=timeout, circuit=circuit)

    def restart_service(self, index, timeout=60, circuit=False):
        """Starts service member `index` again with its options (once the
        last run has ended)."""
        d = self.restart_client(index, *self.service_options[index], timeout=timeout,
                                circuit=circuit)
        d.hs_dir = self.service_options[index][1]
        d.index = index
        return d

    def daemons(self):
        return ([a.daemon for a in self.authorities if a.daemon] +
                [r.daemon for r in self.relays if r.daemon] + self.clients)

    def stop(self):
        for d in self.daemons():
            d.stop()

    def shut_down(self, timeout=30):
        """SIGTERM to every member; the exit statuses, in daemons() order."""
        for d in self.daemons():
            d.signal(signal.SIGTERM)
        return [d.wait(timeout) for d in self.daemons()]

    def assert_shut_down_cleanly(self, timeout=30):
        """shut_down(), raising unless every member exited 0 and logged no
        bug (for a class's tear-down, with no test case at hand)."""
        for d, status in zip(self.daemons(), self.shut_down(timeout)):
            if status != 0 or "Bug:" in d.output:
                raise AssertionError("a member ended badly (%s):\n%s" % (status, d.output))

    def check_clean_shut_down(self, test, timeout=30):
        """shut_down(), then every member exited 0 and logged no bug."""
        statuses = self.shut_down(timeout)
        test.assertEqual(statuses, [0] * len(statuses))
        for d in self.daemons():
            test.assertNotIn("Bug:", d.output)


class NetworkCase(zubproc.DaemonCase):
    """A test case with a three-relay network `net`, stopped afterwards."""
    prefix = "zub-network-"

    def setUp(self):
        super().setUp()
        self.net = TestNetwork(self.tmp, self.env, relays=3)

    def tearDown(self):
        self.net.stop()
        super().tearDown()


# The fake transport runs without the members' TLS-library preload, which
# the Python interpreter cannot start under.
FAKE_TRANSPORT = "%s -u LD_PRELOAD %s %s" % (
    shutil.which("env") or "/usr/bin/env", sys.executable,
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_transport.py"))


def bridge_options(relay, transport_port, record_dir):
    """Options that make member `relay` a bridge reached through the fake
    transport "trebuchet", listening on its address at `transport_port` and
    handing clients over through the extended OR port."""
    return ["BridgeRelay", "1", "PublishServerDescriptor", "0", "ExtORPort", "auto",
            "ServerTransportPlugin", "trebuchet exec %s %s relay-server %s:%d" % (
                FAKE_TRANSPORT, record_dir, relay.address, transport_port)]


def bridge_client_options(relay, transport_port, socks_port, record_dir):
    """Options for a client that uses the bridge of bridge_options() through
    its own fake transport serving SOCKS on `socks_port`."""
    return ["UseBridges", "1",
            "Bridge", "trebuchet %s:%d %s" % (relay.address, transport_port, relay.fingerprint),
            "ClientTransportPlugin", "trebuchet exec %s %s relay-client %d" % (
                FAKE_TRANSPORT, record_dir, socks_port)]


# Per-relay options of a voted exit network's relays other than its exit.
def voted_non_exits(relays=3):
    return {i: ["ExitRelay", "0"] for i in range(1, relays)}


def exit_network(tmp, env, answers, ports=None, relays=3, relay_options=(), voting=False,
                 **network):
    """A network whose exits reach `ports` of 127.0.0.1 (every port when
    None) and resolve names against a DNS responder of the caller's process
    answering from `answers`; (network, responder). The responder is the
    caller's to close. With `voting`, three voting authorities make its
    documents, voting relay 0 the exit and the others guards (start those
    with voted_non_exits())."""
    from netservices import DnsResponder
    dns = DnsResponder(answers)
    if ports is None:
        policy, exit_policy = "accept 1-65535", "accept 127.0.0.1:*, reject *:*"
    else:
        policy = "accept " + ",".join(map(str, ports))
        exit_policy = ", ".join("accept 127.0.0.1:%d" % p for p in ports) + ", reject *:*"
    if voting:
        # A voted microdescriptor's policy summary keeps ports, not addresses.
        exit_policy = exit_policy.replace("127.0.0.1:", "*:")
        network.update(authorities=3, voting=True, authority_options=[
            "TestingDirAuthVoteExit newrelay0",
            "TestingDirAuthVoteGuard " + ",".join("newrelay%d" % i for i in range(1, relays))])
    net = TestNetwork(tmp, env, relays=relays, policy=policy, exit_policy=exit_policy,
                      resolv_conf=dns.resolv_conf(os.path.join(tmp, "resolv.conf")),
                      relay_options=["ExitPolicyRejectPrivate", "0", "ServerDNSDetectHijacking",
                                     "0", *relay_options], **network)
    return net, dns


# Enough relays that several earn Stable and Fast, which introduction
# points and onion-service directories need.
ONION_RELAYS = 6


def onion_network(tmp, env, relays=ONION_RELAYS, authority_options=(), **network):
    """A voting network for onion services: three authorities, `relays`
    relays that are all onion-service directories, the first two voted
    guards. Members hosting a service come from add_service, their address
    from onion_hostname."""
    return TestNetwork(tmp, env, relays=relays, authorities=3, voting=True, hsdirs=True,
                       authority_options=["TestingDirAuthVoteGuard newrelay0,newrelay1",
                                          *authority_options], **network)


class OnionNetworkCase(zubproc.DaemonCase):
    """A test on the voted onion-service network `net` (started in setUp
    when `start_network`), beside a web server `web` of this process that
    serves `bodies` (none when empty)."""
    bodies = {}
    start_network = False
    # A client's SOCKS requests and start-up may take this long on a
    # loaded machine.
    socks_timeout = 120
    network_within = 300

    def setUp(self):
        super().setUp()
        from netservices import HttpServer
        self.web = HttpServer(self.bodies) if self.bodies else None
        self.net = onion_network(self.tmp, self.env)
        if self.start_network:
            self.net.start()

    def tearDown(self):
        self.net.stop()
        if self.web:
            self.web.close()
        super().tearDown()

    def start_client(self, *extra):
        """A client past its first circuit, its SOCKS port in `socks`."""
        port = free_port()
        d = self.net.add_client("SocksTimeout", str(self.socks_timeout), *extra,
                                socks_port="127.0.0.1:%d" % port, timeout=self.network_within,
                                circuit=True)
        d.socks = port
        return d


def onion_hostname(service):
    """The address in a service member's "hostname" file, without ".onion"."""
    with open(os.path.join(service.hs_dir, "hostname")) as f:
        return f.read().strip()[:-len(".onion")]


PAGE = b"<html><body>Fetched through the loopback test network.</body></html>\n"
NAME = "www.zub.test"
# A voted network is ready once the authorities have voted a consensus with
# the relays in it and the client has fetched it and built a circuit: a few
# 20-second rounds.
READY_WITHIN = 300
LISTEN_WITHIN = 60
# Members get this long to exit after SIGTERM before they are killed.
STOP_WITHIN = 20
LOG_TAIL = 15
# Held by a running helper in its directory; it (or, from before it was
# kept, the documents' directory) marks a directory an earlier run left.
LOCK = "testnet.lock"
BOOTSTRAPPED = "Bootstrapped "
DESCRIPTOR_UPLOADED = "Uploading hidden service descriptor: finished with status 200"
V2_DESCRIPTOR_UPLOADED = "Uploaded rendezvous descriptor (status 200"
PUBLISHED = "Published "


class Stop(Exception):
    """The person running the network asked it to end."""


class Failure(Exception):
    """The run cannot go on: what failed, and the member that did, if one."""

    def __init__(self, message, members=()):
        super().__init__(message)
        self.members = list(members)


def status_text(status):
    if status < 0:
        try:
            return "was killed by " + signal.Signals(-status).name
        except ValueError:
            return "was killed by signal %d" % -status
    return "exited with status %d" % status


def log_tail(path, n=LOG_TAIL):
    try:
        with open(path, errors="replace") as f:
            return list(collections.deque(f, n))
    except OSError:
        return []


def claim_directory(top):
    """Takes `top` for a run: refused while a live run (or a member an
    earlier helper left behind) holds it, emptied when an earlier run left
    it, refused when it holds anything else. The lock file returned is held
    until the process ends."""
    os.makedirs(top, exist_ok=True)
    entries = os.listdir(top)
    if entries and LOCK not in entries and DOCUMENTS not in entries:
        raise Failure("%s is not empty and is not an earlier run's directory" % top)
    lock = open(os.path.join(top, LOCK), "a+")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        lock.seek(0)
        holder = lock.read().strip() or "?"
        lock.close()
        raise Failure("a network is already running in %s (testnet.py pid %s); stop it first"
                      % (top, holder))
    for name in entries:
        held = os.path.join(top, name, "lock")
        if os.path.isfile(held) and zubproc.lock_is_held(held):
            lock.close()
            raise Failure("a daemon of an earlier run still holds %s" % os.path.join(top, name))
    for name in entries:
        path = os.path.join(top, name)
        if name == LOCK:
            continue
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    lock.seek(0)
    lock.truncate()
    lock.write("%d\n" % os.getpid())
    lock.flush()
    return lock


class Member:
    """A daemon of a run: role, name, address, ports, its log file and what
    its output has shown so far."""

    def __init__(self, role, name, address, ports, daemon, log):
        self.role = role
        self.name = name
        self.address = address
        self.ports = ports
        self.daemon = daemon
        self.log = log
        self.seen = set()
        self.progress = None
        # What it printed last, for a daemon that ends before its log opens.
        self.printed = collections.deque(maxlen=LOG_TAIL)

    def status(self):
        return self.daemon.proc.poll()


class Run:
    """Runs a network's members until SIGINT or SIGTERM: starts them,
    follows their output, ends the run when one exits or the network is not
    ready in time, and stops every member within a bounded time. With
    `person`, it tells what happens as it happens."""

    def __init__(self, top, person):
        self.top = top
        self.person = person
        self.members = []
        self.cond = threading.Condition()
        self.print_lock = threading.Lock()
        self.stopping = False
        self.hurry = False

    def on_signal(self, *_):
        # The second signal during the stop kills whatever is left.
        if self.stopping:
            self.hurry = True
        self.stopping = True

    def say(self, text):
        with self.print_lock:
            print(text, flush=True)

    def tell(self, text):
        if self.person:
            self.say(text)

    def add(self, role, name, address, ports, launch, marks):
        """Starts a member with `launch()` and follows its output: a line
        containing a text of `marks` adds that mark to what it has shown."""
        if self.stopping:
            raise Stop()
        try:
            daemon = launch()
        except OSError as e:
            raise Failure("%s %s could not start: %s" % (role, name, e))
        m = Member(role, name, address, ports, daemon, os.path.join(self.top, name + ".log"))
        self.members.append(m)
        shown = " ".join("%s %d" % p for p in ports)
        self.tell("%-9s %-10s %-10s %s pid %d" % (role, name, address, shown, daemon.proc.pid))
        daemon.follow(lambda line: self.note(m, line, marks))
        return m

    def note(self, m, line, marks):
        with self.cond:
            m.printed.append(line)
            for text, mark in marks:
                if text in line and mark not in m.seen:
                    m.seen.add(mark)
                    if mark == "consensus":
                        self.tell("%s published its first consensus" % m.name)
            if BOOTSTRAPPED in line and m.role == "client":
                progress = line[line.index(BOOTSTRAPPED):].strip()
                if progress != m.progress:
                    m.progress = progress
                    self.tell("%s: %s" % (m.name, progress))
                if progress.startswith(BOOTSTRAPPED + "100%"):
                    m.seen.add("ready")
            self.cond.notify_all()

    def wait_until(self, ready, within, what, awaited=()):
        """Returns once `ready()` holds; raises Stop on a signal, Failure
        when a member has exited or `within` seconds (None: no bound) pass
        (naming `what` did not happen, and the `awaited` members)."""
        deadline = None if within is None else time.monotonic() + within
        with self.cond:
            while not ready():
                if self.stopping:
                    raise Stop()
                for m in self.members:
                    status = m.status()
                    if status is not None:
                        raise Failure("%s %s (pid %d) %s" % (m.role, m.name, m.daemon.proc.pid,
                                                             status_text(status)), [m])
                if deadline is not None and time.monotonic() >= deadline:
                    raise Failure("%s within %d s" % (what, within), awaited)
                self.cond.wait(0.5)

    def all_seen(self, members, *marks):
        return lambda: all(all(k in m.seen for k in marks) for m in members)

    def report(self, failure):
        self.say("Failed: %s" % failure)
        for m in failure.members:
            if m.progress:
                self.say("%s had reached %s" % (m.name, m.progress))
            tail = log_tail(m.log)
            if tail:
                self.say("Last lines of %s:" % m.log)
            else:
                with self.cond:
                    tail = list(m.printed)
                self.say("Last lines %s %s printed:" % (m.role, m.name))
            for line in tail:
                self.say("  " + line.rstrip("\n"))

    def stop(self):
        """SIGTERM to every member still running, a bounded wait, then
        SIGKILL to any left; True when every member exited 0."""
        alive = [m for m in self.members if m.status() is None]
        if alive:
            self.tell("Stopping %d daemons" % len(alive))
        for m in alive:
            m.daemon.signal(signal.SIGTERM)
        deadline = time.monotonic() + STOP_WITHIN
        while (any(m.status() is None for m in alive) and not self.hurry and
               time.monotonic() < deadline):
            time.sleep(0.1)
        killed = []
        for m in alive:
            if m.status() is None:
                killed.append(m)
                self.say("%s %s (pid %d) %s; killing it" % (
                    m.role, m.name, m.daemon.proc.pid,
                    "is still running" if self.hurry else
                    "did not stop within %d s" % STOP_WITHIN))
                m.daemon.proc.kill()
        clean = True
        for m in self.members:
            status = m.daemon.wait(30)
            if status is None:
                m.daemon.stop()
                status = m.status()
            if status != 0:
                clean = False
                if m in alive and m not in killed:
                    self.tell("%s %s %s" % (m.role, m.name, status_text(status)))
        return clean


def start_network(run, net, client_options, socks, voting):
    """Starts the authorities, then the relays, then the client, each
    group once the one before listens; the client's Member."""
    for a in net.authorities:
        run.add("authority", a.nickname, a.address,
                [("ORPort", a.or_port), ("DirPort", a.dir_port)],
                lambda a=a: net.launch_authority(a),
                [(RELAY_READY + "%s:%d" % (a.address, a.or_port), "or"),
                 (DIR_READY + "%s:%d" % (a.address, a.dir_port), "dir"),
                 (PUBLISHED, "consensus")])
    run.wait_until(run.all_seen(run.members, "or", "dir"), LISTEN_WITHIN,
                   "the authorities were not listening", run.members)
    relays = []
    for r in net.relays:
        # Seeded relays are all exits; in a voted network the first alone
        # is one, and says in its descriptor that it reaches 127.0.0.1.
        if not voting:
            role, extra = "relay", []
        elif r.index == 0:
            role, extra = "exit", ["ExitPolicyRejectPrivate", "0"]
        else:
            role, extra = "relay", ["ExitRelay", "0"]
        relays.append(run.add(role, r.nickname, r.address, [("ORPort", r.or_port)],
                              lambda r=r, extra=extra: net.launch_relay(r, extra),
                              [(RELAY_READY + "%s:%d" % (r.address, r.or_port), "or")]))
    run.wait_until(run.all_seen(relays, "or"), LISTEN_WITHIN, "the relays were not listening",
                   relays)
    index = net.prepare_client(documents=not voting)
    return run.add("client", "client%d" % index, "127.0.0.1", [("SocksPort", socks)],
                   lambda: net.launch_client(index, *client_options,
                                             socks_port="127.0.0.1:%d" % socks),
                   [(CIRCUIT_OPENED, "ready")])


def check_page(run, socks, port, within):
    """Waits until the page comes through the client whole. A client with
    its first circuit may still see its streams refused: an exit whose
    consensus is older than the client's takes the relay before it for a
    client of its own."""
    from netservices import fetch_through_socks
    deadline = time.monotonic() + max(within, 0)
    run.tell("Fetching the page through the network")
    while fetch_through_socks(("127.0.0.1", socks), "127.0.0.1", port) != PAGE:
        left = deadline - time.monotonic()
        if left <= 0:
            raise Failure("the page did not come through the network within %d s" % READY_WITHIN,
                          [m for m in run.members if m.role in ("exit", "client")])
        resume = time.monotonic() + min(2, left)
        run.wait_until(lambda: time.monotonic() >= resume, None, "")


def start_onion_service(run, net, options, port, within, version=3):
    """Starts a member hosting an onion service (of the previous generation
    with `version` 2) in front of `port` of 127.0.0.1 and waits until it has
    uploaded its descriptor; its address."""
    index = net.prepare_client(documents=False)
    hs_dir = os.path.join(net.tmp, "client%d" % index, "hs")
    service_options = ["HiddenServiceDir", hs_dir, "HiddenServicePort", "80 127.0.0.1:%d" % port]
    if version == 2:
        service_options += ["HiddenServiceVersion", "2"]
    service = run.add("service", "client%d" % index, "127.0.0.1", [],
                      lambda: net.launch_client(index, *options, *service_options), [])
    done = V2_DESCRIPTOR_UPLOADED if version == 2 else DESCRIPTOR_UPLOADED

    # The upload is logged at info level, which only the member's log file
    # holds.
    def uploaded():
        try:
            with open(service.log) as f:
                return done in f.read()
        except OSError:
            return False
    run.wait_until(uploaded, max(within, 1), "the onion service did not upload its descriptor",
                   [service])
    with open(os.path.join(hs_dir, "hostname")) as f:
        return f.read().strip()


USAGE = ("usage: testnet.py [--voting] [--headless] [--fixed-path] [--onion PORT] DIR "
         "[OPTION VALUE]...")


def main(argv):
    """Runs a network for a person until SIGINT or SIGTERM, under DIR (an
    earlier run's directory is emptied first, a live run's refused): relays
    and a client, the exit reaching any port of 127.0.0.1, a resolver
    answering NAME and a web server with one page. Options after DIR (name
    value ...) go to every member.

    By default three relays run from seeded documents; once the client has
    a circuit, each member's process is named on a line of its own before
    the SOCKS port. With --voting, three authorities vote the network's
    documents for four relays (the first the only exit) and the client,
    and what happens is told as it happens: each daemon as it starts, each
    authority's first consensus, the client's progress, "Network ready"
    with a curl line once the page has come through the client, a failed
    member with the end of its log. --headless
    adds a line "ready socks=ADDRESS:PORT page=URL" once ready. With
    --fixed-path, every circuit of the client runs through relay 0, 1 and
    2 in that order (for measurements of each role). --onion PORT votes a
    network of six onion-service directories and adds a member hosting an
    onion service whose port 80 is PORT of 127.0.0.1, and another hosting
    a previous-generation one in front of the same port; once each has
    uploaded its descriptors, lines "onion ADDRESS.onion" and "onion-v2
    ADDRESS.onion" come before the ready line (implies --voting)."""
    flags = set()
    onion_port = None
    args = argv[1:]
    while args and args[0] in ("--fixed-path", "--voting", "--headless", "--onion"):
        flag = args.pop(0)
        if flag == "--onion":
            if not args or not args[0].isdigit():
                print(USAGE, file=sys.stderr)
                return 2
            onion_port = int(args.pop(0))
            flag = "--voting"
        flags.add(flag)
    if not args or args[0].startswith("--") or len(args) % 2 != 1:
        print(USAGE, file=sys.stderr)
        return 2
    voting = "--voting" in flags
    top = os.path.abspath(args[0])
    extra = args[1:]
    build = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")
    zubproc.ZUB = os.environ.get("ZUB_BINARY", os.path.join(build, "src", "app", "main", "zub"))
    zubproc.SEED = os.environ.get("ZUB_SEED",
                                  os.path.join(build, "tests", "support", "zub_test_seed"))
    run = Run(top, person=voting)
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, run.on_signal)
    try:
        lock = claim_directory(top)
    except (Failure, OSError) as e:
        print("testnet.py: %s" % e, file=sys.stderr)
        return 2
    run.tell("Scratch directory %s (each daemon's log is NAME.log there)" % top)

    from netservices import DnsResponder, HttpServer
    web = HttpServer({"/": PAGE})
    dns = None
    env = {"HOME": top, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    # Each member also logs to a file of its own; what they print is read
    # as it comes and dropped, as an hour of traffic at info level is not
    # for memory.
    logs = ("notice stdout" if voting else "info stdout",
            "info file %s" % os.path.join(top, "NAME.log"))
    clean = False
    try:
        if voting:
            dns = DnsResponder({NAME: "127.0.0.1"})
            # The client alone is on 127.0.0.1, beside the page.
            relays = ONION_RELAYS if onion_port else 4
            net = TestNetwork(
                top, env, relays=relays, authorities=3, voting=True, exit_policy="accept *:*",
                resolv_conf=dns.resolv_conf(os.path.join(top, "resolv.conf")),
                relay_options=["ServerDNSDetectHijacking", "0", *extra], logs=logs,
                first_relay_host=2, hsdirs=onion_port is not None,
                authority_options=["TestingDirAuthVoteExit newrelay0",
                                   "TestingDirAuthVoteGuard " +
                                   ",".join("newrelay%d" % i for i in range(1, relays))] +
                ["%s %s" % (extra[i], extra[i + 1]) for i in range(0, len(extra), 2)])
        else:
            net, dns = exit_network(top, env, {NAME: "127.0.0.1"}, relay_options=extra,
                                    logs=logs, consensus_options={"fresh_until": 86400,
                                                                  "valid_until": 2 * 86400})
    except (AssertionError, RuntimeError, OSError, subprocess.SubprocessError) as e:
        web.close()
        if dns:
            dns.close()
        # Ctrl-C reaches the key tools the set-up runs as well.
        if run.stopping:
            run.tell("Stopped")
            return 0
        print("testnet.py: the network could not be set up: %s" % e, file=sys.stderr)
        return 1
    socks = free_port()
    failure = None
    try:
        path = []
        if "--fixed-path" in flags:
            path = ["EntryNodes", net.relays[0].fingerprint, "ExitNodes",
                    net.relays[-1].fingerprint]
        client = start_network(run, net, [*extra, *path], socks, voting)
        ready_by = time.monotonic() + READY_WITHIN
        run.wait_until(lambda: "ready" in client.seen, READY_WITHIN,
                       "the network was not ready", [client])
        if voting:
            check_page(run, socks, web.port, ready_by - time.monotonic())
            if onion_port:
                run.say("onion %s" % start_onion_service(run, net, extra, onion_port,
                                                         ready_by - time.monotonic()))
                run.say("onion-v2 %s" % start_onion_service(
                    run, net, extra, onion_port, ready_by - time.monotonic(), version=2))
            run.say("Network ready")
            run.say("  SOCKS 127.0.0.1:%d" % socks)
            run.say("  try: curl --socks5-hostname 127.0.0.1:%d http://127.0.0.1:%d/"
                    % (socks, web.port))
            run.say("  Ctrl-C stops it")
        else:
            for r in net.relays:
                print("relay %d %s pid %d" % (r.index, r.nickname, r.daemon.proc.pid),
                      flush=True)
            print("client pid %d" % client.daemon.proc.pid, flush=True)
            print("socks 127.0.0.1:%d" % socks, flush=True)
            print("try: curl --socks5-hostname 127.0.0.1:%d http://%s:%d/" % (socks, NAME,
                                                                             web.port),
                  flush=True)
        if "--headless" in flags:
            run.say("ready socks=127.0.0.1:%d page=http://127.0.0.1:%d/" % (socks, web.port))
        run.wait_until(lambda: False, None, "")
    except Stop:
        pass
    except Failure as e:
        failure = e
        run.report(e)
    finally:
        clean = run.stop()
        web.close()
        dns.close()
        run.tell("Stopped")
    lock.close()
    return 0 if clean and failure is None else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
