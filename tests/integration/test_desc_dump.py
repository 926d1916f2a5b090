"""The unparseable-document store as the real daemon reloads it at start-up:
good dumps stay, files it did not write or whose content was edited go."""

import hashlib
import os
import shutil
import signal
import tempfile
import unittest

import zubproc


class DumpStoreReload(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zub-dump-")
        self.data = os.path.join(self.tmp, "data")
        os.mkdir(self.data, 0o700)
        self.dumps = os.path.join(self.data, "unparseable-descs")
        os.mkdir(self.dumps, 0o700)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def put(self, name, content):
        with open(os.path.join(self.dumps, name), "wb") as f:
            f.write(content)

    def test_start_up_keeps_good_dumps_and_removes_the_rest(self):
        good = b"router bad 1.2.3.4 9001 0 0\nnot a descriptor\n"
        good_name = "unparseable-desc." + hashlib.sha256(good).hexdigest().upper()
        edited_name = "unparseable-desc." + hashlib.sha256(b"original").hexdigest().upper()
        self.put(good_name, good)
        self.put(edited_name, b"edited afterwards")
        self.put("unparseable-desc." + "AB" * 31, b"short name")  # 62 hex digits
        self.put("stray-file", b"not ours")

        d = zubproc.Daemon(self.data, "Log", "info stdout",
                           env={"HOME": self.tmp, "PATH": os.environ.get("PATH", "")},
                           cwd=self.tmp)
        try:
            self.assertTrue(d.wait_for(zubproc.READY), d.output)
            d.signal(signal.SIGTERM)
            self.assertEqual(d.wait(), 0, d.output)
        finally:
            d.stop()

        self.assertEqual(sorted(os.listdir(self.dumps)), [good_name], d.output)
        self.assertIn("Removing unrecognized filename", d.output)
        self.assertIn("didn't match its filename", d.output)
        self.assertIn("Reloaded unparseable descriptor dump FIFO with 1 dump(s)", d.output)


if __name__ == "__main__":
    unittest.main()
