"""What real clients make of the web server's modules for applications.

Each test runs a module under the Lua interpreter of the build (TESSARYD_LUA)
and hands its output to a client: Python's http.cookies and http.cookiejar
for Set-Cookie values, h11 for chunked bodies and header syntax, gzip for
the coding, http.HTTPStatus for the reason phrases.
"""

import gzip
import http
import http.cookiejar
import http.cookies
import json
import os
import subprocess
import unittest
import urllib.request

import h11

HERE = os.path.dirname(os.path.abspath(__file__))


def run_lua(script, stdin=b""):
    """Runs script with the modules on the path; its standard output."""
    prelude = 'dofile(%s)\n' % json.dumps(os.path.join(HERE, "http_helper.lua"))
    done = subprocess.run([os.environ["TESSARYD_LUA"], "-e", prelude + script],
                          input=stdin, capture_output=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(done.stderr.decode())
    return done.stdout


def h11_response(head_lines, body):
    """The header fields and body h11 reads from a response."""
    client = h11.Connection(h11.CLIENT)
    client.send(h11.Request(method="GET", target="/", headers=[("Host", "t")]))
    client.receive_data(b"HTTP/1.1 200 OK\r\n" + b"".join(l + b"\r\n" for l in head_lines) + b"\r\n" + body)
    client.receive_data(b"")
    headers, data = None, b""
    while True:
        event = client.next_event()
        if isinstance(event, h11.Response):
            headers = event.headers
        elif isinstance(event, h11.Data):
            data += event.data
        elif isinstance(event, h11.EndOfMessage):
            return headers, data
        elif event is h11.NEED_DATA or isinstance(event, h11.ConnectionClosed):
            raise AssertionError("h11 saw no end of the body: %r" % event)


class SetCookieTest(unittest.TestCase):
    CASES = [
        ("sid", "abc123", "{}"),
        ("t", "a/b:c=d", "{ path = '/app', domain = 'example.org', max_age = 3600, secure = true,"
                         " same_site = 'Strict', expires = 1893456000 }"),
        ("__Host-id", "x", "{ secure = true, same_site = 'None' }"),
    ]

    def formatted(self):
        script = 'local cookie = require "tessaryd.http.cookie"\n'
        for name, value, attributes in self.CASES:
            script += 'print(assert(cookie.format(%s, %s, %s)))\n' % (
                json.dumps(name), json.dumps(value), attributes)
        script += 'print(assert(cookie.expired("sid")))\n'
        return run_lua(script).decode().splitlines()

    def test_http_cookies_reads_name_value_and_attributes(self):
        lines = self.formatted()
        for (name, value, _), line in zip(self.CASES, lines):
            jar = http.cookies.SimpleCookie()
            jar.load(line)
            self.assertEqual([name], list(jar.keys()), line)
            self.assertEqual(value, jar[name].value)
            self.assertTrue(jar[name]["httponly"])
        jar = http.cookies.SimpleCookie()
        jar.load(lines[1])
        morsel = jar["t"]
        self.assertEqual(("/app", "example.org", "3600", True, "Strict"),
                         (morsel["path"], morsel["domain"], morsel["max-age"], morsel["secure"],
                          morsel["samesite"]))
        self.assertEqual("Tue, 01 Jan 2030 00:00:00 GMT", morsel["expires"])

    def test_cookiejar_stores_and_then_drops_the_cookie(self):
        lines = self.formatted()
        jar = http.cookiejar.CookieJar()
        request = urllib.request.Request("https://example.org/app/x")

        class Response:
            def __init__(self, values):
                self.values = values

            def info(self):
                message = http.client.HTTPMessage()
                for v in self.values:
                    message["Set-Cookie"] = v
                return message

        jar.extract_cookies(Response(lines[:3]), request)
        stored = {c.name: c for c in jar}
        self.assertEqual({"sid", "t", "__Host-id"}, set(stored))
        self.assertEqual(("example.org", "/app", True), (stored["t"].domain.lstrip("."), stored["t"].path,
                                                        stored["t"].secure))
        self.assertIsNone(stored["sid"].expires)  # a session cookie
        # Max-Age=0 and an Expires in the past remove it.
        jar.extract_cookies(Response([lines[3]]), request)
        self.assertEqual({"t", "__Host-id"}, {c.name for c in jar})

    def test_h11_takes_the_fields(self):
        lines = self.formatted()
        headers, _ = h11_response([b"Content-Length: 0"] + [b"Set-Cookie: " + l.encode() for l in lines], b"")
        self.assertEqual(lines, [v.decode() for n, v in headers if n == b"set-cookie"])


class ChunkedTest(unittest.TestCase):
    def test_h11_reads_the_pieces_back(self):
        script = r'''
local chunked = require "tessaryd.http.chunked"
local out = {}
for i = 1, 10000 do out[#out + 1] = chunked.chunk(i % 7 == 0 and "" or ("piece " .. i .. "\r\n")) end
out[#out + 1] = chunked.chunk(("z"):rep(70000))
out[#out + 1] = chunked.LAST
io.write(table.concat(out))
'''
        body = run_lua(script)
        _, data = h11_response([b"Transfer-Encoding: chunked"], body)
        want = b"".join(b"" if i % 7 == 0 else b"piece %d\r\n" % i for i in range(1, 10001)) + b"z" * 70000
        self.assertEqual(want, data)


class GzipTest(unittest.TestCase):
    def test_python_gzip_reads_the_coding_and_zlib_loads_at_first_use(self):
        body = json.dumps({"items": [{"id": i, "name": "appliance %d" % i} for i in range(3000)]}).encode()
        script = r'''
local compress = require "tessaryd.http.compress"
io.stderr:write(package.loaded.zlib == nil and "lazy" or "eager")
io.write(compress.gzip(io.read("*a")))
'''
        done = subprocess.run([os.environ["TESSARYD_LUA"], "-e",
                               'dofile(%s)\n' % json.dumps(os.path.join(HERE, "http_helper.lua")) + script],
                              input=body, capture_output=True, timeout=60, check=True)
        self.assertEqual(b"lazy", done.stderr)
        self.assertEqual(body, gzip.decompress(done.stdout))
        self.assertLess(len(done.stdout), len(body) / 5)


class ReasonPhraseTest(unittest.TestCase):
    # Where RFC 9110 renamed a code that Python still names the RFC 7231 way,
    # and the code the registry lists as unused.
    RENAMED = {413: "Content Too Large", 414: "URI Too Long", 416: "Range Not Satisfiable",
               422: "Unprocessable Content", 418: "Unknown"}

    def test_every_code_python_knows_has_the_registry_phrase(self):
        codes = sorted(s.value for s in http.HTTPStatus)
        script = 'local status = require "tessaryd.http.status"\n'
        script += 'for _, c in ipairs({%s}) do print(c .. " " .. status.reason(c)) end\n' % ",".join(map(str, codes))
        script += 'local n = 0 for _ in pairs(status.PHRASES) do n = n + 1 end print(n)\n'
        lines = run_lua(script).decode().splitlines()
        got = dict(line.split(" ", 1) for line in lines[:-1])
        for code in codes:
            want = self.RENAMED.get(code, http.HTTPStatus(code).phrase)
            self.assertEqual(want, got[str(code)], code)
        # Python knows every registered code but none that is unused.
        self.assertEqual(len(codes) - 1, int(lines[-1]))


if __name__ == "__main__":
    unittest.main()
