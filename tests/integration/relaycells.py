"""Circuits from the test process to the test network's relays (testnet.py),
with relay cells both ways.

A `Link` is a TLS link to one relay, as a client opens it (VERSIONS, then
the relay's CERTS, AUTH_CHALLENGE and NETINFO, then ours); several
circuits share it. A `Circuit` starts with CREATE_FAST or an ntor CREATE2
to that relay and extends hop by hop with ntor EXTEND2; each hop has the
relay-cell crypto of its handshake. `Circuit.add_layer` puts one more hop
of the onion-service kind (SHA3-256 digests, AES-256) behind the last
relay, from key material the two ends share: the end-to-end layer of a
rendezvous, which the relays in between cannot read.

    link = Link(relay.or_port)
    circ = Circuit.create_fast(link)          # one hop
    circ = Circuit.ntor(link, relays[1])      # or ntor to the link's relay
    circ.extend(relays[0])                    # then to another
    circ.send(RELAY_COMMAND_DROP, b"...")     # to the last hop
    kind, hop, command, stream, body = circ.receive()

Python's standard library has no AES nor curve25519/Ed25519 arithmetic:
those come from the system's OpenSSL through ctypes. Every wait is
bounded; a link that stops answering raises EOFError or socket.timeout.
"""

import base64
import collections
import ctypes
import ctypes.util
import hashlib
import hmac
import os
import re
import socket
import ssl
import struct

TIMEOUT = 30

# Cell commands.
PADDING, CREATE, CREATED, RELAY, DESTROY = 0, 1, 2, 3, 4
CREATE_FAST, CREATED_FAST, VERSIONS, NETINFO, RELAY_EARLY = 5, 6, 7, 8, 9
CREATE2, CREATED2 = 10, 11
VPADDING, CERTS, AUTH_CHALLENGE = 128, 129, 130
CELL_PAYLOAD = 509
RELAY_BODY = 498
NTOR, NTOR_LEN = 2, 84

# Relay commands.
RELAY_COMMAND_DATA, RELAY_COMMAND_END = 2, 3
RELAY_COMMAND_EXTENDED2, RELAY_COMMAND_EXTEND2 = 15, 14
RELAY_COMMAND_DROP = 10
RELAY_COMMAND_ESTABLISH_INTRO = 32
RELAY_COMMAND_ESTABLISH_RENDEZVOUS = 33
RELAY_COMMAND_INTRODUCE1 = 34
RELAY_COMMAND_INTRODUCE2 = 35
RELAY_COMMAND_RENDEZVOUS1 = 36
RELAY_COMMAND_RENDEZVOUS2 = 37
RELAY_COMMAND_INTRO_ESTABLISHED = 38
RELAY_COMMAND_RENDEZVOUS_ESTABLISHED = 39
RELAY_COMMAND_INTRODUCE_ACK = 40


# ---- What the standard library lacks, from OpenSSL ----

def _libcrypto():
    lib = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
    vp, ip, cp, sz = ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t
    for name, res, args in [
        ("EVP_CIPHER_CTX_new", vp, []), ("EVP_CIPHER_CTX_free", None, [vp]),
        ("EVP_aes_128_ctr", vp, []), ("EVP_aes_256_ctr", vp, []),
        ("EVP_EncryptInit_ex", ip, [vp, vp, vp, cp, cp]),
        ("EVP_EncryptUpdate", ip, [vp, cp, ctypes.POINTER(ip), cp, ip]),
        ("EVP_PKEY_new_raw_private_key", vp, [ip, vp, cp, sz]),
        ("EVP_PKEY_new_raw_public_key", vp, [ip, vp, cp, sz]),
        ("EVP_PKEY_get_raw_public_key", ip, [vp, cp, ctypes.POINTER(sz)]),
        ("EVP_PKEY_free", None, [vp]),
        ("EVP_PKEY_CTX_new", vp, [vp, vp]), ("EVP_PKEY_CTX_free", None, [vp]),
        ("EVP_PKEY_derive_init", ip, [vp]), ("EVP_PKEY_derive_set_peer", ip, [vp, vp]),
        ("EVP_PKEY_derive", ip, [vp, cp, ctypes.POINTER(sz)]),
        ("EVP_MD_CTX_new", vp, []), ("EVP_MD_CTX_free", None, [vp]),
        ("EVP_DigestSignInit", ip, [vp, vp, vp, vp, vp]),
        ("EVP_DigestSign", ip, [vp, cp, ctypes.POINTER(sz), cp, sz]),
    ]:
        f = getattr(lib, name)
        f.restype, f.argtypes = res, args
    return lib


_lib = _libcrypto()
_X25519, _ED25519 = 1034, 1087


class AesCtr:
    """AES in counter mode (128 or 256 bits by the key), from a zero IV;
    the keystream runs on across calls."""

    def __init__(self, key):
        self.ctx = _lib.EVP_CIPHER_CTX_new()
        cipher = _lib.EVP_aes_128_ctr() if len(key) == 16 else _lib.EVP_aes_256_ctr()
        if not self.ctx or _lib.EVP_EncryptInit_ex(self.ctx, cipher, None, key, bytes(16)) != 1:
            raise RuntimeError("EVP_EncryptInit_ex failed")

    def __call__(self, data):
        out = ctypes.create_string_buffer(len(data) + 16)
        n = ctypes.c_int(0)
        if _lib.EVP_EncryptUpdate(self.ctx, out, ctypes.byref(n), data, len(data)) != 1:
            raise RuntimeError("EVP_EncryptUpdate failed")
        return out.raw[:n.value]

    def __del__(self):
        if getattr(self, "ctx", None):
            _lib.EVP_CIPHER_CTX_free(self.ctx)


def _raw_public(pkey):
    out = ctypes.create_string_buffer(32)
    n = ctypes.c_size_t(32)
    if _lib.EVP_PKEY_get_raw_public_key(pkey, out, ctypes.byref(n)) != 1:
        raise RuntimeError("EVP_PKEY_get_raw_public_key failed")
    return out.raw[:n.value]


def x25519_public(secret):
    pkey = _lib.EVP_PKEY_new_raw_private_key(_X25519, None, secret, 32)
    try:
        return _raw_public(pkey)
    finally:
        _lib.EVP_PKEY_free(pkey)


def x25519(secret, public):
    """The shared secret of a curve25519 secret key and a public key."""
    mine = _lib.EVP_PKEY_new_raw_private_key(_X25519, None, secret, 32)
    peer = _lib.EVP_PKEY_new_raw_public_key(_X25519, None, public, 32)
    ctx = _lib.EVP_PKEY_CTX_new(mine, None)
    try:
        out = ctypes.create_string_buffer(32)
        n = ctypes.c_size_t(32)
        if (_lib.EVP_PKEY_derive_init(ctx) != 1 or _lib.EVP_PKEY_derive_set_peer(ctx, peer) != 1
                or _lib.EVP_PKEY_derive(ctx, out, ctypes.byref(n)) != 1):
            raise RuntimeError("EVP_PKEY_derive failed")
        return out.raw[:n.value]
    finally:
        _lib.EVP_PKEY_CTX_free(ctx)
        _lib.EVP_PKEY_free(peer)
        _lib.EVP_PKEY_free(mine)


class Ed25519Key:
    """An Ed25519 key pair from a 32-byte seed (random when not given)."""

    def __init__(self, seed=None):
        self.seed = seed or os.urandom(32)
        self.pkey = _lib.EVP_PKEY_new_raw_private_key(_ED25519, None, self.seed, 32)
        self.public = _raw_public(self.pkey)

    def sign(self, msg):
        md = _lib.EVP_MD_CTX_new()
        try:
            sig = ctypes.create_string_buffer(64)
            n = ctypes.c_size_t(64)
            if (_lib.EVP_DigestSignInit(md, None, None, None, self.pkey) != 1
                    or _lib.EVP_DigestSign(md, sig, ctypes.byref(n), msg, len(msg)) != 1):
                raise RuntimeError("EVP_DigestSign failed")
            return sig.raw[:n.value]
        finally:
            _lib.EVP_MD_CTX_free(md)

    def expanded_secret(self):
        """The 64-byte expanded secret key: the clamped scalar, then the
        hash's second half."""
        h = bytearray(hashlib.sha512(self.seed).digest())
        h[0] &= 248
        h[31] &= 127
        h[31] |= 64
        return bytes(h)

    def __del__(self):
        if getattr(self, "pkey", None):
            _lib.EVP_PKEY_free(self.pkey)


# ---- Cells on a link ----

def var_cell(command, payload, wide=False, circ_id=0):
    return struct.pack(">IBH" if wide else ">HBH", circ_id, command, len(payload)) + payload


def fixed_cell(command, payload=b"", wide=False, circ_id=0):
    return struct.pack(">IB" if wide else ">HB", circ_id, command) + payload.ljust(CELL_PAYLOAD,
                                                                                  b"\0")


def versions(*listed):
    return var_cell(VERSIONS, b"".join(struct.pack(">H", v) for v in listed))


def netinfo(wide, to="127.0.0.1"):
    """A client's NETINFO: no time, the relay's address as seen from here,
    no addresses of its own."""
    return fixed_cell(NETINFO, struct.pack(">IBB", 0, 4, 4) + socket.inet_aton(to) + b"\0", wide)


def client_context(max_version=None, ciphers=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if max_version:
        context.maximum_version = max_version
    if ciphers:
        context.set_ciphers(ciphers)
    return context


CONTEXT = client_context()


class Link:
    """A TLS link to a relay (a plain TCP connection with tls=False), with
    the cells it sends cut out of the stream: 2-byte circuit IDs until a
    version of 4 or more is agreed. `Link(port)` is only connected;
    `Link.opened(port)` has done the client's side of the link handshake."""

    def __init__(self, port, tls=True, context=CONTEXT, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=TIMEOUT)
        if tls:
            self.sock = context.wrap_socket(self.sock)
        self.host = host
        self.wide = False
        self.pending = b""
        # Cells read for circuits other than the one waited for.
        self.queued = collections.defaultdict(collections.deque)
        self.next_id = 0x80000001

    @classmethod
    def opened(cls, port, host="127.0.0.1"):
        link = cls(port, host=host)
        link.send(versions(3, 4, 5))
        command, payload = link.cell()
        if command != VERSIONS:
            raise AssertionError("no VERSIONS answer: %d" % command)
        if max(v for (v,) in struct.iter_unpack(">H", payload)) < 4:
            raise AssertionError("the relay offers no link protocol of 4 or more")
        link.wide = True
        got = [link.cell()[0] for _ in range(3)]
        if got != [CERTS, AUTH_CHALLENGE, NETINFO]:
            raise AssertionError("unexpected link handshake: %r" % got)
        link.send(netinfo(True, host))
        return link

    def send(self, data):
        self.sock.sendall(data)

    def _take(self, n):
        while len(self.pending) < n:
            got = self.sock.recv(65536)
            if not got:
                raise EOFError("the relay closed the link")
            self.pending += got
        taken, self.pending = self.pending[:n], self.pending[n:]
        return taken

    def cell(self):
        """(command, payload) of the next cell."""
        _, command, payload = self.cell_with_id()
        return command, payload

    def cell_with_id(self):
        """(circuit ID, command, payload) of the next cell."""
        id_len = 4 if self.wide else 2
        head = self._take(id_len + 1)
        circ_id = int.from_bytes(head[:id_len], "big")
        command = head[-1]
        if command == VERSIONS or command >= 128:
            (length,) = struct.unpack(">H", self._take(2))
            payload = self._take(length)
        else:
            payload = self._take(CELL_PAYLOAD)
        return circ_id, command, payload

    def circuit_cell(self):
        """The next cell that is not padding (an open link may be padded
        while it idles)."""
        while True:
            command, payload = self.cell()
            if command not in (PADDING, VPADDING):
                return command, payload

    def cell_for(self, circ_id):
        """(command, payload) of the next cell of circuit `circ_id`; cells
        of other circuits wait for theirs."""
        if self.queued[circ_id]:
            return self.queued[circ_id].popleft()
        while True:
            got_id, command, payload = self.cell_with_id()
            if command in (PADDING, VPADDING):
                continue
            if got_id == circ_id:
                return command, payload
            self.queued[got_id].append((command, payload))

    def new_circ_id(self):
        circ_id, self.next_id = self.next_id, self.next_id + 1
        return circ_id

    def closed_by_relay(self):
        """True once the relay ends the link (whatever it sent before);
        False if it is still open after TIMEOUT."""
        try:
            while self.sock.recv(65536):
                pass
        except socket.timeout:
            return False
        except (ConnectionError, ssl.SSLError):
            pass
        return True

    def close(self):
        self.sock.close()


# ---- Relay-cell crypto of one hop ----

class Hop:
    """One hop's keys: running digests of the cells each way and the two
    ciphers. The classic hop (SHA-1, AES-128) comes from circuit
    handshakes; the onion-service kind (SHA3-256, AES-256) from 128 bytes
    of end-to-end key material, `reverse` at the service's end."""

    def __init__(self, df, db, kf, kb, digest):
        self.forward_digest = digest(df)
        self.backward_digest = digest(db)
        self.forward = AesCtr(kf)
        self.backward = AesCtr(kb)
        self.nonce = None

    @classmethod
    def classic(cls, material):
        """From 72 bytes: Df, Db (20 each), Kf, Kb (16 each)."""
        return cls(material[:20], material[20:40], material[40:56], material[56:72], hashlib.sha1)

    @classmethod
    def onion_service(cls, material, reverse=False):
        df, db, kf, kb = (material[i:i + 32] for i in range(0, 128, 32))
        if reverse:
            df, db, kf, kb = db, df, kb, kf
        return cls(df, db, kf, kb, hashlib.sha3_256)


def kdf_tor(secret, n):
    out, i = b"", 0
    while len(out) < n:
        out += hashlib.sha1(secret + bytes([i])).digest()
        i += 1
    return out[:n]


def hkdf_sha256_expand(prk, info, n):
    out, block, i = b"", b"", 1
    while len(out) < n:
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:n]


PROTOID = b"ntor-curve25519-sha256-1"


class NtorClient:
    """The client's half of an ntor handshake with relay `identity` (20
    bytes) and its onion key (32)."""

    def __init__(self, identity, onion_key):
        self.identity, self.onion_key = identity, onion_key
        self.x = os.urandom(32)
        self.X = x25519_public(self.x)

    def onionskin(self):
        return self.identity + self.onion_key + self.X

    def finish(self, reply):
        """The hop of the relay's reply (Y, AUTH), its nonce set."""
        Y, auth = reply[:32], reply[32:64]
        secret_input = (x25519(self.x, Y) + x25519(self.x, self.onion_key) + self.identity
                        + self.onion_key + self.X + Y + PROTOID)
        key_seed = hmac.new(PROTOID + b":key_extract", secret_input, hashlib.sha256).digest()
        verify = hmac.new(PROTOID + b":verify", secret_input, hashlib.sha256).digest()
        auth_input = (verify + self.identity + self.onion_key + Y + self.X + PROTOID + b"Server")
        if not hmac.compare_digest(
                hmac.new(PROTOID + b":mac", auth_input, hashlib.sha256).digest(), auth):
            raise AssertionError("the relay's ntor answer does not authenticate it")
        material = hkdf_sha256_expand(key_seed, PROTOID + b":key_expand", 92)
        hop = Hop.classic(material)
        hop.nonce = material[72:92]
        return hop


# ---- What the test network's documents say of a relay ----

class RelayKeys:
    """A relay's address, OR port, RSA identity digest, Ed25519 identity
    and ntor onion key, from the network's seeded documents."""

    def __init__(self, relay, docs):
        self.address, self.or_port = relay.address, relay.or_port
        self.identity = bytes.fromhex(relay.fingerprint)
        with open(os.path.join(docs, "cached-microdesc-consensus")) as f:
            consensus = f.read()
        with open(os.path.join(docs, "cached-microdescs")) as f:
            microdescs = f.read()
        # The consensus entry names the relay's microdescriptor by the
        # SHA-256 digest of its text (from "onion-key" to the next one).
        ident64 = base64.b64encode(self.identity).decode().rstrip("=")
        entry = consensus[consensus.index("r %s %s " % (relay.nickname, ident64)):]
        md_digest = re.search(r"^m (\S+)", entry, re.M).group(1)
        for text in re.split(r"^@last-listed[^\n]*\n", microdescs, flags=re.M):
            digest = base64.b64encode(hashlib.sha256(text.encode()).digest()).decode()
            if text and digest.rstrip("=") == md_digest:
                break
        else:
            raise AssertionError("no microdescriptor of %s" % relay.nickname)

        def b64(s):
            return base64.b64decode(s + "=" * (-len(s) % 4))
        self.onion_key = b64(re.search(r"^ntor-onion-key (\S+)", text, re.M).group(1))
        ed = re.search(r"^id ed25519 (\S+)", text, re.M)
        self.ed_identity = b64(ed.group(1)) if ed else None

    def link_specifiers(self):
        """IPv4 address and port, RSA identity and Ed25519 identity, as
        EXTEND2 and INTRODUCE cells carry them."""
        specs = [bytes([0, 6]) + socket.inet_aton(self.address) + struct.pack(">H", self.or_port),
                 bytes([2, 20]) + self.identity]
        if self.ed_identity:
            specs.append(bytes([3, 32]) + self.ed_identity)
        return specs


# ---- Circuits ----

class CircuitClosed(Exception):
    def __init__(self, reason):
        super().__init__("the circuit was destroyed (reason %d)" % reason)
        self.reason = reason


class Circuit:
    """A circuit of ours over `link`, hop by hop."""

    def __init__(self, link):
        self.link = link
        self.circ_id = link.new_circ_id()
        self.hops = []

    @classmethod
    def create_fast(cls, link):
        circ = cls(link)
        x = os.urandom(20)
        link.send(fixed_cell(CREATE_FAST, x, True, circ.circ_id))
        command, payload = link.cell_for(circ.circ_id)
        if command != CREATED_FAST:
            raise AssertionError("CREATE_FAST answered with command %d, payload starting %s"
                                 % (command, payload[:4].hex()))
        y, key_hash = payload[:20], payload[20:40]
        material = kdf_tor(x + y, 92)
        if material[:20] != key_hash:
            raise AssertionError("CREATED_FAST key hash does not match")
        hop = Hop.classic(material[20:92])
        hop.nonce = key_hash
        circ.hops.append(hop)
        return circ

    @classmethod
    def ntor(cls, link, relay):
        """A circuit whose first hop is `relay` (RelayKeys), the link's own
        relay."""
        circ = cls(link)
        handshake = NtorClient(relay.identity, relay.onion_key)
        link.send(fixed_cell(CREATE2, struct.pack(">HH", NTOR, NTOR_LEN) + handshake.onionskin(),
                             True, circ.circ_id))
        command, payload = link.cell_for(circ.circ_id)
        if command != CREATED2:
            raise AssertionError("CREATE2 answered with command %d" % command)
        (length,) = struct.unpack(">H", payload[:2])
        circ.hops.append(handshake.finish(payload[2:2 + length]))
        return circ

    def extend(self, relay):
        """One more hop, to `relay` (RelayKeys), by ntor."""
        handshake = NtorClient(relay.identity, relay.onion_key)
        specs = relay.link_specifiers()
        body = (bytes([len(specs)]) + b"".join(specs)
                + struct.pack(">HH", NTOR, NTOR_LEN) + handshake.onionskin())
        self.send(RELAY_COMMAND_EXTEND2, body, early=True)
        kind, hop, command, _, reply = self.receive()
        if command != RELAY_COMMAND_EXTENDED2:
            raise AssertionError("EXTEND2 answered with relay command %d" % command)
        (length,) = struct.unpack(">H", reply[:2])
        self.hops.append(handshake.finish(reply[2:2 + length]))

    def add_layer(self, hop):
        """A hop beyond the last relay, of keys shared with the other end."""
        self.hops.append(hop)

    @property
    def nonce(self):
        """The last relay's circuit nonce (what ESTABLISH_INTRO binds)."""
        return self.hops[-1].nonce

    def send(self, command, body=b"", stream_id=0, hop=None, early=False):
        """A relay cell for hop `hop` (index; the last by default)."""
        target = len(self.hops) - 1 if hop is None else hop
        if len(body) > RELAY_BODY:
            raise ValueError("a relay body holds %d bytes at most" % RELAY_BODY)
        payload = bytearray(struct.pack(">BHHIH", command, 0, stream_id, 0, len(body)) + body)
        payload += bytes(CELL_PAYLOAD - len(payload))
        keys = self.hops[target]
        keys.forward_digest.update(bytes(payload))
        payload[5:9] = keys.forward_digest.digest()[:4]
        data = bytes(payload)
        for h in reversed(self.hops[:target + 1]):
            data = h.forward(data)
        self.link.send(fixed_cell(RELAY_EARLY if early else RELAY, data, True, self.circ_id))

    def receive(self):
        """("relay", hop index, relay command, stream ID, body) of the next
        relay cell recognised by one of our hops; raises CircuitClosed on a
        DESTROY."""
        while True:
            command, payload = self.link.cell_for(self.circ_id)
            if command == DESTROY:
                raise CircuitClosed(payload[0])
            if command not in (RELAY, RELAY_EARLY):
                raise AssertionError("unexpected cell command %d on a circuit" % command)
            data = payload
            for i, h in enumerate(self.hops):
                data = h.backward(data)
                if data[1:3] != b"\0\0":
                    continue
                digest = h.backward_digest.copy()
                digest.update(data[:5] + b"\0\0\0\0" + data[9:])
                if digest.digest()[:4] != data[5:9]:
                    continue
                h.backward_digest = digest
                relay_command, _, stream_id, _, length = struct.unpack(">BHHIH", data[:11])
                return "relay", i, relay_command, stream_id, data[11:11 + length]
            raise AssertionError("a relay cell no hop of ours recognised")

    def destroyed(self):
        """The reason of the DESTROY that ends the circuit, with no relay
        cell before it."""
        try:
            got = self.receive()
        except CircuitClosed as closed:
            return closed.reason
        raise AssertionError("a relay cell before the DESTROY: %r" % (got[:4],))

    def destroy(self):
        self.link.send(fixed_cell(DESTROY, b"\0", True, self.circ_id))
