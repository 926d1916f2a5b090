"""The zub binary's command line: informational switches, commands, and
configuration loading from files, standard input and the command line."""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

from zubproc import READY, Daemon

ZUB = os.environ.get("ZUB_BIN", "zub")
TIMEOUT = 60


class ZubCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zub-cli-")
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)
        self.data = os.path.join(self.tmp, "data")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def write(self, name, text):
        p = self.path(name)
        with open(p, "w") as f:
            f.write(text)
        return p

    def env(self):
        return {"HOME": self.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}

    def run_zub(self, *args, stdin=None, data_dir=True):
        env = self.env()
        argv = [ZUB] + list(args)
        if data_dir:
            argv += ["DataDirectory", self.data]
        return subprocess.run(argv, input=stdin, capture_output=True, text=True,
                              env=env, cwd=self.tmp, timeout=TIMEOUT)


class InformationalSwitches(ZubCase):
    def test_only_their_text(self):
        cases = [
            (["--version"], r"\AZub version [^\n]+ \(git-[0-9a-f]{16}\)\.\n\Z"),
            (["-h"], r"\nzub -f <zubrc> \[args\]\nSee man page for options, or .* for documentation\.\n\Z"),
            (["--help"], r"\nzub -f <zubrc> \[args\]\n"),
            (["--list-zubrc-options"], r"\AAccountingMax\n(.*\n)*SocksPort\n"),
            (["--list-deprecated-options"], r"\A([A-Za-z0-9_]+\n)+\Z"),
            (["--library-versions"],
             r"\AZub version .*\. \nLibrary versions\tCompiled\t\tRuntime\nLibevent\t\t.*\nOpenSSL \t\t.*\nZlib    \t\t"),
        ]
        for args, pattern in cases:
            with self.subTest(args=args):
                # No file is read: a missing -f would otherwise fail the run.
                r = self.run_zub(*args, "-f", self.path("missing"), data_dir=False)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout, pattern)
                self.assertNotIn("[notice]", r.stdout)
                self.assertEqual(r.stderr, "")

    def test_option_list_leaves_out_obsolete_and_hidden_rows(self):
        names = self.run_zub("--list-zubrc-options", data_dir=False).stdout.split()
        self.assertIn("HashedControlPassword", names)
        self.assertIn("ControlPort", names)
        self.assertNotIn("ControlPortLines", names)  # the head of a line group
        self.assertNotIn("AllowDotExit", names)  # obsolete
        self.assertEqual(len(names), len(set(names)))


def rfc2440_s2k(secret, specifier):
    salt, c = specifier[:8], specifier[8]
    count = (16 + (c & 15)) << ((c >> 4) + 6)
    data = salt + secret
    stream = (data * (count // len(data) + 1))[:max(count, len(data))]
    return hashlib.sha1(stream).digest()


class HashPassword(ZubCase):
    def check_line(self, out, password):
        line = [l for l in out.splitlines() if l.startswith("16:")]
        self.assertEqual(len(line), 1, out)
        self.assertRegex(line[0], r"\A16:[0-9A-F]{58}\Z")
        raw = bytes.fromhex(line[0][3:])
        self.assertEqual(raw[8], 0x60)
        self.assertEqual(raw[9:], rfc2440_s2k(password.encode(), raw[:9]))
        return line[0]

    def test_argument_and_standard_input(self):
        r1 = self.run_zub("--hash-password", "correct horse", data_dir=False)
        r2 = self.run_zub("--hash-password", "correct horse", data_dir=False)
        r3 = self.run_zub("--hash-password", "-", stdin="correct horse\n", data_dir=False)
        for r in (r1, r2, r3):
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = {self.check_line(r.stdout, "correct horse") for r in (r1, r2, r3)}
        self.assertEqual(len(lines), 3)  # a fresh salt each run
        self.assertNotIn("correct horse", r1.stdout + r3.stdout)

    def test_no_value(self):
        r = self.run_zub("--hash-password", data_dir=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Command-line option '--hash-password' with no value. Failing.", r.stdout)


class VerifyConfig(ZubCase):
    def test_valid_and_quiet(self):
        rc = self.write("zubrc", "SocksPort 127.0.0.1:9999\n")
        r = self.run_zub("-f", rc, "--verify-config")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("Read configuration file \"%s\"." % rc, r.stdout)
        self.assertTrue(r.stdout.endswith("Configuration was valid\n"), r.stdout)
        for flag in ("--hush", "--quiet"):
            with self.subTest(flag=flag):
                r = self.run_zub("-f", rc, "--verify-config", flag)
                self.assertEqual(r.returncode, 0)
                self.assertNotIn("Configuration was valid", r.stdout)
                self.assertNotIn("[notice]", r.stdout)
                if flag == "--quiet":
                    self.assertEqual(r.stdout, "")

    def test_failures(self):
        rc = self.write("zubrc", "SocksPort 9999\n")
        cases = [
            (["-f", rc, "NoSuchOption", "1"],
             "Failed to parse/validate config: Unknown option 'NoSuchOption'.  Failing."),
            (["-f", rc, "SocksTimeout", "soon"], "Failed to parse/validate config: "),
            (["-f", self.path("missing")],
             "Unable to open configuration file \"%s\"." % self.path("missing")),
            (["-f", self.tmp], "Unable to open configuration file \"%s\"." % self.tmp),
            (["-f", "~nosuchuser_zub/zubrc"], "Failed to expand filename \"~nosuchuser_zub/zubrc\"."),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.run_zub(*args, "--verify-config")
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(message, r.stdout)
                self.assertIn("Reading config failed--see warnings above.", r.stdout)
                self.assertNotIn("Configuration was valid", r.stdout)

    def test_missing_file_switches(self):
        missing = self.path("missing")
        r = self.run_zub("-f", missing, "--ignore-missing-zubrc", "--verify-config")
        self.assertEqual(r.returncode, 0)
        self.assertIn("Configuration file \"%s\" not present, using reasonable defaults." % missing,
                      r.stdout)
        r = self.run_zub("-f", missing, "--allow-missing-zubrc", "--verify-config")
        self.assertEqual(r.returncode, 0)
        self.assertIn("Unable to open configuration file \"%s\"." % missing, r.stdout)
        self.assertIn("Configuration was valid", r.stdout)
        # Without -f, neither the built-in file nor ~/.zubrc exists.
        r = self.run_zub("--verify-config")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"Configuration file \"/[^\"]*/zubrc\" not present")

    def test_home_zubrc_is_found(self):
        self.write("home/.zubrc", "NoSuchOption 1\n")
        r = self.run_zub("--verify-config")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Read configuration file \"%s\"." % os.path.join(self.home, ".zubrc"),
                      r.stdout)


class DumpConfig(ZubCase):
    def dump(self, *args, stdin=None):
        r = self.run_zub(*args, stdin=stdin)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def test_three_forms_with_both_files(self):
        rc = self.write("zubrc", "SocksPort 127.0.0.1:9999\nLog notice stdout\n")
        defaults = self.write("defaults", "Nickname fromdefaults\nSocksTimeout 30\n")
        both = ["-f", rc, "--defaults-zubrc", defaults]
        short = self.dump(*both, "--dump-config", "short")
        self.assertIn("SocksPort 127.0.0.1:9999\n", short)
        self.assertNotIn("Nickname", short)  # equal to the defaults file
        nonbuiltin = self.dump(*both, "--dump-config", "non-builtin")
        self.assertIn("Nickname fromdefaults\n", nonbuiltin)
        self.assertIn("SocksTimeout 30\n", nonbuiltin)
        full = self.dump(*both, "--dump-config", "full")
        self.assertIn("V3AuthVotingInterval 3600\n", full)
        self.assertGreater(len(full.splitlines()), len(nonbuiltin.splitlines()))
        for form, text in (("short", short), ("non-builtin", nonbuiltin), ("full", full)):
            with self.subTest(form=form):
                again = self.write("dump-" + form, text)
                self.assertEqual(
                    self.dump("-f", again, "--defaults-zubrc", defaults, "--dump-config", form),
                    text)
        # The same text read from standard input; the defaults still come from disk.
        self.assertEqual(self.dump("-f", "-", "--defaults-zubrc", defaults,
                                   "--dump-config", "short", stdin=short), short)

    def test_wrong_form(self):
        # As the last word, --dump-config gets an empty argument.
        for args in (["--dump-config", "long"], ["DataDirectory", self.data, "--dump-config"]):
            with self.subTest(args=args):
                r = self.run_zub(*args, data_dir=False)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, "No valid argument to --dump-config found!\n"
                                           "Please select 'short', 'non-builtin', or 'full'.\n")

    def test_sources_and_line_lists(self):
        rc = self.write("zubrc", "Log notice stdout\n")
        defaults = self.write("defaults", "Log warn stderr\n")
        both = ["-f", rc, "--defaults-zubrc", defaults, "--dump-config", "non-builtin"]
        self.assertIn("Log notice stdout\n", self.dump(*both))
        out = self.dump(*both, "Log", "err stdout")
        self.assertEqual(re.findall(r"^Log .*$", out, re.M), ["Log err stdout"])
        out = self.dump(*both, "+Log", "err stdout")
        self.assertEqual(re.findall(r"^Log .*$", out, re.M),
                         ["Log notice stdout", "Log err stdout"])
        out = self.dump(*both, "--/Log")
        self.assertEqual(re.findall(r"^Log .*$", out, re.M), [])

    def test_duplicate_f_uses_the_last(self):
        first = self.write("first", "SocksPort 1111\n")
        second = self.write("second", "SocksPort 2222\n")
        r = self.run_zub("-f", first, "-f", second, "--dump-config", "short", "--hush")
        self.assertEqual(r.returncode, 0)
        self.assertIn("SocksPort 2222\n", r.stdout)
        self.assertNotIn("1111", r.stdout)

    def test_testing_network_defaults(self):
        # A testing network needs its own authorities.
        auth = ("DirAuthority", "test orport=5000 v3ident=0123456789ABCDEF0123456789ABCDEF01234567 127.0.0.1:7000 FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF")
        out = self.dump("TestingZubNetwork", "1", *auth, "--dump-config", "full")
        self.assertIn("V3AuthVotingInterval 300\n", out)
        out = self.dump("TestingZubNetwork", "1", *auth, "V3AuthVotingInterval", "10 minutes",
                        "--dump-config", "full")
        self.assertIn("V3AuthVotingInterval 600\n", out)


class RunCommand(ZubCase):
    SANDBOX = "built without support for sandboxing"

    def test_sandbox_list_only_for_the_daemon(self):
        r = self.run_zub("Sandbox", "1", "--verify-config")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertNotIn(self.SANDBOX, r.stdout)
        for args, sandbox in [(["Sandbox", "1"], True), ([], False)]:
            with self.subTest(args=args):
                d = Daemon(self.data, *args, env=self.env(), cwd=self.tmp)
                try:
                    self.assertTrue(d.wait_for(READY), d.output)
                    d.signal(signal.SIGTERM)
                    self.assertEqual(d.wait(), 0, d.output)
                finally:
                    d.stop()
                self.assertEqual(self.SANDBOX in d.output, sandbox, d.output)


class KeyCommands(ZubCase):
    def test_misuse_and_clients(self):
        cases = [
            (["--newpass"], "--newpass specified without --keygen!"),
            (["--no-passphrase"], "--no-passphrase specified without --keygen!"),
            (["--passphrase-fd", "3"], "--passphrase-fd specified without --keygen!"),
            (["--keygen", "--no-passphrase", "--passphrase-fd", "3"],
             "--no-passphrase specified with --passphrase-fd!"),
            (["--keygen", "--passphrase-fd", "-1"], "Invalid --passphrase-fd value \"-1\""),
            (["--master-key", "k"], "--master-key without --keygen!"),
            (["--list-fingerprint"], "Clients don't have long-term identity keys. Exiting."),
            (["--key-expiration", "sign"], "Clients don't have long-term identity keys. Exiting."),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                # The switches are checked after the options are applied,
                # which would otherwise open the default SOCKS port.
                r = self.run_zub(*args, "SocksPort", "0")
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(message, r.stdout)


if __name__ == "__main__":
    unittest.main()
