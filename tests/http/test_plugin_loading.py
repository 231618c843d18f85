"""test_plugin_loading.py: the daemon on the shared table of plugin-loading cases, which the test kit's loader meets too."""

import json
import os
import socket
import unittest

from httpsupport import Daemon, DEADLINE

CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "plugin_loading.json")


class PluginLoadingTest(unittest.TestCase):
    def test_cases(self):
        with open(CASES) as f:
            cases = json.load(f)["cases"]
        for case in cases:
            with self.subTest(case["name"]):
                files = {rel: text.encode() for rel, text in case["files"].items()}
                files["probe.lua"] = ("function accept() sockio_write(tostring(%s)) end" % case["probe"]).encode()
                daemon = Daemon(bundled=False, files=files)
                try:
                    daemon.start()
                    with socket.create_connection(("127.0.0.1", daemon.port), timeout=DEADLINE) as s:
                        got = b""
                        while True:
                            piece = s.recv(4096)
                            if not piece:
                                break
                            got += piece
                    self.assertEqual(got.decode(), case["want"])
                finally:
                    daemon.stop()


if __name__ == "__main__":
    unittest.main()
