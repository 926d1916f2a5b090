"""A directory cache keeps its consensuses in the private "diff-cache"
directory, each a labelled file (one "key value" line per label, a NUL, the
body) in zlib form. Restarted with a newer cached consensus, it makes the
diff from the old one, as text and gzipped; applied here by a small ed
applier of our own, that diff turns the old consensus into the new one."""

import gzip
import hashlib
import os
import re
import signal
import stat
import unittest
import zlib

from zubproc import READY, Daemon, DaemonCase, seed

TIMEOUT = 60
STORED = "Adding consensus, compressed with deflate"
DIFF_STORED_GZIP = "compressed with gzip"
DIFF_STORED = re.compile(r"Adding consensus diff from [0-9A-F]{64} to [0-9A-F]{64}, "
                         r"compressed with gzip")
CONSENSUS_LABELS = ["compression", "sha3-digest", "document-type", "consensus-flavor",
                    "sha3-digest-as-signed", "sha3-digest-uncompressed", "consensus-signatories",
                    "consensus-valid-after", "consensus-fresh-until", "consensus-valid-until"]
DIFF_LABELS = ["sha3-digest", "document-type", "target-sha3-digest", "from-sha3-digest",
               "consensus-flavor", "consensus-valid-after", "from-valid-after",
               "sha3-digest-uncompressed", "consensus-signatories", "consensus-fresh-until",
               "consensus-valid-until"]


def sha3(data):
    if isinstance(data, str):
        data = data.encode()
    return hashlib.sha3_256(data).hexdigest().upper()


def signed_part(text):
    """From the start through the space after the first "directory-signature"."""
    end = text.index("\ndirectory-signature ") + len("\ndirectory-signature ")
    return text[:end]


def read_entries(directory):
    """(labels as a list of pairs, body bytes) of every numbered file."""
    entries = []
    for name in sorted(os.listdir(directory)):
        if not name.isdigit():
            continue
        with open(os.path.join(directory, name), "rb") as f:
            data = f.read()
        head, body = data.split(b"\0", 1)
        labels = [tuple(line.split(" ", 1)) for line in head.decode().splitlines()]
        entries.append((labels, body))
    return entries


def apply_ed_diff(base, diff):
    """The text a consensus diff makes of `base`, and the two digests of its
    header. Commands stand last line first, so each applies to the lines as
    they were."""
    lines = diff.split("\n")
    assert lines[-1] == "", "a diff ends with a newline"
    lines = lines[:-1]
    assert lines[0] == "network-status-diff-version 1", lines[0]
    word, base_digest, target_digest = lines[1].split(" ")
    assert word == "hash"
    original = base.split("\n")[:-1]
    out = list(original)
    i = 2
    while i < len(lines):
        m = re.fullmatch(r"(\d+)(?:,(\d+|\$))?([acd])", lines[i])
        assert m, lines[i]
        start = int(m.group(1))
        end = start if m.group(2) is None else (
            len(original) if m.group(2) == "$" else int(m.group(2)))
        i += 1
        added = []
        if m.group(3) in "ac":
            while lines[i] != ".":
                added.append(lines[i])
                i += 1
            i += 1
        if m.group(3) == "a":
            out[start:start] = added
        else:
            out[start - 1:end] = added
    return "\n".join(out) + "\n", base_digest, target_digest


class DiffCache(DaemonCase):
    prefix = "zub-diff-cache-"

    def setUp(self):
        super().setUp()
        self.data = os.path.join(self.tmp, "data")
        os.mkdir(self.data, 0o700)
        seed("certs", self.data)
        self.zubrc = os.path.join(self.tmp, "zubrc")
        with open(self.zubrc, "w") as f:
            f.write(seed("dirauthority", self.data))
            f.write("Nickname cache1\nORPort 127.0.0.1:auto\nDirPort 127.0.0.1:auto\n"
                    "DisableNetwork 1\nLog info stdout\n")

    def consensus(self, **times):
        seed("consensus", self.data, flavor="ns", **times)
        with open(os.path.join(self.data, "cached-consensus")) as f:
            return f.read()

    def run_until(self, wanted):
        """Starts the daemon, waits until it logs `wanted`, and stops it."""
        d = Daemon(self.data, "-f", self.zubrc, env=self.env, cwd=self.tmp)
        self.daemons.append(d)
        self.assertTrue(d.wait_for(READY, TIMEOUT), d.output)
        self.assertTrue(d.wait_for(wanted, TIMEOUT), d.output)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(TIMEOUT), 0, d.output)
        return d

    def test_consensus_then_diff_to_a_newer_one(self):
        old = self.consensus(valid_after=-3600, fresh_until=0, valid_until=7200)
        self.run_until(STORED)
        cache = os.path.join(self.data, "diff-cache")
        self.assertEqual(stat.S_IMODE(os.stat(cache).st_mode), 0o700)
        entries = read_entries(cache)
        self.assertEqual(len(entries), 1)
        labels, body = entries[0]
        self.assertEqual([k for k, _ in labels], CONSENSUS_LABELS)
        values = dict(labels)
        self.assertEqual(values["compression"], "deflate")
        self.assertEqual(values["document-type"], "consensus")
        self.assertEqual(values["consensus-flavor"], "ns")
        self.assertEqual(values["sha3-digest"], sha3(body))
        self.assertEqual(zlib.decompress(body).decode(), old)
        self.assertEqual(values["sha3-digest-uncompressed"], sha3(old))
        self.assertEqual(values["sha3-digest-as-signed"], sha3(signed_part(old)))
        self.assertEqual(len(values["consensus-signatories"].split(",")), 3)

        new = self.consensus(valid_after=-600, fresh_until=3000, valid_until=10200, relays=24)
        self.assertNotEqual(new, old)
        d = self.run_until(DIFF_STORED_GZIP)
        self.assertRegex(d.output, DIFF_STORED)
        diffs = [(dict(l), l, b) for l, b in read_entries(cache)
                 if dict(l).get("document-type") == "consensus-diff"]
        self.assertEqual(len(diffs), 2, [d[0] for d in diffs])
        plain = [d for d in diffs if "compression" not in d[0]]
        gzipped = [d for d in diffs if d[0].get("compression") == "gzip"]
        self.assertEqual((len(plain), len(gzipped)), (1, 1))
        values, labels, text = plain[0]
        self.assertEqual([k for k, _ in labels], DIFF_LABELS)
        self.assertEqual([k for k, _ in gzipped[0][1]], ["compression"] + DIFF_LABELS)
        self.assertEqual(gzip.decompress(gzipped[0][2]), text)
        self.assertEqual(values["sha3-digest"], sha3(text))
        self.assertEqual(gzipped[0][0]["sha3-digest"], sha3(gzipped[0][2]))

        result, base_digest, target_digest = apply_ed_diff(old, text.decode())
        self.assertEqual(result, new)
        self.assertEqual(sha3(result), target_digest)
        self.assertEqual(base_digest, sha3(signed_part(old)))
        self.assertEqual(values["target-sha3-digest"], target_digest)
        self.assertEqual(values["from-sha3-digest"], base_digest)
        consensuses = [dict(l) for l, _ in read_entries(cache)
                       if dict(l).get("document-type") == "consensus"]
        self.assertEqual(values["from-valid-after"], min(c["consensus-valid-after"]
                                                         for c in consensuses))
        self.assertEqual(values["consensus-valid-after"], max(c["consensus-valid-after"]
                                                              for c in consensuses))

    def test_unusable_storage_ends_the_process(self):
        self.consensus()
        # A file where the directory should be.
        with open(os.path.join(self.data, "diff-cache"), "w") as f:
            f.write("not a directory\n")
        d = Daemon(self.data, "-f", self.zubrc, env=self.env, cwd=self.tmp)
        self.daemons.append(d)
        self.assertEqual(d.wait(TIMEOUT), 1, d.output)
        self.assertIn("Error: Couldn't open storage for consensus diffs.", d.output)

    def test_unusable_storage_found_at_a_reload_ends_the_loop(self):
        # A client first; the reload that makes it a relay opens the store.
        with open(os.path.join(self.data, "diff-cache"), "w") as f:
            f.write("not a directory\n")
        client_rc = os.path.join(self.tmp, "client.zubrc")
        with open(client_rc, "w") as f:
            f.write("DisableNetwork 1\nLog info stdout\n")
        d = Daemon(self.data, "-f", client_rc, env=self.env, cwd=self.tmp)
        self.daemons.append(d)
        self.assertTrue(d.wait_for(READY, TIMEOUT), d.output)
        with open(client_rc, "a") as f:
            f.write("Nickname cache1\nORPort 127.0.0.1:auto\nDirPort 127.0.0.1:auto\n")
        d.signal(signal.SIGHUP)
        self.assertEqual(d.wait(TIMEOUT), 1, d.output)
        self.assertIn("Error: Couldn't open storage for consensus diffs.", d.output)
        # An orderly exit: the cleanup ran.
        self.assertIn("Unlocking", d.output)


if __name__ == "__main__":
    unittest.main()
