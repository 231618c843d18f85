"""The bundled web server over HTTPS (the httpd section's tls_certificate and tls_key) to curl, openssl s_client and Python's http.client and ssl, on a certificate made at test time; and plain HTTP without them loading no TLS library."""

import gzip
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from httpsupport import DEADLINE, Daemon, curl, parse_response, read_all, request
from test_tls import make_certificate

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "plugins", "app.lua")) as f:
    APP = f.read()
# A route that shows the handler's view of the connection, and the worker.
TLS_INFO = """
function register()
  httpd.route("GET", "/tls", function(req, res)
    if not req.tls then return "plain" end
    return req.tls.version .. " " .. req.tls.cipher .. " " .. tostring(req.tls.alpn)
  end)
  httpd.route("GET", "/pid", function(req, res) return tostring(require("tessaryd.conn").process.getpid()) end)
end
"""
HEAD_TIMEOUT = 2
# Large enough that a slow reader is cut within seconds (see test_a_stalled_reader_is_cut).
SEND_MIN_RATE = 4 * 1048576
TEXT = b"a text of the document root, with a gzip-coded copy beside it\n" * 40
# Larger than the TLS layer's 64 KiB pieces and the dispatcher's 256 KiB
# paced pieces, and a multiple of neither.
BIG = os.urandom(600001)
FILES = {"www/big.bin": BIG, "www/cond.txt": TEXT, "www/cond.txt.gz": gzip.compress(TEXT),
         "www/huge.bin": os.urandom(24 * 1048576)}


def setUpModule():
    global daemon, certs, cert, key, log_path
    certs = tempfile.mkdtemp(prefix="tessaryd-https-certs-")
    cert, key = make_certificate(certs)
    log_path = os.path.join(certs, "access.log")
    daemon = Daemon(plugins={"app.lua": APP, "tlsinfo.lua": TLS_INFO}, files=FILES)
    plugin_dir = daemon.plugin_dir
    daemon.config = lambda port: (
        "config tessaryd 'tessaryd'\n"
        f"\toption port '{port}'\n\toption timeout '5'\n\toption path '{plugin_dir}'\n"
        "config httpd 'httpd'\n"
        f"\toption tls_certificate '{cert}'\n\toption tls_key '{key}'\n"
        f"\toption head_timeout '{HEAD_TIMEOUT}'\n"
        "\toption send_timeout '1'\n"
        f"\toption send_min_rate '{SEND_MIN_RATE}'\n"
        f"\toption access_log '{log_path}'\n")
    daemon.start()


def tearDownModule():
    errors = daemon.stderr()
    daemon.stop()
    shutil.rmtree(certs, ignore_errors=True)
    lines = [line for line in errors.splitlines() if not line.startswith("httpd: tessaryd will listen")]
    if lines:
        raise AssertionError("the daemon reported:\n" + "\n".join(lines))


def context():
    return ssl.create_default_context(cafile=cert)


def https(method, path, body=None, headers=None, conn=None):
    """One exchange over http.client's HTTPS (on conn when given): the response and its body."""
    own = conn is None
    conn = conn or http.client.HTTPSConnection("127.0.0.1", daemon.port, timeout=DEADLINE,
                                               context=context())
    try:
        conn.request(method, path, body=body, headers=headers or {},
                     encode_chunked=headers is not None and "Transfer-Encoding" in headers)
        res = conn.getresponse()
        return res, res.read()
    finally:
        if own:
            conn.close()


def tls_socket(strict=False, receive_buffer=None):
    """A TLS connection; strict: an end without close_notify raises."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    raw.settimeout(DEADLINE)
    raw.connect(("127.0.0.1", daemon.port))
    return context().wrap_socket(raw, server_hostname="127.0.0.1", suppress_ragged_eofs=not strict)


def answers(data):
    """The answers in data, each with a Content-Length: [(status, headers, body)]."""
    found = []
    while data:
        status, headers, rest = parse_response(data)
        length = int(headers["content-length"])
        found.append((status, headers, rest[:length]))
        data = rest[length:]
    return found


class Handlers(unittest.TestCase):
    def test_req_tls_tells_the_version_cipher_and_alpn(self):
        for flags, version in ((["--tlsv1.3"], "TLSv1.3"), (["--tlsv1.2", "--tls-max", "1.2"], "TLSv1.2")):
            with self.subTest(version=version):
                done = curl("--cacert", cert, *flags, "https://127.0.0.1:%d/tls" % daemon.port)
                self.assertEqual(done.returncode, 0, done.stderr)
                got, cipher, alpn = done.stdout.decode().split(" ")
                self.assertEqual((got, alpn), (version, "http/1.1"))
                self.assertRegex(cipher, "GCM|CHACHA20")
        # openssl s_client agrees with the handler.
        done = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % daemon.port,
                               "-CAfile", cert, "-verify_return_error", "-ign_eof", "-tls1_2",
                               "-alpn", "http/1.1"],
                              input=b"GET /tls HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                              capture_output=True, timeout=DEADLINE)
        out = done.stdout.decode("latin-1")
        self.assertEqual(done.returncode, 0, out + done.stderr.decode("latin-1"))
        self.assertIn("ALPN protocol: http/1.1", out)
        self.assertRegex(out, r"\r\n\r\nTLSv1\.2 ECDHE-\S+ http/1\.1")

    def test_guards_and_streamed_bodies_both_ways(self):
        res, body = https("GET", "/private/data")
        self.assertEqual(res.status, 401)
        res, body = https("GET", "/private/data", headers={"Authorization": "Bearer good"})
        self.assertEqual((res.status, body), (200, b"secret\n"))
        res, body = https("GET", "/stream/5")
        self.assertEqual(res.getheader("Transfer-Encoding"), "chunked")
        self.assertEqual(body, b"".join(b"piece %d\n" % i for i in range(1, 6)))
        pieces = [os.urandom(n) for n in (1, 70000, 3, 200000)]
        res, body = https("POST", "/pieces", body=iter(pieces), headers={"Transfer-Encoding": "chunked"})
        self.assertEqual(res.status, 200, body)
        self.assertEqual(json.loads(body)["size"], sum(map(len, pieces)))


class Files(unittest.TestCase):
    def test_a_large_file_whole_and_in_ranges(self):
        url = "https://127.0.0.1:%d/big.bin" % daemon.port
        done = curl("--cacert", cert, url)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, BIG)
        for first, last in ((70000, 400000), (0, 0), (len(BIG) - 10, len(BIG) - 1)):
            with self.subTest(first=first, last=last):
                res, body = https("GET", "/big.bin", headers={"Range": "bytes=%d-%d" % (first, last)})
                self.assertEqual(res.status, 206)
                self.assertEqual(body, BIG[first:last + 1])

    def test_the_gzip_sibling(self):
        res, body = https("GET", "/cond.txt", headers={"Accept-Encoding": "gzip"})
        self.assertEqual((res.status, res.getheader("Content-Encoding")), (200, "gzip"))
        self.assertEqual(gzip.decompress(body), TEXT)

    def test_a_stalled_reader_is_cut(self):
        # Kernel buffers hold a few MB; the rest must leave at SEND_MIN_RATE,
        # which an unread connection falls below: the answer is logged short.
        with tls_socket() as s:
            s.sendall(b"GET /huge.bin HTTP/1.1\r\nHost: t\r\n\r\n")
            stop, line = time.monotonic() + DEADLINE, None
            while time.monotonic() < stop and not line:
                time.sleep(0.1)
                with open(log_path) as f:
                    line = next((l for l in f if "/huge.bin" in l), None)
            self.assertIsNotNone(line, "the stalled transfer was not ended")
            sent = int(line.split('" 200 ')[1].split()[0])
            self.assertLess(sent, len(FILES["www/huge.bin"]))
            try:
                got = len(read_all(s))
            except ssl.SSLError:
                got = 0
            self.assertLess(got, len(FILES["www/huge.bin"]))


class Connections(unittest.TestCase):
    def test_keep_alive_and_pipelining_on_one_worker(self):
        conn = http.client.HTTPSConnection("127.0.0.1", daemon.port, timeout=DEADLINE, context=context())
        try:
            pids = {https("GET", "/pid", conn=conn)[1] for _ in range(3)}
            self.assertEqual(len(pids), 1)
            self.assertEqual(https("GET", "/big.bin", conn=conn)[1], BIG)
            self.assertEqual(https("GET", "/pid", conn=conn)[1], pids.pop())
        finally:
            conn.close()
        # Pipelined: every answer in order, and the last ends the connection
        # with close_notify (an end without it raises here).
        with tls_socket(strict=True) as s:
            s.sendall(b"GET /tls HTTP/1.1\r\nHost: t\r\n\r\n"
                      b"GET /big.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=1-70000\r\n\r\n"
                      b"GET /pid HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            got = answers(read_all(s))
        self.assertEqual([a[0] for a in got], [200, 206, 200])
        self.assertTrue(got[0][2].startswith(b"TLSv1.3 "))
        self.assertEqual(got[1][2], BIG[1:70001])

    def test_lingering_close_keeps_the_answer_under_unread_requests(self):
        # Requests after the one that closes are read and dropped after
        # close_notify, so that the kernel does not reset the connection
        # under the answer, most of which still waits in the server's
        # buffer for the client's small one.
        with tls_socket(strict=True, receive_buffer=4096) as s:
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
                      + b"GET /tls HTTP/1.1\r\nHost: t\r\n\r\n" * 3000)
            time.sleep(0.5)
            got = answers(read_all(s))
        self.assertEqual(len(got), 1)
        self.assertEqual(got[0][2], BIG)

    def test_a_plain_request_is_refused_and_a_silent_client_let_go(self):
        with socket.create_connection(("127.0.0.1", daemon.port), timeout=DEADLINE) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
            status, headers, body = parse_response(read_all(s))
        self.assertEqual(status, 400)
        self.assertIn(b"This port speaks HTTPS only", body)
        with socket.create_connection(("127.0.0.1", daemon.port), timeout=DEADLINE) as s:
            start = time.monotonic()
            self.assertEqual(s.recv(1), b"")
            self.assertLess(time.monotonic() - start, HEAD_TIMEOUT + 3)
        # Nothing of either was logged as an answered request.
        if os.path.exists(log_path):
            with open(log_path) as f:
                self.assertNotIn('" 400 ', f.read())


def mapped_tls(pid):
    with open("/proc/%d/maps" % pid) as f:
        return "libssl" in f.read()


class Parent(unittest.TestCase):
    def test_the_parent_maps_libssl_only_with_tls(self):
        self.assertTrue(mapped_tls(daemon.proc.pid))
        plain = Daemon(plugins={"tlsinfo.lua": TLS_INFO}).start()
        try:
            res, body = request(plain.port, "GET", "/tls")
            self.assertEqual((res.status, body), (200, b"plain"))
            self.assertFalse(mapped_tls(plain.proc.pid))
        finally:
            plain.stop()


    def test_a_key_every_user_may_read_keeps_the_web_server_from_loading(self):
        open_key = os.path.join(certs, "open.key")
        shutil.copy(key, open_key)
        os.chmod(open_key, 0o644)
        d = Daemon()
        d.config = lambda port: (
            "config tessaryd 'tessaryd'\n"
            f"\toption port '{port}'\n\toption path '{d.plugin_dir}'\n"
            "config httpd 'httpd'\n"
            f"\toption tls_certificate '{cert}'\n\toption tls_key '{open_key}'\n")
        d.start()
        try:
            self.assertIn("is readable by every user", d.stderr())
            # No plain HTTP instead.
            with socket.create_connection(("127.0.0.1", d.port), timeout=DEADLINE) as s:
                s.sendall(b"GET /hello HTTP/1.1\r\nHost: t\r\n\r\n")
                self.assertNotIn(b"Hello", read_all(s))
        finally:
            d.stop()


if __name__ == "__main__":
    unittest.main()
