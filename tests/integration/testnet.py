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
"""

import os
import re
import shutil
import signal
import sys
import threading

import subprocess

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
                 voting=False, authority_options=()):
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
        is seeded); `authority_options` go to every authority."""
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
        self.docs = os.path.join(tmp, "network-documents")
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
            self.relays.append(Relay(i, data, "127.0.0.%d" % (i + 1), ports[i], nickname,
                                     fingerprint))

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
        `extra` options after the common ones."""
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
        options after the common ones."""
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
        index = len(self.clients)
        data = os.path.join(self.tmp, "client%d" % index)
        if documents:
            self.seed_documents(data)
        else:
            os.makedirs(data, 0o700, exist_ok=True)
        self.zubrc("client%d" % index, [])
        self.clients.append(None)
        return self.restart_client(index, *options, socks_port=socks_port, timeout=timeout,
                                   circuit=circuit)

    def restart_client(self, index, *options, socks_port="0", timeout=60, circuit=False):
        """Starts client `index` again on its data directory (once the last
        run has ended)."""
        data = os.path.join(self.tmp, "client%d" % index)
        rc = os.path.join(self.tmp, "client%d.zubrc" % index)
        d = Daemon(data, "-f", rc, *options, env=self.env, cwd=self.tmp, socks_port=socks_port,
                   preexec_fn=os.setpgrp)
        self.clients[index] = d
        if not d.wait_for(READY, timeout):
            raise AssertionError("client did not start:\n" + d.output)
        if circuit and not d.wait_for(CIRCUIT_OPENED, timeout):
            raise AssertionError("client opened no circuit:\n" + d.output)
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


class NetworkCase(zubproc.DaemonCase):
    """A test case with a three-relay network `net`, stopped afterwards."""
    prefix = "zub-network-"

    def setUp(self):
        super().setUp()
        self.net = TestNetwork(self.tmp, self.env, relays=3)

    def tearDown(self):
        self.net.stop()
        super().tearDown()


def exit_network(tmp, env, answers, ports=None, relays=3, relay_options=(), **network):
    """A network whose exits reach `ports` of 127.0.0.1 (every port when
    None) and resolve names against a DNS responder of the caller's process
    answering from `answers`; (network, responder). The responder is the
    caller's to close."""
    from netservices import DnsResponder
    dns = DnsResponder(answers)
    if ports is None:
        policy, exit_policy = "accept 1-65535", "accept 127.0.0.1:*, reject *:*"
    else:
        policy = "accept " + ",".join(map(str, ports))
        exit_policy = ", ".join("accept 127.0.0.1:%d" % p for p in ports) + ", reject *:*"
    net = TestNetwork(tmp, env, relays=relays, policy=policy, exit_policy=exit_policy,
                      resolv_conf=dns.resolv_conf(os.path.join(tmp, "resolv.conf")),
                      relay_options=["ExitPolicyRejectPrivate", "0", "ServerDNSDetectHijacking",
                                     "0", *relay_options], **network)
    return net, dns


PAGE = b"<html><body>Fetched through the loopback test network.</body></html>\n"
NAME = "www.zub.test"


def main(argv):
    """Runs the network for a person: three relays and a client under DIR,
    the exits reaching any port of 127.0.0.1, a resolver answering NAME and
    a web server with one page; stops every member on SIGINT or SIGTERM.
    Options after DIR (name value ...) go to every member. With
    --fixed-path first, every circuit of the client runs through relay 0,
    1 and 2 in that order (for measurements of each role). Each member's
    process is named on a line of its own before the SOCKS port."""
    fixed_path = len(argv) > 1 and argv[1] == "--fixed-path"
    if fixed_path:
        argv = argv[:1] + argv[2:]
    if len(argv) < 2 or len(argv) % 2:
        print("usage: testnet.py [--fixed-path] DIR [OPTION VALUE]...", file=sys.stderr)
        return 2
    extra = argv[2:]
    top = os.path.abspath(argv[1])
    build = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")
    zubproc.ZUB = os.environ.get("ZUB_BINARY", os.path.join(build, "src", "app", "main", "zub"))
    zubproc.SEED = os.environ.get("ZUB_SEED",
                                  os.path.join(build, "tests", "support", "zub_test_seed"))
    if os.path.exists(top) and os.listdir(top):
        print("testnet.py: %s is not empty" % top, file=sys.stderr)
        return 2
    os.makedirs(top, exist_ok=True)

    from netservices import HttpServer
    web = HttpServer({"/": PAGE})
    env = {"HOME": top, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    # Each member also logs to a file of its own; once up, what they print
    # is read and dropped, as an hour of traffic at info level is not for
    # memory.
    net, dns = exit_network(top, env, {NAME: "127.0.0.1"}, relay_options=extra,
                            consensus_options={"fresh_until": 86400, "valid_until": 2 * 86400},
                            logs=("info stdout",
                                  "info file %s" % os.path.join(top, "NAME.log")))
    stopping = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopping.set())
    port = free_port()
    statuses = [None]
    try:
        net.start()
        path = []
        if fixed_path:
            path = ["EntryNodes", net.relays[0].fingerprint, "ExitNodes",
                    net.relays[-1].fingerprint]
        client = net.add_client(*extra, *path, socks_port="127.0.0.1:%d" % port, circuit=True)
        for d in net.daemons():
            d.forget()
        for r in net.relays:
            print("relay %d %s pid %d" % (r.index, r.nickname, r.daemon.proc.pid), flush=True)
        print("client pid %d" % client.proc.pid, flush=True)
        print("socks 127.0.0.1:%d" % port, flush=True)
        print("try: curl --socks5-hostname 127.0.0.1:%d http://%s:%d/" % (port, NAME, web.port),
              flush=True)
        while not stopping.wait(1):
            pass
        statuses = net.shut_down()
    finally:
        net.stop()
        web.close()
        dns.close()
    return 0 if all(s == 0 for s in statuses) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
