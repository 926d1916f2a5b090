"""A stand-in pluggable-transport proxy for the process tests. Usage:
fake_transport.py RECORD_DIR MODE [PORT]. It appends its pid to
RECORD_DIR/pids, writes its ZUB_PT_* environment to RECORD_DIR/env-PID, then
speaks the managed-proxy protocol as MODE says and waits until its standard
input closes."""

import os
import sys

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
script = {
    "server": b"VERSION 1\n" + methods + b"SMETHODS DONE\n",
    # A client confirms the outgoing proxy it was given.
    "client": b"VERSION 1\n" + (b"PROXY DONE\n" if "ZUB_PT_PROXY" in os.environ else b"")
              + client_methods + b"CMETHODS DONE\n",
    "garbage": b"\x1b]0;owned\x07\x01\nVERSION 1\n" + methods + b"SMETHODS DONE\n",
    "bad-method": b"VERSION 1\nSMETHOD 9lives 127.0.0.1:1\n",
    "early-exit": b"",
}[mode]
out.write(script)
out.flush()
if mode == "early-exit":
    sys.exit(0)
sys.stdin.buffer.read()
