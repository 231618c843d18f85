"""test_applications.py: what the web server gives applications: guards, per-route options, cookies and header lists, every reason phrase, streamed bodies in and out, gzip and validators; over the real daemon with curl, http.client and h11."""

import gzip
import http.client
import json
import os
import socket
import tempfile
import time
import unittest

import h11

from httpsupport import Daemon, DEADLINE, curl, parse_response, raw_exchange, read_all, request

HERE = os.path.dirname(os.path.abspath(__file__))

with open(os.path.join(HERE, "plugins", "app.lua")) as f:
    APP = f.read()

TEXT = b"a text file of the document root, served with validators\n" * 40
# Files of the document root: a text with a gzip-coded copy beside it, and
# an image whose copy is never taken (its type is not compressed).
FILES = {"www/cond.txt": TEXT, "www/cond.txt.gz": gzip.compress(TEXT),
         "www/pic.png": b"\x89PNG" + b"\0" * 2000, "www/pic.png.gz": gzip.compress(b"nope")}


def h11_exchange(port, target, headers=(), method="GET"):
    """A request through h11 on a connection of its own: the response and
    its body as h11 read it (h11 raises at any framing error)."""
    client = h11.Connection(h11.CLIENT)
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
        s.sendall(client.send(h11.Request(method=method, target=target,
                                          headers=[("Host", "t")] + list(headers))))
        s.sendall(client.send(h11.EndOfMessage()))
        response, body = None, []
        while True:
            event = client.next_event()
            if event is h11.NEED_DATA:
                client.receive_data(s.recv(65536))
            elif isinstance(event, h11.Response):
                response = event
            elif isinstance(event, h11.Data):
                body.append(event.data)
            elif isinstance(event, h11.EndOfMessage):
                return response, b"".join(body)
            else:
                raise AssertionError("h11 saw %r" % event)


def post_chunked(port, path, pieces):
    """A POST whose body http.client sends chunked, a chunk a piece."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    try:
        conn.request("POST", path, body=iter(pieces), encode_chunked=True,
                     headers={"Transfer-Encoding": "chunked"})
        res = conn.getresponse()
        return res, res.read()
    finally:
        conn.close()


def wait_for(predicate):
    stop = time.monotonic() + DEADLINE
    while time.monotonic() < stop:
        if predicate():
            return True
        time.sleep(0.05)
    return False


class ApplicationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.marks = tempfile.mkdtemp(prefix="tessaryd-app-marks-")
        cls.state = tempfile.mkdtemp(prefix="tessaryd-app-state-")
        cls.daemon = Daemon(plugins={"app.lua": APP}, files=FILES,
                            env={"APP_MARKS": cls.marks, "STATE_DIRECTORY": cls.state}).start()
        cls.port = cls.daemon.port
        # Modified a day ago: a strong validator for If-Range.
        for name in FILES:
            os.utime(os.path.join(cls.daemon.plugin_dir, name), (time.time() - 86400,) * 2)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        for d in (cls.marks, cls.state):
            for name in os.listdir(d):
                os.remove(os.path.join(d, name))
            os.rmdir(d)

    def marked(self, name):
        return os.path.exists(os.path.join(self.marks, name))

    def get(self, path, headers=None):
        res, body = request(self.port, "GET", path, headers=headers)
        return res, body

    # Guards.

    def test_a_guard_answers_before_the_body_and_the_handler(self):
        # A client that waits for "100 Continue" gets the 401 instead, and
        # the handler never runs; so does one that sends a body over any limit.
        cases = [
            ("waits for 100 Continue",
             b"POST /private/data HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"),
            ("body of 1 GB announced",
             b"POST /private/data HTTP/1.1\r\nHost: a\r\nContent-Length: 1073741824\r\n\r\nabc"),
            ("no body", b"GET /private/data HTTP/1.1\r\nHost: a\r\n\r\n"),
        ]
        for name, data in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE) as s:
                    s.sendall(data)
                    head = b""
                    while b"\r\n\r\n" not in head:
                        part = s.recv(65536)
                        self.assertTrue(part, head)
                        head += part
                self.assertTrue(head.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), head)
                self.assertIn(b'WWW-Authenticate: Bearer realm="app"\r\n', head)
        self.assertFalse(self.marked("private"))
        res, body = request(self.port, "POST", "/private/data", body=b"hello",
                            headers={"Authorization": "Bearer good"})
        self.assertEqual((res.status, json.loads(body)), (200, {"got": 5}))

    def test_a_guard_that_raises_gives_500(self):
        res, body = self.get("/explode")
        self.assertEqual((res.status, body), (500, b"500 Internal Server Error\n"))
        self.assertTrue(wait_for(lambda: "httpd: app: GET /explode: " in self.daemon.reports()))
        self.assertIn("the guard broke", self.daemon.reports())

    def test_max_body_of_a_route_both_ways(self):
        cases = [
            ("/small", 10, 200), ("/small", 11, 413),
            ("/large", 2 * 1048576, 200), ("/large", 4 * 1048576 + 1, 413),
            ("/form", 1048576 + 1, 413),  # the setting, for routes without the option
        ]
        for path, size, status in cases:
            with self.subTest(path=path, size=size):
                res, body = request(self.port, "POST", path, body=b"x" * size)
                self.assertEqual(res.status, status, body[:100])
                if status == 200:
                    self.assertEqual(json.loads(body), {"size": size})

    # Header lists and cookies.

    def test_header_lists_numbers_and_two_set_cookie_lines(self):
        data = raw_exchange(self.port, b"GET /headers HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        head = data.split(b"\r\n\r\n")[0].decode().split("\r\n")
        self.assertIn("Set-Cookie: sid=abc; Path=/; HttpOnly; SameSite=Lax", head)
        self.assertIn("Set-Cookie: theme=dark; Path=/; Max-Age=60; HttpOnly; SameSite=Strict", head)
        self.assertIn("X-List: a, b, 3", head)
        self.assertIn("X-Number: 42", head)
        res, _ = self.get("/headers")
        self.assertEqual(len(res.headers.get_all("Set-Cookie")), 2)
        res, body = self.get("/bad-header")
        self.assertEqual(res.status, 500)
        self.assertTrue(wait_for(lambda: '"X-Bad" has a value' in self.daemon.reports()))

    def test_cookies_of_a_request(self):
        data = raw_exchange(self.port, b"GET /cookies HTTP/1.1\r\nHost: a\r\n"
                            b"Cookie: a=1; b=\"two\"\r\nCookie: c=x,y; a=ignored; novalue\r\n\r\n")
        status, _, body = parse_response(data)
        self.assertEqual((status, json.loads(body)), (200, {"a": "1", "b": "two", "c": "x,y"}))

    def test_set_cookie_attributes(self):
        cases = [
            ("defaults", "sid", "v", None, 200, "sid=v; Path=/; HttpOnly; SameSite=Lax"),
            ("all", "t", "a/b", {"path": "/app", "domain": "example.org", "max_age": 3600,
                                 "expires": 1893456000, "secure": True, "same_site": "None",
                                 "http_only": False},
             200, "t=a/b; Path=/app; Domain=example.org; Max-Age=3600; "
                  "Expires=Tue, 01 Jan 2030 00:00:00 GMT; Secure; SameSite=None"),
            ("expired", "sid", None, {"path": "/app"}, 200,
             "sid=; Path=/app; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax"),
            ("bad name", "a b", "v", None, 400, "cookie name must be a token"),
            ("bad value", "a", "x;y", None, 400, "cookie value must be cookie-octets"),
            ("None without Secure", "a", "v", {"same_site": "None"}, 400, "cookie same_site None needs secure"),
            ("unknown attribute", "a", "v", {"colour": "red"}, 400, "unknown cookie attribute colour"),
        ]
        for name, cname, value, attributes, status, want in cases:
            with self.subTest(name):
                res, body = request(self.port, "POST", "/set-cookie", body=json.dumps(
                    {"name": cname, "value": value, "attributes": attributes}).encode())
                self.assertEqual(res.status, status, body)
                if status == 200:
                    self.assertEqual(res.headers.get_all("Set-Cookie"), [want])
                else:
                    self.assertIn("httpd.set_cookie: " + want, body.decode())

    def test_every_reason_phrase_of_the_registry(self):
        _, body = self.get("/phrases")
        phrases = {int(code): phrase for code, phrase in json.loads(body).items()}
        codes = sorted(phrases)
        self.assertEqual(len(codes), 61)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        try:
            for code in codes:
                if code < 200:
                    continue  # a final 1xx answer is read raw below
                conn.request("GET", "/status/%d" % code)
                res = conn.getresponse()
                res.read()
                self.assertEqual((res.status, res.reason), (code, phrases[code]))
        finally:
            conn.close()
        for code in [c for c in codes if c < 200] + [418, 599]:
            data = raw_exchange(self.port, b"GET /status/%d HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n" % code)
            phrase = phrases.get(code, "Unknown")
            self.assertTrue(data.startswith(b"HTTP/1.1 %d %s\r\n" % (code, phrase.encode())), data[:80])

    # Streamed answers.

    def test_a_streamed_answer_of_10000_pieces(self):
        want = b"".join(b"piece %d\n" % i for i in range(1, 10001))
        res, body = h11_exchange(self.port, "/stream/10000")
        self.assertEqual(res.status_code, 200)
        self.assertIn((b"transfer-encoding", b"chunked"), res.headers)
        self.assertEqual(body, want)
        done = curl("--raw", "-D", "-", "http://127.0.0.1:%d/stream/10000" % self.port)
        self.assertEqual(done.returncode, 0, done.stderr)
        done = curl("http://127.0.0.1:%d/stream/10000" % self.port)
        self.assertEqual(done.stdout, want)
        # HTTP/1.0: the body as it is, ended by closing the connection.
        data = raw_exchange(self.port, b"GET /stream/3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertNotIn(b"Transfer-Encoding", head)
        self.assertNotIn(b"Content-Length", head)
        self.assertIn(b"Connection: close", head)
        self.assertEqual(body, b"piece 1\npiece 2\npiece 3\n")
        # HEAD asks for no piece; the function is told to let go.
        res, body = request(self.port, "HEAD", "/stream/5")
        self.assertEqual((res.status, body), (200, b""))
        self.assertTrue(wait_for(lambda: self.marked("stream-aborted")))

    def test_h11_reads_every_kind_of_answer(self):
        res, _ = self.get("/cond.txt")
        etag = res.getheader("ETag")
        cases = [
            ("two Set-Cookie lines", "GET", "/headers", (), 200),
            ("a streamed answer to HEAD", "HEAD", "/stream/3", (), 200),
            ("a handler's 304", "GET", "/tagged", (("If-None-Match", '"v1"'),), 304),
            ("a file's 304", "GET", "/cond.txt", (("If-None-Match", etag),), 304),
            ("412", "GET", "/cond.txt", (("If-Match", '"x"'),), 412),
            ("gzip", "GET", "/json/65536", (("Accept-Encoding", "gzip"),), 200),
            ("a gzip copy", "GET", "/cond.txt", (("Accept-Encoding", "gzip"),), 200),
            ("a guard's 401", "GET", "/private/data", (), 401),
            ("429 and its phrase", "GET", "/status/429", (), 429),
        ]
        for name, method, target, headers, status in cases:
            with self.subTest(name):
                res, body = h11_exchange(self.port, target, headers, method)
                self.assertEqual(res.status_code, status)
                if method == "HEAD" or status == 304:
                    self.assertEqual(body, b"")
        res, _ = h11_exchange(self.port, "/headers")
        self.assertEqual([v for k, v in res.headers if k == b"set-cookie"],
                         [b"sid=abc; Path=/; HttpOnly; SameSite=Lax",
                          b"theme=dark; Path=/; Max-Age=60; HttpOnly; SameSite=Strict"])
        self.assertEqual(h11_exchange(self.port, "/status/429")[0].reason, b"Too Many Requests")

    def test_a_client_that_goes_away_mid_stream(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE) as s:
            s.sendall(b"GET /endless HTTP/1.1\r\nHost: a\r\n\r\n")
            received = 0
            while received < 1048576:
                part = s.recv(65536)
                self.assertTrue(part)
                received += len(part)
        self.assertTrue(wait_for(lambda: self.marked("endless-aborted")))
        self.assertEqual(self.get("/hello")[0].status, 200)

    # Streamed request bodies.

    def test_a_body_read_in_pieces(self):
        data = os.urandom(300000)
        res, body = request(self.port, "POST", "/pieces", body=data)
        got = json.loads(body)
        self.assertEqual(got["size"], len(data))
        self.assertGreater(got["pieces"], 1)
        # Chunked, from http.client's iterable body.
        res, body = post_chunked(self.port, "/pieces", [b"a" * 5000, b"b" * 7000])
        self.assertEqual(json.loads(body)["size"], 12000, body)
        # Over the route's limit: the reader's 413 is the answer.
        res, body = request(self.port, "POST", "/pieces", body=b"x" * (1048576 + 1))
        self.assertEqual(res.status, 413)
        res, body = post_chunked(self.port, "/pieces", [b"x" * 600000] * 2)
        self.assertEqual(res.status, 413)

    def test_a_body_left_unread_closes_the_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        try:
            conn.request("POST", "/ignore", body=b"z" * 100000)
            res = conn.getresponse()
            self.assertEqual((res.status, res.read()), (200, b"not read\n"))
            self.assertEqual(res.getheader("Connection"), "close")
        finally:
            conn.close()
        self.assertEqual(self.get("/hello")[0].status, 200)

    def test_a_64_mb_upload_to_a_file(self):
        def upload(size):
            block = b"u" * 65536
            body = iter([b"HEAD" + block[4:]] + [block] * (size // 65536 - 1))
            res, body = request(self.port, "POST", "/upload", body=body,
                                headers={"Content-Length": str(size)})
            self.assertEqual(res.status, 200, body)
            return json.loads(body)

        small = upload(65536)
        big = upload(64 * 1048576)
        self.assertEqual((big["size"], big["head"]), (64 * 1048576, "HEAD"))
        self.assertTrue(big["path"].startswith(self.state + "/"), big["path"])
        # Removed once the request has ended.
        self.assertTrue(wait_for(lambda: os.listdir(self.state) == []))
        # A coarse bound: a 64 MB body costs the worker under 2 MB more than
        # one of 64 KB.
        self.assertLess(big["peak_kb"] - small["peak_kb"], 2048, (small, big))

    # Compression.

    def test_gzip_round_trips_and_exclusions(self):
        accept = {"Accept-Encoding": "gzip"}
        res, body = self.get("/json/65536", accept)
        self.assertEqual(res.getheader("Content-Encoding"), "gzip")
        self.assertEqual(res.getheader("Vary"), "Accept-Encoding")
        plain = gzip.decompress(body)
        self.assertEqual(len(plain), 65536)
        self.assertLess(len(body), 4096)
        res, identity = self.get("/json/65536")
        self.assertEqual((res.getheader("Content-Encoding"), res.getheader("Vary")), (None, "Accept-Encoding"))
        self.assertEqual(identity, plain)
        done = curl("--compressed", "-D", "-", "http://127.0.0.1:%d/json/65536" % self.port)
        self.assertIn(b"Content-Encoding: gzip", done.stdout)
        self.assertTrue(done.stdout.endswith(plain))
        # HEAD tells the coded length that GET sends.
        res, _ = request(self.port, "HEAD", "/json/65536", headers=accept)
        self.assertEqual(int(res.getheader("Content-Length")), len(body))
        # A strong ETag becomes weak for the coded bytes.
        res, _ = self.get("/json/65536?etag=%22t1%22", accept)
        self.assertEqual(res.getheader("ETag"), 'W/"t1"')
        cases = [
            ("below the size", "/json/1000", accept),
            ("not accepted", "/json/65536", {"Accept-Encoding": "gzip;q=0, br"}),
            ("a type that is not compressible", "/json/65536?type=image/png", accept),
            ("already coded", "/json/65536?coding=br", accept),
            ("a range asked for", "/json/65536", {"Accept-Encoding": "gzip", "Range": "bytes=0-9"}),
            ("206", "/json/65536?status=206", accept),
            ("a streamed body", "/stream/100", accept),
            ("a static file", "/about.html", accept),
        ]
        for name, path, headers in cases:
            with self.subTest(name):
                res, body = self.get(path, headers)
                self.assertIn(res.getheader("Content-Encoding"), (None, "br"))
                if "coding" not in path:
                    self.assertFalse(body.startswith(b"\x1f\x8b"))

    def test_a_gzip_copy_beside_a_static_file(self):
        accept = {"Accept-Encoding": "gzip"}
        plain, _ = self.get("/cond.txt")
        res, body = self.get("/cond.txt", accept)
        self.assertEqual((res.status, res.getheader("Content-Encoding")), (200, "gzip"))
        self.assertEqual(res.getheader("Vary"), "Accept-Encoding")
        self.assertEqual(gzip.decompress(body), TEXT)
        self.assertEqual(res.getheader("Content-Type"), "text/plain; charset=utf-8")
        # Its own validator: the copy's tag, which the plain file's does not match.
        self.assertNotEqual(res.getheader("ETag"), plain.getheader("ETag"))
        again, body = self.get("/cond.txt", dict(accept, **{"If-None-Match": res.getheader("ETag")}))
        self.assertEqual((again.status, body), (304, b""))
        again, _ = self.get("/cond.txt", dict(accept, **{"If-None-Match": plain.getheader("ETag")}))
        self.assertEqual(again.status, 200)
        cases = [
            ("not accepted", "/cond.txt", {}, 200, TEXT),
            ("a range", "/cond.txt", dict(accept, Range="bytes=0-4"), 206, TEXT[:5]),
            ("a type that is not compressed", "/pic.png", accept, 200, FILES["www/pic.png"]),
        ]
        for name, path, headers, status, want in cases:
            with self.subTest(name):
                res, body = self.get(path, headers)
                self.assertEqual((res.status, res.getheader("Content-Encoding"), body), (status, None, want))

    def test_validators_of_a_static_file(self):
        res, body = self.get("/cond.txt")
        etag, modified = res.getheader("ETag"), res.getheader("Last-Modified")
        self.assertRegex(etag, r'^"\d+-%d-\d+\.\d{9}"$' % len(TEXT))
        old, other_date = "Sun, 06 Nov 1994 08:49:37 GMT", "Mon, 07 Nov 1994 08:49:37 GMT"
        weak = "W/" + etag
        cases = [
            # If-None-Match, weakly compared, before If-Modified-Since.
            ({"If-None-Match": etag}, 304),
            ({"If-None-Match": weak}, 304),
            ({"If-None-Match": '"other"'}, 200),
            ({"If-None-Match": '"other", ' + etag}, 304),
            ({"If-None-Match": "*"}, 304),
            ({"If-None-Match": '"other"', "If-Modified-Since": modified}, 200),
            ({"If-Modified-Since": modified}, 304),
            ({"If-Modified-Since": old}, 200),
            ({"If-Modified-Since": "not a date"}, 200),
            # If-Match, strongly compared, before If-Unmodified-Since.
            ({"If-Match": etag}, 200),
            ({"If-Match": "*"}, 200),
            ({"If-Match": '"other"'}, 412),
            ({"If-Match": weak}, 412),
            ({"If-Unmodified-Since": old}, 412),
            ({"If-Unmodified-Since": modified}, 200),
            ({"If-Match": etag, "If-Unmodified-Since": old}, 200),
            ({"If-Match": '"other"', "If-None-Match": etag}, 412),
            # If-Range: the tag compared strongly, or the exact date.
            ({"Range": "bytes=0-3"}, 206),
            ({"Range": "bytes=0-3", "If-Range": etag}, 206),
            ({"Range": "bytes=0-3", "If-Range": '"other"'}, 200),
            ({"Range": "bytes=0-3", "If-Range": weak}, 200),
            ({"Range": "bytes=0-3", "If-Range": modified}, 206),
            ({"Range": "bytes=0-3", "If-Range": other_date}, 200),
            ({"Range": "bytes=0-3", "If-None-Match": etag}, 304),
        ]
        for headers, status in cases:
            with self.subTest(headers):
                res, body = self.get("/cond.txt", headers)
                self.assertEqual(res.status, status)
                self.assertEqual(body, {200: TEXT, 206: TEXT[:4], 304: b"", 412: b"412 Precondition Failed\n"}[status])
                if status in (200, 206, 304):
                    self.assertEqual(res.getheader("ETag"), etag)
        res, body = request(self.port, "HEAD", "/cond.txt", headers={"If-None-Match": etag})
        self.assertEqual((res.status, body), (304, b""))

    def test_a_handlers_etag(self):
        cases = [
            ({}, 200), ({"If-None-Match": '"v1"'}, 304), ({"If-None-Match": 'W/"v1"'}, 304),
            ({"If-None-Match": '"v2"'}, 200), ({"If-Match": '"v2"'}, 412), ({"If-Match": '"v1"'}, 200),
        ]
        for headers, status in cases:
            with self.subTest(headers):
                res, body = self.get("/tagged", headers)
                self.assertEqual(res.status, status)
                self.assertEqual(body, {200: b"tagged body\n", 304: b"", 412: b"412 Precondition Failed\n"}[status])

    def test_gzip_turned_off_by_the_setting(self):
        d = Daemon(plugins={"app.lua": APP}, files=FILES)
        d.config = lambda port: ("config tessaryd 'tessaryd'\n\toption port '%d'\n\toption path '%s/'\n"
                                 "config httpd 'httpd'\n\toption compress '0'\n" % (port, d.plugin_dir))
        with d:
            res, body = request(d.port, "GET", "/json/65536", headers={"Accept-Encoding": "gzip"})
            self.assertEqual(res.getheader("Content-Encoding"), None)
            self.assertEqual(len(body), 65536)
            res, body = request(d.port, "GET", "/cond.txt", headers={"Accept-Encoding": "gzip"})
            self.assertEqual((res.getheader("Content-Encoding"), body), (None, TEXT))


if __name__ == "__main__":
    unittest.main()
