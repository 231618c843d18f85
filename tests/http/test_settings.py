"""test_settings.py: the bundled web plugins take their settings from section httpd of the configuration package, changed with the real uci command and a restart."""

import os
import socket
import subprocess
import unittest

from httpsupport import Daemon, DEADLINE, parse_response, raw_exchange, request

UCI = os.environ.get("UCI_BIN", "")


class SettingsTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon()
        self.addCleanup(self.daemon.stop)
        self.daemon.start()
        # The restart takes the configuration package as uci left it.
        self.daemon.config = lambda port: self.package()

    def package(self):
        with open(os.path.join(self.daemon.confdir, "tessaryd")) as f:
            return f.read()

    def uci(self, *args):
        """The uci command on the daemon's configuration directory, with a
        save directory and an override directory of the test's own."""
        dirs = ["-c", self.daemon.confdir, "-t", os.path.join(self.daemon.dir, "uci-save"),
                "-C", os.path.join(self.daemon.dir, "no-override")]
        done = subprocess.run([UCI] + dirs + list(args), capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual((done.stderr, done.returncode), ("", 0), args)
        return done.stdout

    def long_line_status(self, length):
        """The status of a request whose request line is `length` bytes."""
        line = "GET /%s HTTP/1.1" % ("a" * (length - 14))
        self.assertEqual(len(line), length)
        head = line + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
        return parse_response(raw_exchange(self.daemon.port, head.encode()))[0]

    def test_hello_text_and_a_limit_from_uci(self):
        res, body = request(self.daemon.port, "GET", "/hello")
        self.assertEqual(body, b"Hello, world!\n")
        self.assertEqual(self.long_line_status(200), 404)

        self.uci("set", "tessaryd.httpd=httpd")
        self.uci("set", "tessaryd.httpd.hello_text=Hello from uci, 'quoted'")
        self.uci("set", "tessaryd.httpd.max_request_line=100")
        self.assertEqual(self.uci("changes", "tessaryd"), """\
tessaryd.httpd='httpd'
tessaryd.httpd.hello_text='Hello from uci, '\\''quoted'\\'''
tessaryd.httpd.max_request_line='100'
""")
        self.uci("commit", "tessaryd")
        self.daemon.restart()

        res, body = request(self.daemon.port, "GET", "/hello")
        self.assertEqual(body, b"Hello from uci, 'quoted'\n")
        self.assertEqual(self.long_line_status(100), 404)
        self.assertEqual(self.long_line_status(101), 414)
        self.assertEqual(self.daemon.stderr(), "")

    def test_a_value_of_the_wrong_form_is_reported_once_and_its_default_kept(self):
        self.uci("set", "tessaryd.httpd=httpd")
        self.uci("set", "tessaryd.httpd.max_request_line=lots")
        self.uci("set", "tessaryd.httpd.keepalive=maybe")
        self.uci("add_list", "tessaryd.httpd.server=a")
        self.uci("set", "tessaryd.httpd.dotfiles=yes")
        self.uci("commit", "tessaryd")
        self.daemon.restart()
        for _ in range(3):
            self.assertEqual(self.long_line_status(8192), 404)
        self.assertEqual(self.long_line_status(8193), 414)
        # Several requests on one connection: keepalive stayed on.
        with socket.create_connection(("127.0.0.1", self.daemon.port), timeout=DEADLINE) as s:
            for _ in range(2):
                s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertIn(b"Hello, world!\n", s.recv(65536))
        self.assertEqual(self.daemon.stderr(), """\
httpd: tessaryd.httpd.keepalive: 'maybe' is not 1, 0, true, false, yes, no, on or off; the default true stays
httpd: tessaryd.httpd.max_request_line: 'lots' is not a number; the default 8192 stays
httpd: tessaryd.httpd.server: a list is not text; the default tessaryd stays
""")


if __name__ == "__main__":
    unittest.main()
