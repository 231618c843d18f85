"""test_statuses.py: the status of every kind of bad request, and the headers that every answer carries."""

import os
import socket
import unittest

from httpsupport import Daemon, IMF_FIXDATE, curl, parse_response, raw_exchange, read_all, request, DEADLINE

BOOM_PLUGIN = """-- boom.lua: a route whose handler raises.
function register()
  httpd.route("GET", "/boom", function() error("kaboom: private detail") end)
end
"""


class StatusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(timeout=1, plugins={"boom.lua": BOOM_PLUGIN}).start()
        cls.port = cls.daemon.port
        cls.big_body = os.path.join(cls.daemon.dir, "big-body")
        with open(cls.big_body, "wb") as f:
            f.write(b"x" * (2 * 1024 * 1024))

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def check_answer(self, data, status, keeps=False):
        """The answer's head and length; an answer that ends the connection
        says so, unless `keeps` (a request that was read whole, whose
        connection stays open)."""
        got, headers, body = parse_response(data)
        self.assertEqual(got, status, data[:300])
        self.assertRegex(headers.get("date", ""), IMF_FIXDATE)
        self.assertEqual(headers.get("server"), "tessaryd")
        self.assertEqual(headers.get("connection"), None if keeps else "close")
        self.assertEqual(int(headers["content-length"]), len(body))
        return headers, body

    def test_bad_requests(self):
        long_target = b"/" + b"a" * 9000
        header_block = b"".join(b"X-%d: %s\r\n" % (i, b"v" * 1000) for i in range(33))
        cases = [
            ("malformed request line", b"GET /\r\n\r\n", 400),
            ("malformed header", b"GET / HTTP/1.1\r\nHost: a\r\nno colon here\r\n\r\n", 400),
            ("missing Host", b"GET / HTTP/1.1\r\n\r\n", 400),
            ("bad escape", b"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400),
            ("cut short", b"GET / HTTP/1.1\r\nHost: a\r\n", None),
            ("not found", b"GET /no/such/page HTTP/1.1\r\nHost: a\r\n\r\n", 404),
            ("method not allowed on a route", b"DELETE /hello HTTP/1.1\r\nHost: a\r\n\r\n", 405),
            ("method not allowed on a file", b"PUT /style.css HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 405),
            ("body over the limit",
             b"POST /form HTTP/1.1\r\nHost: a\r\nContent-Length: 1048577\r\n\r\n", 413),
            ("over-long target", b"GET " + long_target + b" HTTP/1.1\r\nHost: a\r\n\r\n", 414),
            ("over-long header block", b"GET / HTTP/1.1\r\nHost: a\r\n" + header_block + b"\r\n", 431),
            ("unknown method", b"BREW /pot HTTP/1.1\r\nHost: a\r\n\r\n", 501),
            ("unknown transfer coding", b"POST /form HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: br, chunked\r\n\r\n0\r\n\r\n", 501),
            ("Content-Length beside chunked",
             b"POST /form HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            ("bare LF", b"GET / HTTP/1.1\nHost: a\n\n", 400),
            ("unsupported version", b"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505),
            ("handler raises", b"GET /boom HTTP/1.1\r\nHost: a\r\n\r\n", 500),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                if status is None:
                    # The client half-closes after a partial request.
                    with socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE) as s:
                        s.sendall(request)
                        s.shutdown(socket.SHUT_WR)
                        data = read_all(s)
                    status = 400
                else:
                    data = raw_exchange(self.port, request)
                headers, body = self.check_answer(data, status, keeps=status in (404, 405, 500))
                self.assertEqual(body, b"%d %s\n" % (status, parse_reason(data)))
                if status == 405:
                    self.assertEqual(headers.get("allow"), "GET, HEAD")

    def test_oversized_body_gets_its_answer(self):
        # The client sends the whole body before it reads; the answer must
        # not be lost to a reset.
        for _ in range(3):
            res, body = request(self.port, "POST", "/form", b"x" * (3 * 1024 * 1024),
                                {"Content-Type": "application/x-www-form-urlencoded"})
            self.assertEqual(res.status, 413)
            self.assertEqual(body, b"413 Content Too Large\n")

    def test_allow_lists_the_route_methods(self):
        data = raw_exchange(self.port, b"GET /form HTTP/1.1\r\nHost: a\r\n\r\n")
        headers, _ = self.check_answer(data, 405, keeps=True)
        self.assertEqual(headers["allow"], "POST")

    def test_handler_error_goes_to_stderr_only(self):
        data = raw_exchange(self.port, b"GET /boom HTTP/1.0\r\n\r\n")
        self.check_answer(data, 500)
        self.assertNotIn(b"kaboom", data)
        # The worker writes the error before it answers, so it is there now.
        self.assertIn("kaboom: private detail", self.daemon.stderr())

    def test_silent_client_gets_408(self):
        cases = [("nothing sent", b""), ("request line unfinished", b"GET / HT"),
                 ("body unfinished", b"POST /form HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc")]
        for name, request in cases:
            with self.subTest(name):
                data = raw_exchange(self.port, request, finish=False)
                self.check_answer(data, 408)

    def test_statuses_through_http_client(self):
        cases = [("GET", "/hello", 200), ("HEAD", "/hello", 200), ("GET", "/nope", 404),
                 ("POST", "/hello", 405), ("BREW", "/", 501), ("GET", "/boom", 500)]
        for method, path, status in cases:
            with self.subTest(method + " " + path):
                res, body = request(self.port, method, path)
                self.assertEqual(res.status, status)
                # Only a request that could not be read ends the connection.
                self.assertEqual(res.getheader("Connection"), "close" if status == 501 else None)
                self.assertRegex(res.getheader("Date"), IMF_FIXDATE)
                self.assertEqual(res.getheader("X-Content-Type-Options"), "nosniff")
                if method == "HEAD":
                    self.assertEqual(body, b"")
                    self.assertEqual(res.getheader("Content-Length"), "14")
                else:
                    self.assertEqual(int(res.getheader("Content-Length")), len(body))

    def test_statuses_through_curl(self):
        url = "http://127.0.0.1:%d" % self.port
        cases = [
            ("page", [url + "/hello"], 200),
            ("HEAD", ["--head", url + "/hello"], 200),
            ("HTTP/1.0", ["--http1.0", url + "/hello"], 200),
            ("bad escape", ["--request-target", "/%zz", url + "/"], 400),
            ("not found", [url + "/nope"], 404),
            ("method not allowed", ["--request", "DELETE", url + "/hello"], 405),
            ("body over the limit, with 100-continue",
             ["--header", "Expect: 100-continue", "--data-binary", "@" + self.big_body, url + "/form"], 413),
            ("body over the limit, sent at once",
             ["--header", "Expect:", "--data-binary", "@" + self.big_body, url + "/form"], 413),
            ("over-long target", [url + "/" + "a" * 9000], 414),
            ("over-long header block", ["--header", "X-Big: " + "v" * 33000, url + "/"], 431),
            ("unknown method", ["--request", "BREW", url + "/"], 501),
            ("handler raises", [url + "/boom"], 500),
        ]
        for name, args, status in cases:
            with self.subTest(name):
                done = curl("--output", "/dev/null", "--write-out", "%{http_code}", *args)
                self.assertEqual(done.stdout, b"%d" % status, done.stderr)

    def test_http_1_0(self):
        data = raw_exchange(self.port, b"GET /hello HTTP/1.0\r\n\r\n")
        _, body = self.check_answer(data, 200)
        self.assertEqual(body, b"Hello, world!\n")
        self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"))

    def test_head_sends_headers_alone(self):
        data = raw_exchange(self.port, b"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n")
        self.assertTrue(data.endswith(b"\r\n\r\n"))
        headers, body = parse_response(data)[1:]
        self.assertEqual(body, b"")
        self.assertGreater(int(headers["content-length"]), 0)

    def test_request_in_one_byte_pieces(self):
        data = raw_exchange(self.port, b"GET /hello HTTP/1.1\r\nHost: a\r\n\r\n", chunks=1)
        _, body = self.check_answer(data, 200, keeps=True)
        self.assertEqual(body, b"Hello, world!\n")


def parse_reason(data):
    return data.split(b"\r\n", 1)[0].split(b" ", 2)[2]


if __name__ == "__main__":
    unittest.main()
