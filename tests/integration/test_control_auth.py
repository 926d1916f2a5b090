"""Controller authentication against the real daemon: PROTOCOLINFO for
each mix of methods, the cookie file, logins by SAFECOOKIE, cookie and
password (hashed by `zub --hash-password`), and every refusal closing the
connection."""

import base64
import binascii
import os
import re
import signal
import stat
import subprocess

from controller import ControlCase, Controller, hash_password_s2k
from zubproc import ZUB


def zub_output(*args):
    done = subprocess.run([ZUB, *args], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def version():
    return re.search(r"^Zub version (.*)\.$", zub_output("--version"), re.M).group(1)


def hash_password(password):
    return zub_output("--hash-password", password, "--quiet").strip()


class ControlAuthCase(ControlCase):
    prefix = "zub-ctlauth-"

    def setUp(self):
        super().setUp()
        self.hashed = hash_password("secret words")
        self.assertRegex(self.hashed, r"^16:[0-9A-F]{58}$")

    def expected_protocolinfo(self, methods, cookiefile=None):
        cookie = ' COOKIEFILE="%s"' % cookiefile if cookiefile else ""
        return ("250-PROTOCOLINFO 1\r\n250-AUTH METHODS=%s%s\r\n"
                '250-VERSION Zub="%s"\r\n250 OK\r\n' % (methods, cookie, version()))

    def test_protocolinfo_for_each_method_mix(self):
        sock = os.path.join(self.tmp, "private.sock")
        custom = os.path.join(self.tmp, "custom_cookie")
        b64 = base64.b64encode(binascii.unhexlify(self.hashed[3:])).decode()
        daemons = {
            "port": self.start_controlled("DisableNetwork", "1", name="port"),
            "socket": self.start_controlled("DisableNetwork", "1", name="socket",
                                            control_port=None, socket_path=sock),
            "password": self.start_controlled("DisableNetwork", "1", "HashedControlPassword",
                                              self.hashed, name="password"),
            "all": self.start_controlled("DisableNetwork", "1", "CookieAuthentication", "1",
                                         "CookieAuthFile", custom, "HashedControlPassword", b64,
                                         name="all"),
        }
        port_cookie = os.path.join(daemons["port"].data_dir, "control_auth_cookie")
        cases = [
            # A control port without a method turns cookies on.
            ("port", "PORT", "COOKIE,SAFECOOKIE", port_cookie),
            ("socket", "UNIX_PORT", "NULL", None),
            ("password", "PORT", "HASHEDPASSWORD", None),
            ("all", "PORT", "COOKIE,SAFECOOKIE,HASHEDPASSWORD", custom),
        ]
        for name, kind, methods, cookiefile in cases:
            with self.subTest(name):
                c = self.connect(daemons[name], kind)
                c.send("PROTOCOLINFO 1\r\n")
                r = c.read_reply()
                self.assertEqual(r.raw(), self.expected_protocolinfo(methods, cookiefile))
                self.assertNotIn("control_auth_cookie", os.listdir(daemons["password"].data_dir))
        self.assertIn("Turning on CookieAuthentication", daemons["port"].output)
        # Nothing configured: no argument, or an empty one.
        for arg in ("", ' ""'):
            c = self.connect(daemons["socket"], "UNIX_PORT")
            self.assertEqual(c.command("AUTHENTICATE" + arg).raw(), "250 OK\r\n")
            self.assertEqual(c.command("USEFEATURE").raw(), "250 OK\r\n")
        # The base64 form of a hash is as good as its "16:" form.
        for name in ("password", "all"):
            c = self.connect(daemons[name])
            self.assertTrue(c.authenticate_password("secret words").ok, name)
            self.assertEqual(c.command("GETCONF DisableNetwork").raw(),
                             "250 DisableNetwork=1\r\n")

    def test_cookie_file_and_logins(self):
        d = self.start_controlled("DisableNetwork", "1")
        cookie = os.path.join(d.data_dir, "control_auth_cookie")
        st = os.stat(cookie)
        self.assertEqual(st.st_size, 32)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)

        c = self.connect(d)
        self.assertEqual(c.protocolinfo()["cookiefile"], cookie)
        self.assertEqual(c.authenticate_safecookie(cookie).raw(), "250 OK\r\n")
        self.assertEqual(c.command("USEFEATURE").raw(), "250 OK\r\n")
        # The same exchange with an empty and a quoted client nonce.
        c = self.connect(d)
        self.assertTrue(c.authenticate_safecookie(cookie, client_nonce=b"").ok)
        c = self.connect(d)
        self.assertTrue(c.authenticate_cookie(cookie).ok)
        self.assertEqual(c.command("USEFEATURE").raw(), "250 OK\r\n")

        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0, d.output)
        self.assertFalse(os.path.exists(cookie))
        self.assertFalse(os.path.exists(d.port_file))

    def test_zubs_password_hash_is_the_iterated_salted_digest(self):
        raw = binascii.unhexlify(self.hashed[3:])
        self.assertEqual(len(raw), 29)
        self.assertEqual(hash_password_s2k("secret words", raw[:8], raw[8]), raw)

    def test_every_refusal_answers_and_closes(self):
        cookie_d = self.start_controlled("DisableNetwork", "1", name="cookie")
        both_d = self.start_controlled("DisableNetwork", "1", "CookieAuthentication", "1",
                                       "HashedControlPassword", self.hashed, name="both")
        password_d = self.start_controlled("DisableNetwork", "1", "HashedControlPassword",
                                           self.hashed, name="password")
        cookie = os.path.join(cookie_d.data_dir, "control_auth_cookie")
        with open(cookie, "rb") as f:
            cookie_hex = f.read().hex()
        failed = "515 Authentication failed: "
        mismatch = failed + "Password did not match HashedControlPassword value from configuration"
        cases = [
            (cookie_d, ["AUTHENTICATE " + cookie_hex[:62]],
             failed + "Wrong length on authentication cookie."),
            (cookie_d, ["AUTHENTICATE " + "00" * 32],
             failed + "Authentication cookie did not match expected value."),
            (cookie_d, ["AUTHENTICATE abc"],
             "551 Invalid hexadecimal encoding.  Maybe you tried a plain text password?  If so, "
             "the standard requires that you put it in double quotes."),
            (cookie_d, ['AUTHENTICATE "unclosed'],
             "551 Invalid quoted string.  You need to put the password in double quotes."),
            (cookie_d, ["AUTHCHALLENGE SAFECOOKIE 00", "AUTHENTICATE " + cookie_hex],
             failed + "Safe cookie response did not match expected value."),
            (cookie_d, ["AUTHCHALLENGE SAFECOOKIE 00", "AUTHENTICATE 00"],
             failed + "Wrong length for safe cookie response."),
            (cookie_d, ["AUTHCHALLENGE SAFECOOKIE 00 11"],
             "513 Junk at end of AUTHCHALLENGE command"),
            (cookie_d, ["AUTHCHALLENGE HASHEDPASSWORD"],
             "513 AUTHCHALLENGE only supports SAFECOOKIE authentication"),
            (cookie_d, ["AUTHCHALLENGE SAFECOOKIE 00", "AUTHCHALLENGE SAFECOOKIE 00"],
             "514 Authentication required."),
            (cookie_d, ["PROTOCOLINFO", "PROTOCOLINFO"], "514 Authentication required."),
            (cookie_d, ["GETCONF SocksPort"], "514 Authentication required."),
            (both_d, ['AUTHENTICATE "wrong"'],
             failed + "Password did not match HashedControlPassword *or* authentication cookie."),
            (password_d, ['AUTHENTICATE "wrong"'], mismatch),
            (password_d, ["AUTHENTICATE " + b"wrong".hex()],
             mismatch + ". Maybe you tried a plain text password? If so, the standard requires "
             "that you put it in double quotes."),
            (password_d, ["AUTHCHALLENGE SAFECOOKIE"], "515 Cookie authentication is disabled"),
        ]
        for d, commands, reply in cases:
            with self.subTest(commands):
                c = self.connect(d)
                for command in commands[:-1]:
                    self.assertIn(c.command(command).code, (250,), command)
                r = c.command(commands[-1])
                self.assertEqual(r.raw(), reply + "\r\n")
                self.assertTrue(c.at_eof(), "still open after %r" % reply)
        # A refused controller changes nothing for the next one.
        self.assertTrue(self.login(cookie_d).command("USEFEATURE").ok)
