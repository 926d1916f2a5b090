"""Configuration, signal and ownership commands against the real daemon:
GETCONF, SETCONF, RESETCONF, +LOADCONF and SAVECONF; SIGNAL by every name;
TAKEOWNERSHIP and the owning controller process; the control-port file;
MAPADDRESS, USEFEATURE and DROPGUARDS."""

import os
import re
import signal
import socket
import stat
import subprocess

from controller import ControlCase, wait_for_port_file
from zubproc import free_ports


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10):
            return True
    except ConnectionRefusedError:
        return False


def without_time(lines):
    return [re.sub(r"^\w{3} \d\d \d\d:\d\d:\d\d\.\d{3} ", "", l) for l in lines]


class ControlConfigCase(ControlCase):
    prefix = "zub-ctlconf-"

    def write(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_getconf(self):
        log = os.path.join(self.tmp, "warn.log")
        d = self.start_controlled("DisableNetwork", "1", "Log", "notice stdout", "Log",
                                  "warn file " + log)
        c = self.login(d)
        cases = [
            ("GETCONF Log", "250-Log=notice stdout\r\n250 Log=warn file %s\r\n" % log),
            ("GETCONF log DisableNetwork", "250-Log=notice stdout\r\n250-Log=warn file %s\r\n"
             "250 DisableNetwork=1\r\n" % log),
            ("GETCONF Nickname", "250 Nickname\r\n"),
            ("GETCONF", "250 OK\r\n"),
            ("GETCONF DisableNetwork Bogus",
             '552 Unrecognized configuration key "Bogus"\r\n'),
            ("GETCONF Bogus DisableNetwork Other",
             '552-Unrecognized configuration key "Bogus"\r\n'
             '552 Unrecognized configuration key "Other"\r\n'),
        ]
        for command, reply in cases:
            with self.subTest(command):
                self.assertEqual(c.command(command).raw(), reply)

    def test_setconf_and_resetconf(self):
        old, new = free_ports(2)
        d = self.start_controlled(socks_port=str(old))
        c = self.login(d)
        self.assertTrue(accepts(old), d.output)

        self.assertEqual(c.command("SETCONF SocksPort=%d" % new).raw(), "250 OK\r\n")
        self.assertTrue(accepts(new), d.output)
        self.assertTrue(d.wait_for("Closing no-longer-configured Socks listener"), d.output)
        self.assertFalse(accepts(old))

        cases = [
            ("SETCONF MaxCircuitDirtiness=abc",
             "513 Unacceptable option value: Interval 'MaxCircuitDirtiness abc' is malformed "
             "or out of bounds."),
            ("SETCONF Bogus=1", "552 Unrecognized option: Unknown option 'Bogus'.  Failing."),
            ("SETCONF DataDirectory=" + os.path.join(self.tmp, "elsewhere"),
             "553 Transition not allowed: While Zub is running, changing DataDirectory is not "
             "allowed"),
            ('SETCONF ContactInfo="open', "551 Couldn't parse string"),
            ('SETCONF ContactInfo="a \\"b\\" c" MaxCircuitDirtiness=1234', "250 OK"),
            ("SETCONF AutomapHostsSuffixes", "250 OK"),
        ]
        for command, reply in cases:
            with self.subTest(command):
                self.assertEqual(c.command(command).raw(), reply + "\r\n")
        self.assertEqual(c.command("GETCONF ContactInfo MaxCircuitDirtiness SocksPort "
                                   "AutomapHostsSuffixes").raw(),
                         '250-ContactInfo=a "b" c\r\n250-MaxCircuitDirtiness=1234\r\n'
                         "250-SocksPort=%d\r\n250 AutomapHostsSuffixes=\r\n" % new)
        # RESETCONF puts the default back where SETCONF emptied it.
        self.assertEqual(c.command("RESETCONF AutomapHostsSuffixes ContactInfo").raw(),
                         "250 OK\r\n")
        self.assertEqual(c.command("GETCONF AutomapHostsSuffixes ContactInfo").raw(),
                         "250-AutomapHostsSuffixes=.onion,.exit\r\n250 ContactInfo\r\n")
        self.assertTrue(d.wait_for("Controller gave us config lines that didn't validate"),
                        d.output)

    def test_loadconf_and_saveconf(self):
        rc = self.write("zubrc", "NewCircuitPeriod 100\n")
        d = self.start_controlled("DisableNetwork", "1", rc=rc, name="plain")
        c = self.login(d)
        cases = [
            ("+LOADCONF\r\nNewCircuitPeriod 200\r\n.", "250 OK"),
            ("+LOADCONF\r\nBogusOption 1\r\n.",
             "552 Invalid config file: Failed to parse/validate config: Unknown option "
             "'BogusOption'.  Failing."),
            ("+LOADCONF\r\nNewCircuitPeriod 250\r\nTokenBucketRefillInterval 50\r\n.",
             "553 Transition not allowed: Failed to parse/validate config: While Zub is "
             "running, changing TokenBucketRefillInterval is not allowed"),
        ]
        for command, reply in cases:
            with self.subTest(command.splitlines()[1]):
                self.assertEqual(c.command(command).raw(), reply + "\r\n")
        self.assertEqual(c.command("GETCONF NewCircuitPeriod").raw(),
                         "250 NewCircuitPeriod=200\r\n")
        self.assertEqual(c.command("SAVECONF").raw(), "250 OK\r\n")
        with open(rc) as f:
            saved = f.read()
        self.assertTrue(saved.startswith("# This file was generated by Zub"), saved)
        self.assertIn("NewCircuitPeriod 200", saved)

        inc = self.write("included", "NewCircuitPeriod 300\n")
        rc2 = self.write("zubrc2", "%%include %s\n" % inc)
        d2 = self.start_controlled("DisableNetwork", "1", rc=rc2, name="include")
        c2 = self.login(d2)
        self.assertEqual(c2.command("GETCONF NewCircuitPeriod").raw(),
                         "250 NewCircuitPeriod=300\r\n")
        for args in ("", " force", " Force"):
            with self.subTest("SAVECONF" + args):
                self.assertEqual(c2.command("SAVECONF" + args).raw(),
                                 "551 Unable to write configuration to disk.\r\n")
        with open(rc2) as f:
            self.assertEqual(f.read(), "%%include %s\n" % inc)
        self.assertEqual(c2.command("SAVECONF FORCE").raw(), "250 OK\r\n")
        with open(rc2) as f:
            self.assertIn("NewCircuitPeriod 300", f.read())

    def test_signal_names(self):
        rc = self.write("zubrc", "NewCircuitPeriod 100\n")
        d = self.start_controlled("DisableNetwork", "1", rc=rc)
        c = self.login(d)
        # The edited file is what RELOAD reads.
        self.write("zubrc", "NewCircuitPeriod 150\n")
        cases = [
            ("reload", "Received reload signal (hup)"),
            ("Hup", "Received reload signal (hup)"),
            ("dump", "Dumping stats:"),
            ("USR1", "Dumping stats:"),
            ("NEWNYM", None),
            ("clearDNScache", None),
            ("heartbeat", "Heartbeat: "),
            ("debug", "Caught USR2, going to loglevel debug"),
            ("usr2", "Caught USR2, going to loglevel debug"),
        ]
        for name, logged in cases:
            with self.subTest(name):
                before = len(d.lines)
                self.assertEqual(c.command("SIGNAL " + name).raw(), "250 OK\r\n")
                if logged:
                    with d.cond:
                        self.assertTrue(d.cond.wait_for(
                            lambda: any(logged in l for l in d.lines[before:]), 30), d.output)
        self.assertEqual(c.command("GETCONF NewCircuitPeriod").raw(),
                         "250 NewCircuitPeriod=150\r\n")
        for bad in ("BOGUS", "", "2"):
            with self.subTest(bad):
                self.assertEqual(c.command("SIGNAL " + bad).raw(),
                                 '552 Unrecognized signal code "%s"\r\n' % bad)
        self.assertIsNone(d.proc.poll())

    def test_halt_answers_before_the_daemon_exits(self):
        for name in ("HALT", "term"):
            with self.subTest(name):
                d = self.start_controlled("DisableNetwork", "1", name=name)
                c = self.login(d)
                c.send("SIGNAL %s\r\n" % name)
                self.assertEqual(c.read_until_eof(), b"250 OK\r\n")
                self.assertEqual(d.wait(), 0, d.output)
                self.assertIn("Catching signal TERM, exiting cleanly.", d.output)

    def test_int_and_shutdown_interrupt_like_the_signal(self):
        def tail(d):
            lines = without_time(d.lines)
            first = next(i for i, l in enumerate(lines) if "Interrupt" in l)
            return lines[first:]

        ways = {}
        for name in ("INT", "shutdown", "kill"):
            d = self.start_controlled("DisableNetwork", "1", name=name.lower())
            if name == "kill":
                d.signal(signal.SIGINT)
            else:
                c = self.login(d)
                c.send("SIGNAL %s\r\n" % name)
                self.assertEqual(c.read_until_eof(), b"250 OK\r\n")
            self.assertEqual(d.wait(), 0, d.output)
            ways[name] = tail(d)
        self.assertIn("[notice] Interrupt: exiting cleanly.\n", ways["kill"])
        self.assertEqual(ways["INT"], ways["kill"])
        self.assertEqual(ways["shutdown"], ways["kill"])

    def test_owners(self):
        d = self.start_controlled("DisableNetwork", "1", name="connection")
        c = self.login(d)
        self.assertEqual(c.command("TAKEOWNERSHIP ignored words").raw(), "250 OK\r\n")
        other = self.login(d)
        other.close()
        self.assertIsNone(d.wait(1))
        c.close()
        self.assertEqual(d.wait(), 0, d.output)
        self.assertIn("Owning controller connection has closed -- exiting now.", d.output)

        owner = subprocess.Popen(["sleep", "300"])
        try:
            d = self.start_controlled("DisableNetwork", "1", "__OwningControllerProcess",
                                      str(owner.pid), name="process")
            owner.kill()
            owner.wait(30)
            # The monitor looks every 15 seconds.
            self.assertEqual(d.wait(60), 0, d.output)
            self.assertIn("Owning controller process has vanished -- exiting now.", d.output)
        finally:
            owner.kill()
            owner.wait(30)

    def test_control_port_file(self):
        sock = os.path.join(self.tmp, "control.sock")
        for group in (False, True):
            with self.subTest(group=group):
                extra = ["ControlPortFileGroupReadable", "1"] if group else []
                name = "group" if group else "private"
                d = self.start_controlled("DisableNetwork", "1", *extra, name=name,
                                          socket_path=sock + name)
                entries = wait_for_port_file(d.port_file, d, kinds=("PORT", "UNIX_PORT"))
                self.assertEqual([k for k, _ in entries], ["PORT", "UNIX_PORT"])
                self.assertEqual(entries[1][1], sock + name)
                host, port = entries[0][1].rsplit(":", 1)
                self.assertEqual(host, "127.0.0.1")
                self.assertTrue(accepts(int(port)))
                self.assertTrue(self.login(d, "UNIX_PORT").command("USEFEATURE").ok)
                self.assertEqual(stat.S_IMODE(os.stat(d.port_file).st_mode),
                                 0o640 if group else 0o600)
                d.signal(signal.SIGTERM)
                self.assertEqual(d.wait(), 0, d.output)
                self.assertFalse(os.path.exists(d.port_file))

    def test_mapaddress_usefeature_dropguards(self):
        d = self.start_controlled("DisableNetwork", "1")
        c = self.login(d)
        cases = [
            ("MAPADDRESS 0.0.0.0=Example.COM", r"250 127\.\d+\.\d+\.\d+=example\.com\r\n"),
            ("MAPADDRESS .=Host.Example", r"250 [a-z2-7]{16}\.virtual=host\.example\r\n"),
            ("MAPADDRESS ::=six.example", r"250 \[[0-9a-f:]+\]=six\.example\r\n"),
            ("MAPADDRESS a.example=B.example", r"250 a\.example=b\.example\r\n"),
            ("MAPADDRESS", r"512 syntax error: not enough arguments to mapaddress\.\r\n"),
            ("MAPADDRESS foo a.example=bad$host x.example=*.y.example c.example=d.example",
             r"512-syntax error: mapping 'foo' is not of expected form 'foo=bar'\.\r\n"
             r"512-syntax error: invalid address 'bad\$host'\r\n"
             r"512-syntax error: invalid address mapping  'x\.example=\*\.y\.example': can "
             r"only use wildcard \(i\.e\. '\*\.'\) if 'from' address uses wildcard also\r\n"
             r"250 c\.example=d\.example\r\n"),
            ("USEFEATURE VERBOSE_NAMES extended_events", r"250 OK\r\n"),
            ("USEFEATURE VERBOSE_NAMES Nope Other", r'552 Unrecognized feature "Nope"\r\n'),
            ("DROPGUARDS now", r"512 Too many arguments to DROPGUARDS\r\n"),
            ("DROPGUARDS", r"250 OK\r\n"),
        ]
        for command, reply in cases:
            with self.subTest(command):
                self.assertRegex(c.command(command).raw(), "^" + reply + "$")
        self.assertTrue(d.wait_for("DROPGUARDS is dangerous"), d.output)
        self.assertEqual(c.command("DROPGUARDS").raw(), "250 OK\r\n")
        self.assertEqual(d.output.count("DROPGUARDS is dangerous"), 1)
