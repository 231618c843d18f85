"""test_static.py: files from the document root: HEAD, ranges, 304, a 10 MB file, types and traversal attempts."""

import hashlib
import json
import http.client
import os
import threading
import unittest

from httpsupport import DEADLINE, Daemon, curl, parse_response, raw_exchange, request

BIG_SIZE = 10 * 1024 * 1024


class StaticTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.big = os.urandom(BIG_SIZE)
        cls.daemon = Daemon(files={
            "www/big.bin": cls.big,
            "www/data.txt": b"0123456789",
            "www/empty.txt": b"",
            "www/sub/index.html": b"<p>sub</p>",
            "secret.txt": b"top secret",
        })
        www = os.path.join(cls.daemon.plugin_dir, "www")
        os.symlink(os.path.join(cls.daemon.dir, "plugins", "secret.txt"), os.path.join(www, "leak.txt"))
        os.symlink("/etc", os.path.join(www, "etc"))
        os.symlink("sub/index.html", os.path.join(www, "inner.html"))
        os.utime(os.path.join(www, "data.txt"), (1700000000, 1700000000))
        cls.daemon.start()
        cls.port = cls.daemon.port

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def test_big_file_arrives_whole(self):
        res, body = request(self.port, "GET", "/big.bin")
        self.assertEqual(res.status, 200)
        self.assertEqual(res.getheader("Content-Length"), str(BIG_SIZE))
        self.assertEqual(res.getheader("Content-Type"), "application/octet-stream")
        self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(self.big).digest())

    def test_big_file_through_curl(self):
        out = os.path.join(self.daemon.dir, "curl-big.bin")
        done = curl("--fail", "--output", out, "http://127.0.0.1:%d/big.bin" % self.port)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(self.big).digest())

    def test_head(self):
        res, body = request(self.port, "HEAD", "/big.bin")
        self.assertEqual(res.status, 200)
        self.assertEqual(body, b"")
        self.assertEqual(res.getheader("Content-Length"), str(BIG_SIZE))
        self.assertEqual(res.getheader("Accept-Ranges"), "bytes")

    def test_ranges(self):
        cases = [
            ("bytes=0-0", 206, b"0", "bytes 0-0/10"),
            ("bytes=3-6", 206, b"3456", "bytes 3-6/10"),
            ("bytes=8-", 206, b"89", "bytes 8-9/10"),
            ("bytes=-2", 206, b"89", "bytes 8-9/10"),
            ("bytes=10-", 416, None, "bytes */10"),
            ("bytes=0-1,3-4", 200, b"0123456789", None),
        ]
        for value, status, body, content_range in cases:
            with self.subTest(value):
                res, got = request(self.port, "GET", "/data.txt", headers={"Range": value})
                self.assertEqual(res.status, status)
                if body is not None:
                    self.assertEqual(got, body)
                self.assertEqual(res.getheader("Content-Range"), content_range)
                self.assertEqual(int(res.getheader("Content-Length")), len(got))

    def test_range_of_the_big_file(self):
        start = BIG_SIZE - 123457
        res, body = request(self.port, "GET", "/big.bin", headers={"Range": "bytes=%d-" % start})
        self.assertEqual(res.status, 206)
        self.assertEqual(body, self.big[start:])
        done = curl("--range", "5-9", "http://127.0.0.1:%d/big.bin" % self.port)
        self.assertEqual(done.stdout, self.big[5:10])

    def test_not_modified(self):
        res, _ = request(self.port, "GET", "/data.txt")
        last_modified = res.getheader("Last-Modified")
        self.assertEqual(last_modified, "Tue, 14 Nov 2023 22:13:20 GMT")
        cases = [(last_modified, 304), ("Wed, 15 Nov 2023 00:00:00 GMT", 304),
                 ("Tue, 14 Nov 2023 22:13:19 GMT", 200), ("garbage", 200),
                 # Dates that are none are ignored: a day the month lacks, a wrong weekday.
                 ("Fri, 31 Feb 2024 00:00:00 GMT", 200), ("Fri, 15 Nov 2023 00:00:00 GMT", 200),
                 # A two-digit year is the latest with those digits not more
                 # than 50 years ahead: 70 is 2070, 99 is 1999.
                 ("Wednesday, 01-Jan-70 00:00:00 GMT", 304), ("Friday, 31-Dec-99 23:59:59 GMT", 200)]
        for since, status in cases:
            with self.subTest(since):
                res, body = request(self.port, "GET", "/data.txt", headers={"If-Modified-Since": since})
                self.assertEqual(res.status, status)
                self.assertEqual(body, b"" if status == 304 else b"0123456789")
        done = curl("--silent", "--output", "/dev/null", "--write-out", "%{http_code}",
                    "--time-cond", last_modified, "http://127.0.0.1:%d/data.txt" % self.port)
        self.assertEqual(done.stdout, b"304")

    def test_a_suffix_range_of_an_empty_file_is_the_whole_empty_file(self):
        for value in ("bytes=-1", "bytes=-100"):
            with self.subTest(value):
                res, body = request(self.port, "GET", "/empty.txt", headers={"Range": value})
                self.assertEqual((res.status, body, res.getheader("Content-Length")), (200, b"", "0"))
        res, _ = request(self.port, "GET", "/empty.txt", headers={"Range": "bytes=0-0"})
        self.assertEqual(res.status, 416)

    def test_types_and_index_pages(self):
        cases = [("/", "text/html; charset=utf-8"), ("/index.html", "text/html; charset=utf-8"),
                 ("/style.css", "text/css; charset=utf-8"), ("/logo.svg", "image/svg+xml"),
                 ("/data.txt", "text/plain; charset=utf-8"), ("/sub/", "text/html; charset=utf-8"),
                 ("/inner.html", "text/html; charset=utf-8")]
        for path, ctype in cases:
            with self.subTest(path):
                res, body = request(self.port, "GET", path)
                self.assertEqual(res.status, 200)
                self.assertEqual(res.getheader("Content-Type"), ctype)
                self.assertEqual(int(res.getheader("Content-Length")), len(body))
        res, _ = request(self.port, "GET", "/sub")
        self.assertEqual(res.status, 301)
        self.assertEqual(res.getheader("Location"), "/sub/")

    def test_traversal_is_refused(self):
        cases = [
            (b"/../secret.txt", 400), (b"/%2e%2e/secret.txt", 400), (b"/%2E%2E%2Fsecret.txt", 400),
            (b"/sub/../../secret.txt", 400), (b"/..%2f..%2f..%2fetc/passwd", 400),
            (b"/index.html%00.txt", 400), (b"/leak.txt", 404), (b"/etc/passwd", 404),
            (b"http://a/../secret.txt", 400),
        ]
        for path, status in cases:
            with self.subTest(path):
                data = raw_exchange(self.port, b"GET " + path + b" HTTP/1.1\r\nHost: a\r\n\r\n")
                got, _, body = parse_response(data)
                self.assertEqual(got, status)
                self.assertNotIn(b"secret", body)
                self.assertNotIn(b"root:", body)
        done = curl("--path-as-is", "--output", "/dev/null", "--write-out", "%{http_code}",
                    "http://127.0.0.1:%d/../../../../etc/passwd" % self.port)
        self.assertEqual(done.stdout, b"400")


class SwitchedRootTest(unittest.TestCase):
    def test_a_root_switched_by_its_link_serves_the_next_connection(self):
        """A release switched by replacing the link that the document root
        names is what the next connection gets, while the daemon runs on."""
        daemon = Daemon(files={"releases/a/f.txt": b"release a", "releases/b/f.txt": b"release b"})
        current = os.path.join(daemon.dir, "current")
        os.symlink(os.path.join(daemon.plugin_dir, "releases", "a"), current)
        with open(os.path.join(daemon.plugin_dir, "root.lua"), "w") as f:
            f.write("function initialize()\n  httpd.settings.document_root = %s\nend\n" % json.dumps(current))
        with daemon:
            for release in ["a", "b", "a"]:
                with self.subTest(release):
                    staged = current + ".new"
                    os.symlink(os.path.join(daemon.plugin_dir, "releases", release), staged)
                    os.replace(staged, current)
                    res, body = request(daemon.port, "GET", "/f.txt")
                    self.assertEqual((res.status, body), (200, b"release " + release.encode()))


class SwappedFileTest(unittest.TestCase):
    def test_a_file_swapped_for_a_link_during_requests_serves_only_what_was_checked(self):
        """A name below the root flipped between a plain file and a link to a
        file outside the root, as fast as renames go, while requests for it
        arrive: no answer ever carries the outside file."""
        daemon = Daemon(files={"www/x": b"", "outside.txt": b"outside the root"})
        www = os.path.join(daemon.plugin_dir, "www")
        name = os.path.join(www, "race.txt")
        with daemon:
            done = threading.Event()

            def flip():
                # Each form is staged under a hidden name and renamed over
                # race.txt, so the name always exists.
                staged_file, staged_link = os.path.join(www, ".f"), os.path.join(www, ".l")
                while not done.is_set():
                    with open(staged_file, "wb") as f:
                        f.write(b"inside")
                    os.replace(staged_file, name)
                    os.symlink(os.path.join(daemon.plugin_dir, "outside.txt"), staged_link)
                    os.replace(staged_link, name)

            flipper = threading.Thread(target=flip, daemon=True)
            flipper.start()
            bodies = {}
            try:
                conn = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=DEADLINE)
                for _ in range(1000):
                    conn.request("GET", "/race.txt")
                    res = conn.getresponse()
                    body = res.read()
                    bodies[(res.status, body)] = bodies.get((res.status, body), 0) + 1
                conn.close()
            finally:
                done.set()
                flipper.join(DEADLINE)
        self.assertNotIn((200, b"outside the root"), bodies)
        self.assertEqual(set(bodies) - {(200, b"inside"), (404, b"404 Not Found\n")}, set(), bodies)
        self.assertIn((200, b"inside"), bodies)


if __name__ == "__main__":
    unittest.main()
