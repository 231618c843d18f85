"""test_examples.py: the example plugins of the plugin reference, loaded by the real daemon and spoken to over 127.0.0.1."""

import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http"))
from httpsupport import Daemon, DEADLINE, parse_response, raw_exchange  # noqa: E402

EXAMPLES = os.environ.get("TESSARYD_EXAMPLES", "")
REFERENCE = os.environ.get("TESSARYD_REFERENCE", "")


def example(name):
    with open(os.path.join(EXAMPLES, name)) as f:
        return f.read()


def request(port, method, path, body=b"", headers=()):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, path)
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    if body:
        head += "Content-Length: %d\r\n" % len(body)
    return parse_response(raw_exchange(port, head.encode() + b"\r\n" + body))


class CounterTest(unittest.TestCase):
    """counter.lua beside the bundled web plugins."""

    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(plugins={"counter.lua": example("counter.lua")}).start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def test_routes(self):
        cases = [
            ("greeting", "GET", "/counter/hello/world", b"", (),
             200, "text/plain; charset=utf-8", b"Hello, world!\n"),
            ("greeting without a body", "HEAD", "/counter/hello/world", b"", (),
             200, "text/plain; charset=utf-8", b""),
            ("echo", "POST", "/counter/echo", b"a=1&b=2", (("Content-Type", "text/x-test"),),
             200, "text/x-test", b"a=1&b=2"),
            ("echo of nothing", "POST", "/counter/echo", b"", (),
             400, "text/plain; charset=utf-8", b"nothing to echo\n"),
            ("no token, no entry", "GET", "/counter/private/stats", b"", (("Authorization", "Bearer "),),
             401, "application/json", b'{"error":"sign in first"}\n'),
        ]
        for name, method, path, body, headers, status, ctype, want in cases:
            with self.subTest(name):
                got_status, got_headers, got_body = request(self.daemon.port, method, path, body, headers)
                self.assertEqual(got_status, status)
                self.assertEqual(got_headers["content-type"], ctype)
                self.assertEqual(got_headers["x-example"], "counter")
                self.assertEqual(got_body, want)

    def test_a_streamed_countdown(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=DEADLINE)
        try:
            conn.request("GET", "/counter/countdown/3")
            res = conn.getresponse()
            self.assertEqual(res.getheader("Transfer-Encoding"), "chunked")
            self.assertEqual(res.read(), b"3\n2\n1\n0\n")
        finally:
            conn.close()

    def test_paths_outside_the_routes_are_left_to_the_dispatcher(self):
        cases = [
            # The capture takes letters, digits and '_' only.
            ("no route matches", "GET", "/counter/hello/a-b", 404),
            ("a route for another method", "GET", "/counter/echo", 405),
        ]
        for name, method, path, status in cases:
            with self.subTest(name):
                got_status, got_headers, _ = request(self.daemon.port, method, path)
                self.assertEqual(got_status, status)
                self.assertEqual(got_headers["x-example"], "counter")
        # The filter leaves other paths alone.
        _, headers, _ = request(self.daemon.port, "GET", "/hello")
        self.assertNotIn("x-example", headers)

    def test_a_worker_keeps_nothing_but_sees_the_start_up_state(self):
        seen = []
        for _ in range(3):
            status, _, body = request(self.daemon.port, "GET", "/counter/visits")
            self.assertEqual(status, 200)
            seen.append(json.loads(body))
        self.assertEqual([s["visits"] for s in seen], [1, 1, 1])
        self.assertEqual(len({s["started"] for s in seen}), 1)
        self.assertGreater(seen[0]["started"], 0)

    def test_requests_of_one_connection_share_the_worker_state(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=DEADLINE)
        visits = []
        for _ in range(3):
            conn.request("GET", "/counter/visits")
            visits.append(json.loads(conn.getresponse().read())["visits"])
        conn.close()
        self.assertEqual(visits, [1, 2, 3])

    def test_the_references_curl_sample_is_what_curl_shows(self):
        if not shutil.which("curl"):
            self.skipTest("curl is not installed")
        with open(REFERENCE) as f:
            sample = re.search(r"^```console\n\$ curl -i (http://\S+)\n(.*?)^```$", f.read(), re.M | re.S)
        path = re.sub(r"^http://[^/]+", "", sample.group(1))
        done = subprocess.run(["curl", "--silent", "-i", "--max-time", str(int(DEADLINE)),
                               "http://127.0.0.1:%d%s" % (self.daemon.port, path)],
                              capture_output=True, text=True, timeout=DEADLINE + 5)
        # The date is the one thing that differs.
        def lines(text):
            return [re.sub(r"^Date: .*", "Date:", line) for line in text.replace("\r\n", "\n").splitlines()]
        self.assertEqual(lines(done.stdout), lines(sample.group(2)))

    def test_nothing_on_standard_error(self):
        request(self.daemon.port, "GET", "/counter/hello/x")
        self.assertEqual(self.daemon.reports(), "")


class EchoTest(unittest.TestCase):
    """echo.lua alone in a plugin directory of its own."""

    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(plugins={"echo.lua": example("echo.lua")}, bundled=False).start()
        cls.source = os.path.join(cls.daemon.plugin_dir, "echo.lua")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.daemon.port), timeout=DEADLINE)
        self.addCleanup(s.close)
        self.assertEqual(self.read_exactly(s, len(b"echo ready\r\n")), b"echo ready\r\n")
        return s

    def read_exactly(self, s, n):
        data = b""
        while len(data) < n:
            part = s.recv(n - len(data))
            if not part:
                break
            data += part
        return data

    def read_to_end(self, s):
        data = b""
        while True:
            part = s.recv(65536)
            if not part:
                return data
            data += part

    def test_a_conversation(self):
        s = self.connect()
        for line in [b"hello\r\n", b"bytes \x00\xff kept\n"]:
            s.sendall(line)
            self.assertEqual(self.read_exactly(s, len(line)), line)
        s.sendall(b"self\n")
        with open(self.source, "rb") as f:
            text = f.read()
        self.assertEqual(self.read_exactly(s, len(text)), text)
        s.sendall(b"quit\r\n")
        self.assertEqual(self.read_to_end(s), b"bye\r\n")

    def test_a_client_that_closes_its_side_is_let_go(self):
        s = self.connect()
        s.sendall(b"last words\n")
        s.shutdown(socket.SHUT_WR)
        self.assertEqual(self.read_to_end(s), b"last words\n")
        self.assertEqual(self.daemon.reports(), "")


class CounterSettingsTest(unittest.TestCase):
    """counter.lua reading its own section of the configuration package."""

    def test_greeting_from_the_configuration(self):
        def config(port):
            return ("config tessaryd 'tessaryd'\n"
                    f"\toption port '{port}'\n"
                    f"\toption path '{daemon.plugin_dir}'\n"
                    "config counter 'counter'\n"
                    "\toption greeting 'Hi'\n")
        daemon = Daemon(plugins={"counter.lua": example("counter.lua")}, config=config)
        with daemon:
            status, _, body = request(daemon.port, "GET", "/counter/hello/world")
            self.assertEqual((status, body), (200, b"Hi, world!\n"))
            self.assertEqual(daemon.reports(), "")


    def test_the_private_endpoint_behind_its_guard(self):
        def config(port):
            return ("config tessaryd 'tessaryd'\n"
                    f"\toption port '{port}'\n"
                    f"\toption path '{daemon.plugin_dir}'\n"
                    "config counter 'counter'\n"
                    "\toption token 'sesame'\n")
        daemon = Daemon(plugins={"counter.lua": example("counter.lua")}, config=config)
        with daemon:
            cases = [
                ("no token", (), 401),
                ("a wrong token", (("Authorization", "Bearer open"),), 401),
                ("the token", (("Authorization", "Bearer sesame"),), 200),
                ("the token and a cookie", (("Authorization", "Bearer sesame"),
                                            ("Cookie", "last_visit=1700000000")), 200),
            ]
            for name, headers, want in cases:
                with self.subTest(name):
                    status, got, body = request(daemon.port, "GET", "/counter/private/stats", headers=headers)
                    self.assertEqual(status, want)
                    self.assertEqual(got["content-type"], "application/json")
                    answer = json.loads(body)
                    if want == 401:
                        self.assertEqual(answer, {"error": "sign in first"})
                        self.assertEqual(got["www-authenticate"], 'Bearer realm="counter"')
                    else:
                        self.assertEqual(answer["visits"], 0)
                        self.assertEqual(answer["last_visit"], 1700000000 if "cookie" in name else None)
                        self.assertRegex(got["set-cookie"], r"^last_visit=\d+; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax$")
            # A body is not read for a guard's answer.
            status, _, _ = request(daemon.port, "POST", "/counter/private/stats", body=b"x" * 5000)
            self.assertEqual(status, 401)
            self.assertEqual(daemon.reports(), "")


class TestKitExampleTest(unittest.TestCase):
    def test_counter_test_passes_under_busted(self):
        busted = shutil.which("busted")
        if not busted:
            self.skipTest("busted is not installed (Debian package lua-busted)")
        modules = os.environ.get("TESSARYD_LUA_MODULES", "")
        env = dict(os.environ, LUA_PATH=modules + "/?.lua;;", LUA_CPATH=modules + "/?.so;;")
        done = subprocess.run([busted, "--output=TAP", os.path.join(EXAMPLES, "counter_test.lua")],
                              env=env, capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("ok 3 ", done.stdout)


class PanelTest(unittest.TestCase):
    """panel.lua beside the bundled web plugins: the login form, the session
    it starts, and the WebSocket and event stream behind it."""

    @classmethod
    def setUpClass(cls):
        cls.state = tempfile.mkdtemp(prefix="tessaryd-panel-")
        cls.daemon = Daemon(plugins={"panel.lua": example("panel.lua")},
                            env={"STATE_DIRECTORY": cls.state}).start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        shutil.rmtree(cls.state, ignore_errors=True)

    def login(self, password):
        body = urllib.parse.urlencode({"user": "admin", "password": password}).encode()
        return request(self.daemon.port, "POST", "/panel/login", body,
                       [("Content-Type", "application/x-www-form-urlencoded")])

    def test_the_login_form_and_its_session(self):
        status, headers, _ = request(self.daemon.port, "GET", "/panel/")
        self.assertEqual((status, headers["location"]), (303, "/panel/login"))
        status, _, body = request(self.daemon.port, "GET", "/panel/login")
        self.assertEqual(status, 200)
        self.assertIn(b'type="password"', body)
        self.assertEqual(self.login("wrong")[0], 401)
        status, headers, _ = self.login("correct horse")
        self.assertEqual((status, headers["location"]), (303, "/panel/"))
        cookie = headers["set-cookie"].split(";")[0]
        self.assertIn("SameSite=Strict", headers["set-cookie"])
        status, _, body = request(self.daemon.port, "GET", "/panel/", headers=[("Cookie", cookie)])
        self.assertEqual((status, body), (200, b"signed in as admin\n"))
        status, _, _ = request(self.daemon.port, "POST", "/panel/logout",
                               headers=[("Cookie", cookie), ("Sec-Fetch-Site", "cross-site")])
        self.assertEqual(status, 403)

        # The WebSocket and the event stream, with the session.
        with socket.create_connection(("127.0.0.1", self.daemon.port), timeout=DEADLINE) as s:
            s.sendall(b"GET /panel/shout HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                      b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: shout.v1\r\n"
                      b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: " + cookie.encode() + b"\r\n\r\n"
                      + bytes([0x81, 0x82, 0, 0, 0, 0]) + b"hi")
            got = b""
            while not got.endswith(b"HI"):
                chunk = s.recv(4096)
                self.assertTrue(chunk, got)
                got += chunk
            self.assertTrue(got.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"), got)
            self.assertIn(b"\r\nSec-WebSocket-Protocol: shout.v1\r\n", got)
        done = subprocess.run(["curl", "-sN", "--max-time", "3", "-H", "Cookie: " + cookie, "-H", "Last-Event-ID: 41",
                               "http://127.0.0.1:%d/panel/count" % self.daemon.port],
                              capture_output=True, text=True, timeout=DEADLINE)
        self.assertTrue(done.stdout.startswith("event: count\nid: 42\ndata: 42\n\nevent: count\nid: 43\n"),
                        done.stdout)


class ReferenceTest(unittest.TestCase):
    """The plugin reference shows the examples and the demo site as they are."""

    def test_every_listing_is_taken_from_an_example_in_order(self):
        with open(REFERENCE) as f:
            listings = re.findall(r"^```lua\n(.*?)^```$", f.read(), re.M | re.S)
        self.assertEqual(len(listings), 10)
        sources = {name: example(name).splitlines() for name in ("counter.lua", "echo.lua", "counter_test.lua", "panel.lua")}
        with open(os.path.join(os.environ["TESSARYD_PLUGINS"], "site.lua")) as f:
            sources["site.lua"] = f.read().splitlines()
        for listing in listings:
            lines = [line for line in listing.splitlines() if line.strip()]
            with self.subTest(lines[0]):
                # Some example holds every line of the listing, in the same order.
                def holds(source):
                    rest = iter(source)
                    return all(line in rest for line in lines)
                self.assertTrue(any(holds(src) for src in sources.values()),
                                "a listing differs from both examples:\n" + listing)


if __name__ == "__main__":
    unittest.main()
