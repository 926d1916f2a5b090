"""Router-set options as the real zub reads them: a malformed entry fails
--verify-config with the option's name, an ignored one does not."""

import os
import shutil
import subprocess
import tempfile
import unittest

ZUB = os.environ.get("ZUB_BIN", "zub")
TIMEOUT = 60


class RouterSetOptions(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zub-routerset-")
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def verify(self, text):
        rc = os.path.join(self.tmp, "zubrc")
        with open(rc, "w") as f:
            f.write("SocksPort 127.0.0.1:9999\nDataDirectory %s\n%s" %
                    (os.path.join(self.tmp, "data"), text))
        env = {"HOME": self.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        return subprocess.run([ZUB, "-f", rc, "--verify-config"], env=env, cwd=self.tmp,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=TIMEOUT)

    def test_bad_exit_list_fails(self):
        for option in ("ExitNodes", "ExcludeNodes"):
            with self.subTest(option=option):
                r = self.verify("%s goodname, bad entry!\n" % option)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn("Entry 'bad entry!' in %s is malformed. Discarding entire list."
                              % option, r.stdout)
                self.assertIn("Invalid exit list 'goodname, bad entry!' for option '%s'" % option,
                              r.stdout)
                self.assertNotIn("Configuration was valid", r.stdout)

    def test_good_and_ignored_entries_pass(self):
        r = self.verify("ExitNodes $%s~Name, nick, {us}, 10.0.0.0/8, reject6 192.0.2.1\n"
                        % ("AB" * 20))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("Entry 'reject6 192.0.2.1' in ExitNodes is ignored.", r.stdout)
        self.assertIn("Configuration was valid", r.stdout)


if __name__ == "__main__":
    unittest.main()
