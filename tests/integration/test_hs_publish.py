"""An onion service on a voted network picks introduction points for both
of its descriptors, establishes them, uploads each descriptor to the
directories responsible for it, and those directories store it; a
controller reads the current descriptor back; restarted, the service keeps
its keys and its directories take its new descriptors."""

import os
import re
import signal
import unittest

import zubproc
from controller import Controller
from relaycells import Ed25519Key
from test_hs_service import onion_address
from testnet import OnionNetworkCase, onion_hostname

PAGE = b"<html><body>An onion service of the test network.</body></html>\n"
UPLOAD_TO = re.compile(r'Service "([a-z2-7]{56})" (current|next) descriptor of revision \d+ '
                       r'initiated upload request to \$[0-9A-F]{40}~(\w+) at ')
STORED = "Publish request for HS descriptor handled successfully."
KEY_FILES = ("hs_ed25519_secret_key", "hs_ed25519_public_key", "hostname")


def read(path):
    with open(path, "rb") as f:
        return f.read()


class ServicePublishes(OnionNetworkCase):
    prefix = "zub-hs-publish-"
    bodies = {"/": PAGE}

    def test_a_service_uploads_both_descriptors_and_its_directories_store_them(self):
        self.net.start()
        for a in self.net.authorities:
            self.assertTrue(a.daemon.wait_for("Published microdesc consensus", 120),
                            a.daemon.output)
        # Relays are named in the upload lines only without safe logging.
        ports = os.path.join(self.tmp, "service.ports")
        service = self.net.add_service(self.web.port, "SafeLogging", "0", "ControlPort", "auto",
                                       "ControlPortWriteToFile", ports, timeout=120,
                                       circuit=True)
        address = onion_hostname(service)
        for kind in ("current", "next"):
            # A fresh descriptor gets the 3 wanted points and 2 extra.
            picked = 'Service "%s" just picked 5 intro points and wanted 3 for %s descriptor' % (
                address, kind)
            uploading = "Initiating upload for hidden service %s descriptor for service \"%s\"" % (
                kind, address)
            for line in (picked, uploading):
                self.assertTrue(service.wait_for(line, 180), line + "\n" + service.output[-8000:])
        self.assertTrue(service.wait_for_count("Uploading hidden service descriptor: finished with "
                                               "status 200", 2, 120), service.output[-8000:])

        uploads = [m.groups() for m in UPLOAD_TO.finditer(service.output)]
        self.assertEqual({address}, {a for a, _, _ in uploads})
        self.assertEqual({"current", "next"}, {k for _, k, _ in uploads})
        # Every responsible directory is a member of the network (the
        # authorities are directories too), and each one the service
        # uploaded to stores what it got.
        by_name = {m.nickname: m for m in self.net.relays + self.net.authorities}
        names = {n for _, _, n in uploads}
        self.assertLessEqual(names, set(by_name))
        for name in names:
            d = by_name[name].daemon
            self.assertTrue(d.wait_for(STORED, 120), name + "\n" + d.output[-5000:])
        self.assertNotIn("Invalid HS descriptor", "".join(d.output for d in self.net.daemons()))

        # A controller reads the current descriptor back; a service not
        # hosted here has none.
        with Controller.from_port_file(ports, timeout=60) as c:
            c.authenticate()
            r = c.command("GETINFO hs/service/desc/id/" + address)
            self.assertTrue(r.ok, r)
            self.assertRegex(r.raw(), r"hs-descriptor 3\s+descriptor-lifetime 180\s")
            self.assertRegex(r.raw(), r"\ssignature \S+")
            r = c.command("GETINFO hs/service/desc/id/" + onion_address(Ed25519Key().public))
            self.assertEqual((551, "Not found in cache"), (r.code, r.text), r)

        # Stopped and started again, the service keeps its keys and address,
        # and the directories take its new descriptors over the old ones.
        files = {n: read(os.path.join(service.hs_dir, n)) for n in KEY_FILES}
        stored = {n: by_name[n].daemon.output.count(STORED) for n in by_name}
        first = service
        first.signal(signal.SIGTERM)
        self.assertEqual(0, first.wait(30), first.output[-3000:])
        self.assertNotIn("Bug:", first.output)
        service = self.net.restart_service(service.index, timeout=120, circuit=True)
        self.assertEqual(files, {n: read(os.path.join(service.hs_dir, n)) for n in KEY_FILES})
        self.assertTrue(service.wait_for_count("Uploading hidden service descriptor: finished with "
                                               "status 200", 2, 180), service.output[-8000:])
        again = {n for _, _, n in (m.groups() for m in UPLOAD_TO.finditer(service.output))}
        self.assertTrue(again)
        for name in again:
            d = by_name[name].daemon
            self.assertTrue(d.wait_for_count(STORED, stored[name] + 1, 120),
                            name + "\n" + d.output[-5000:])
        self.assertNotIn("Invalid HS descriptor", "".join(d.output for d in self.net.daemons()))

        self.net.check_clean_shut_down(self)


if __name__ == "__main__":
    unittest.main()
