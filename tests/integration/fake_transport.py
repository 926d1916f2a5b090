"""A stand-in pluggable-transport proxy for the process tests. Usage:
fake_transport.py RECORD_DIR MODE [PORT]. It appends its pid to
RECORD_DIR/pids, writes its ZUB_PT_* environment to RECORD_DIR/env-PID, then
speaks the managed-proxy protocol as MODE says and waits until its standard
input closes.

Two modes also carry traffic. "relay-server" (PORT as HOST:PORT) listens
there and hands each connection to the extended OR port: the safe-cookie
exchange with the cookie file, USERADDR (the peer's address), TRANSPORT and
DONE, then the bytes both ways. "relay-client" serves SOCKS5 on PORT and
connects where each request asks."""

import hashlib
import hmac
import os
import socket
import struct
import sys
import threading

record_dir, mode = sys.argv[1], sys.argv[2]
port = sys.argv[3] if len(sys.argv) > 3 else "4430"
pid = os.getpid()
with open(os.path.join(record_dir, "pids"), "a") as f:
    f.write("%d\n" % pid)
with open(os.path.join(record_dir, "env-%d" % pid), "w") as f:
    for name in sorted(os.environ):
        if name.startswith("ZUB_PT_"):
            f.write("%s=%s\n" % (name, os.environ[name]))

out = sys.stdout.buffer
names = os.environ.get("ZUB_PT_SERVER_TRANSPORTS", "").split(",")
methods = b"".join(b"SMETHOD %s 127.0.0.1:%s ARGS:a=1\n" % (n.encode(), port.encode())
                   for n in names if n)
client_names = os.environ.get("ZUB_PT_CLIENT_TRANSPORTS", "").split(",")
client_methods = b"".join(b"CMETHOD %s socks5 127.0.0.1:%s\n" % (n.encode(), port.encode())
                          for n in client_names if n)
SERVER_LABEL = b"ExtORPort authentication server-to-client hash"
CLIENT_LABEL = b"ExtORPort authentication client-to-server hash"


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def splice(a, b):
    threading.Thread(target=pipe, args=(a, b), daemon=True).start()
    threading.Thread(target=pipe, args=(b, a), daemon=True).start()


def ext_or_handoff(peer, name):
    host, port = os.environ["ZUB_PT_EXTENDED_SERVER_PORT"].rsplit(":", 1)
    with open(os.environ["ZUB_PT_AUTH_COOKIE_FILE"], "rb") as f:
        cookie = f.read()[32:]
    ext = socket.create_connection((host, int(port)), timeout=30)
    if recv_exact(ext, 2) != b"\x01\x00":
        raise ConnectionError("no safe-cookie offer")
    client_nonce = os.urandom(32)
    ext.sendall(b"\x01" + client_nonce)
    reply = recv_exact(ext, 64)
    server_nonce = reply[32:]
    expected = hmac.new(cookie, SERVER_LABEL + client_nonce + server_nonce,
                        hashlib.sha256).digest()
    if not hmac.compare_digest(reply[:32], expected):
        raise ConnectionError("bad server hash")
    ext.sendall(hmac.new(cookie, CLIENT_LABEL + client_nonce + server_nonce,
                         hashlib.sha256).digest())
    if recv_exact(ext, 1) != b"\x01":
        raise ConnectionError("refused")
    addr = ("%s:%d" % peer.getpeername()[:2]).encode()
    for cmd, body in ((1, addr), (2, name.encode()), (0, b"")):
        ext.sendall(struct.pack(">HH", cmd, len(body)) + body)
    if recv_exact(ext, 4) != b"\x10\x00\x00\x00":
        raise ConnectionError("no OKAY")
    ext.settimeout(None)
    return ext


def serve(listener, handle):
    def loop():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=handle, args=(conn,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()


def relay_server(conn):
    try:
        splice(conn, ext_or_handoff(conn, names[0]))
    except (OSError, ConnectionError):
        conn.close()


def socks_client(conn):
    try:
        _, n = recv_exact(conn, 2)
        recv_exact(conn, n)
        conn.sendall(b"\x05\x00")
        _, _, _, atyp = recv_exact(conn, 4)
        if atyp == 1:
            host = socket.inet_ntoa(recv_exact(conn, 4))
        elif atyp == 4:
            host = socket.inet_ntop(socket.AF_INET6, recv_exact(conn, 16))
        else:
            host = recv_exact(conn, recv_exact(conn, 1)[0]).decode()
        (port,) = struct.unpack(">H", recv_exact(conn, 2))
        out = socket.create_connection((host, port), timeout=30)
        out.settimeout(None)
        conn.sendall(b"\x05\x00\x00\x01" + bytes(6))
        splice(conn, out)
    except (OSError, ConnectionError, ValueError):
        conn.close()


def listen(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, int(port)))
    s.listen(16)
    return s


if mode == "relay-server":
    host, bind_port = port.rsplit(":", 1)
    serve(listen(host, bind_port), relay_server)
    methods = b"".join(b"SMETHOD %s %s\n" % (n.encode(), port.encode()) for n in names if n)
elif mode == "relay-client":
    serve(listen("127.0.0.1", port), socks_client)

script = {
    "server": b"VERSION 1\n" + methods + b"SMETHODS DONE\n",
    # A client confirms the outgoing proxy it was given.
    "client": b"VERSION 1\n" + (b"PROXY DONE\n" if "ZUB_PT_PROXY" in os.environ else b"")
              + client_methods + b"CMETHODS DONE\n",
    "garbage": b"\x1b]0;owned\x07\x01\nVERSION 1\n" + methods + b"SMETHODS DONE\n",
    "bad-method": b"VERSION 1\nSMETHOD 9lives 127.0.0.1:1\n",
    "early-exit": b"",
    "relay-server": b"VERSION 1\n" + methods + b"SMETHODS DONE\n",
    "relay-client": b"VERSION 1\n" + client_methods + b"CMETHODS DONE\n",
}[mode]
out.write(script)
out.flush()
if mode == "early-exit":
    sys.exit(0)
try:
    sys.stdin.buffer.read()
except (AttributeError, OSError):
    pass  # no standard input at all
# A client's proxy is not told to end with its standard input: a carrying
# one serves until it is stopped.
if mode == "relay-client" and os.environ.get("ZUB_PT_EXIT_ON_STDIN_CLOSE") != "1":
    threading.Event().wait()
