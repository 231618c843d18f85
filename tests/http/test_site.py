"""test_site.py: the demo site: its page, /hello, /status and the form's round trip."""

import json
import time
import unittest
import urllib.parse

from httpsupport import Daemon, curl, request


class SiteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon().start()
        cls.port = cls.daemon.port

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def test_plugins_load_and_start_cleanly(self):
        self.assertEqual(self.daemon.reports(), "")

    def test_page_and_its_parts(self):
        res, page = request(self.port, "GET", "/")
        self.assertEqual(res.status, 200)
        for part in (b'href="/style.css"', b'src="/logo.svg"', b'action="/form"', b'method="post"'):
            self.assertIn(part, page)
        for path in ("/style.css", "/logo.svg"):
            with self.subTest(path):
                res, body = request(self.port, "GET", path)
                self.assertEqual(res.status, 200)
                self.assertGreater(len(body), 0)

    def test_hello(self):
        res, body = request(self.port, "GET", "/hello")
        self.assertEqual(res.status, 200)
        self.assertEqual(body, b"Hello, world!\n")
        self.assertEqual(res.getheader("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(res.getheader("X-Content-Type-Options"), "nosniff")

    def test_status(self):
        before = int(time.time())
        res, body = request(self.port, "GET", "/status")
        self.assertEqual(res.status, 200)
        self.assertEqual(res.getheader("Content-Type"), "application/json")
        status = json.loads(body)
        self.assertEqual(status["plugins"], ["headers", "httpd", "site"])
        # Each request has a worker of its own.
        self.assertNotEqual(status["pid"], self.daemon.proc.pid)
        self.assertNotEqual(json.loads(request(self.port, "GET", "/status")[1])["pid"], status["pid"])
        self.assertGreaterEqual(status["unixtime"], before)
        self.assertRegex(status["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

    def test_form_round_trip_is_escaped(self):
        fields = [("name", "Ada & <b>Bob</b>"), ("message", "line 1\n\"quoted\" 'single' <script>x</script> é")]
        res, body = request(self.port, "POST", "/form", urllib.parse.urlencode(fields),
                            {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(res.status, 200)
        self.assertEqual(res.getheader("Content-Type"), "text/html; charset=utf-8")
        text = body.decode("utf-8")
        self.assertIn("<dd>Ada &amp; &lt;b&gt;Bob&lt;/b&gt;</dd>", text)
        self.assertIn("&quot;quoted&quot; &#39;single&#39; &lt;script&gt;x&lt;/script&gt; é", text)
        self.assertNotIn("<script>", text)
        self.assertNotIn("<b>", text)

    def test_form_through_curl(self):
        done = curl("--data-urlencode", "message=<i>hi</i> & bye", "http://127.0.0.1:%d/form" % self.port)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"<dd>&lt;i&gt;hi&lt;/i&gt; &amp; bye</dd>", done.stdout)

    def test_form_wants_form_data(self):
        res, _ = request(self.port, "POST", "/form", "{}", {"Content-Type": "application/json"})
        self.assertEqual(res.status, 415)
        res, _ = request(self.port, "GET", "/form")
        self.assertEqual(res.status, 405)
        self.assertEqual(res.getheader("Allow"), "POST")


if __name__ == "__main__":
    unittest.main()
