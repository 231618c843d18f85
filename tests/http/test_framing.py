"""test_framing.py: how requests are framed and named (lengths, expectations, empty lines, Host, chunked bodies) and what reaches standard error and the client from a handler."""

import socket
import unittest

from httpsupport import DEADLINE, Daemon, parse_response, raw_exchange

# Routes that show the host a request is for, echo a body, raise with the
# path, and set headers that must not be sent.
PROBE = r"""
function register()
  httpd.route("GET", "/host", function(req, res)
    return tostring(req.host) .. " " .. tostring(req.headers["host"])
  end)
  httpd.route("POST", "/echo", function(req, res) return req.body end)
  httpd.route("GET", "/fail/(.*)", function(req, res, rest) error("no " .. rest, 0) end)
  httpd.route("GET", "/headers", function(req, res)
    res.headers["X-Vt"] = "a\vb"
    res.headers["X-Del"] = "a\127b"
    res.headers["X-Tab"] = "a\tb"
    res.headers["X\nForged"] = "1"
    return "ok"
  end)
end
"""


def responses(data):
    """The statuses and bodies of every answer in data."""
    out = []
    while data:
        status, headers, rest = parse_response(data)
        length = int(headers.get("content-length", "0"))
        out.append((status, rest[:length]))
        data = rest[length:]
    return out


class FramingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(plugins={"probe.lua": PROBE}).start()
        cls.port = cls.daemon.port

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def exchange(self, data):
        return responses(raw_exchange(self.port, data))

    def test_lengths_and_expectations(self):
        post = b"POST /echo HTTP/1.1\r\nHost: a\r\n"
        cases = [
            # name, request, answers
            ("leading zeros of a length", post + b"Content-Length: 0000000000000005\r\n\r\nhello",
             [(200, b"hello")]),
            ("a length of 16 digits over the limit", post + b"Content-Length: 1000000000000000\r\n\r\n",
             [(413, b"413 Content Too Large\n")]),
            ("100-continue twice in one field",
             post + b"Expect: 100-continue, 100-Continue\r\nContent-Length: 2\r\n\r\nhi",
             [(100, b""), (200, b"hi")]),
            ("100-continue in two fields",
             post + b"Expect: 100-continue\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
             [(100, b""), (200, b"hi")]),
            ("another expectation in the list",
             post + b"Expect: 100-continue, tea\r\nContent-Length: 2\r\n\r\nhi",
             [(417, b"417 Expectation Failed\n")]),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                self.assertEqual(self.exchange(data), want)

    def test_an_empty_line_then_the_end_is_no_request(self):
        hello = b"GET /host HTTP/1.1\r\nHost: a\r\n\r\n"
        cases = [
            ("after a request", hello + b"\r\n", [(200, b"a a")]),
            ("after a body", b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi\r\n",
             [(200, b"hi")]),
            ("alone", b"\r\n\r\n", []),
            ("before half a request line", hello + b"\r\nGE", [(200, b"a a"), (400, b"400 Bad Request\n")]),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                self.assertEqual(self.exchange(data), want)

    def test_the_host_a_request_is_for(self):
        cases = [
            ("Host field", b"GET /host HTTP/1.1\r\nHost: Example.test:8080\r\n\r\n",
             (200, b"Example.test:8080 Example.test:8080")),
            ("an empty Host", b"GET /host HTTP/1.1\r\nHost:\r\n\r\n", (200, b" ")),
            ("an IP literal", b"GET /host HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", (200, b"[::1]:80 [::1]:80")),
            ("HTTP/1.0 without Host", b"GET /host HTTP/1.0\r\n\r\n", (200, b"nil nil")),
            ("the authority of an absolute-form target replaces Host",
             b"GET http://other.test:81/host HTTP/1.1\r\nHost: a\r\n\r\n",
             (200, b"other.test:81 other.test:81")),
            ("a Host that is no host", b"GET /host HTTP/1.1\r\nHost: a/b\r\n\r\n", (400, b"400 Bad Request\n")),
            ("a port that is no number", b"GET /host HTTP/1.1\r\nHost: a:b\r\n\r\n", (400, b"400 Bad Request\n")),
            ("user information", b"GET /host HTTP/1.1\r\nHost: u@a\r\n\r\n", (400, b"400 Bad Request\n")),
            ("an invalid Host in HTTP/1.0", b"GET /host HTTP/1.0\r\nHost: a b\r\n\r\n",
             (400, b"400 Bad Request\n")),
            ("user information in the target", b"GET http://u@a/host HTTP/1.1\r\nHost: a\r\n\r\n",
             (400, b"400 Bad Request\n")),
            ("an empty authority", b"GET http:///host HTTP/1.1\r\nHost: a\r\n\r\n", (400, b"400 Bad Request\n")),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                self.assertEqual(self.exchange(data), [want])

    def test_chunked_bodies_of_many_chunks_and_their_extensions(self):
        head = b"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        body = bytes(range(256)) * 400
        small = b"".join(b"1\r\n%s\r\n" % body[i:i + 1] for i in range(len(body))) + b"0\r\n\r\n"
        with self.subTest("100,000 chunks of one byte"):
            self.assertEqual(self.exchange(head + small), [(200, body)])
        # Extensions are ignored, and bounded: 16 KiB over all chunks.
        extended = lambda n: b"".join(b"1;e=%s\r\nx\r\n" % (b"v" * 1000) for _ in range(n)) + b"0\r\n\r\n"
        with self.subTest("extensions within the bound"):
            self.assertEqual(self.exchange(head + extended(16)), [(200, b"x" * 16)])
        with self.subTest("extensions past the bound"):
            self.assertEqual(self.exchange(head + extended(17)), [(413, b"413 Content Too Large\n")])


class ReportTest(unittest.TestCase):
    def test_what_comes_from_the_client_cannot_forge_a_line(self):
        with Daemon(plugins={"probe.lua": PROBE}) as daemon:
            answers = responses(raw_exchange(
                daemon.port, b"GET /fail/x%0ahttpd:%20site:%20forged HTTP/1.1\r\nHost: a\r\n\r\n"
                b"GET /headers HTTP/1.1\r\nHost: a\r\n\r\n"))
            err = daemon.reports()
        self.assertEqual([a[0] for a in answers], [500, 200])
        lines = err.splitlines()
        self.assertEqual(len(lines), 4, err)
        for line in lines:
            self.assertTrue(line.startswith("httpd: "), line)
        self.assertFalse(any(line.startswith("httpd: site:") for line in lines), err)
        self.assertIn("/fail/x\\x0ahttpd: site: forged", err)
        self.assertIn('dropped the response header "X\\x0aForged"', err)

    def test_header_values_with_control_bytes_are_not_sent(self):
        with Daemon(plugins={"probe.lua": PROBE}) as daemon:
            data = raw_exchange(daemon.port, b"GET /headers HTTP/1.1\r\nHost: a\r\n\r\n")
        status, headers, body = parse_response(data)
        self.assertEqual((status, body), (200, b"ok"))
        self.assertNotIn("x-vt", headers)
        self.assertNotIn("x-del", headers)
        self.assertEqual(headers["x-tab"], "a\tb")
        self.assertFalse(any("forged" in name for name in headers))


if __name__ == "__main__":
    unittest.main()
