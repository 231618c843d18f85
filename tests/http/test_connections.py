"""test_connections.py: persistent connections, pipelining, the idle and head deadlines, chunked uploads, the client's address and the access log."""

import hashlib
import http.client
import json
import os
import re
import socket
import subprocess
import threading
import time
import unittest

from httpsupport import DEADLINE, SYSLOG_SHIM, Daemon, curl, parse_response

# A plugin with routes that show what the dispatcher hands a handler.
PROBE = """
function register()
  httpd.route("POST", "/echo", function(req, res)
    res.headers["X-Length"] = tostring(#req.body)
    return req.body
  end)
  httpd.route("GET", "/addresses", function(req, res)
    return string.format("%s %d %s %d", req.peer.address, req.peer.port,
                         req["local"].address, req["local"].port)
  end)
  -- Leaves a mark on the request record and in the plugin's table.
  httpd.route("GET", "/mark", function(req, res)
    local seen = tostring(req.marked) .. " " .. tostring(marks)
    req.marked = true
    marks = (marks or 0) + 1
    return seen
  end)
end
"""


def probe_daemon(**settings):
    """The bundled site, the probe routes and these dispatcher settings."""
    daemon = Daemon(plugins={"probe.lua": PROBE})
    tune(daemon, **settings)
    return daemon


def tune(daemon, **settings):
    """Sets dispatcher settings from a plugin's "initialize" hook."""
    lines = "".join("  httpd.settings.%s = %s\n" % (k, json.dumps(v)) for k, v in settings.items())
    with open(os.path.join(daemon.plugin_dir, "tuning.lua"), "w") as f:
        f.write("function initialize()\n%send\n" % lines)


def read_response(f):
    """One response from a socket file: status, headers (lower-case names), body."""
    status_line = f.readline()
    if not status_line:
        return None
    headers = {}
    while True:
        line = f.readline().decode("latin-1").rstrip("\r\n")
        if not line:
            break
        name, _, value = line.partition(": ")
        headers[name.lower()] = value
    body = f.read(int(headers.get("content-length", "0")))
    return int(status_line.split()[1]), headers, body


def closed_by_server(sock):
    """Reads until the server closes; True when it does so within the deadline."""
    sock.settimeout(DEADLINE)
    try:
        while sock.recv(4096):
            pass
        return True
    except (socket.timeout, ConnectionResetError):
        return False


class KeepAliveTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = probe_daemon(keepalive_requests=12).start()
        cls.port = cls.daemon.port

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def test_requests_share_one_connection_and_one_worker(self):
        for count in (2, 10):
            with self.subTest(count=count):
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
                pids, sockets = set(), set()
                for i in range(count):
                    path = "/status" if i % 2 == 0 else "/hello"
                    conn.request("GET", path)
                    res = conn.getresponse()
                    body = res.read()
                    self.assertEqual(res.status, 200)
                    self.assertIsNone(res.getheader("Connection"))
                    sockets.add(id(conn.sock))
                    if path == "/status":
                        pids.add(json.loads(body)["pid"])
                conn.close()
                self.assertEqual(len(sockets), 1)
                self.assertEqual(len(pids), 1)

    def test_pipelined_requests_are_answered_in_order(self):
        paths = ["/hello", "/style.css", "/nope", "/hello", "/logo.svg"]
        data = b"".join(b"GET %s HTTP/1.1\r\nHost: a\r\n\r\n" % p.encode() for p in paths)
        data += b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nlast"
        data += b"HEAD /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
        with socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE) as s:
            s.sendall(data)
            f = s.makefile("rb")
            answers = []
            while True:
                answer = read_response(f)
                if answer is None:
                    break
                answers.append(answer)
                if answer[1].get("connection") == "close":
                    break
            self.assertEqual(f.read(), b"")
        self.assertEqual([a[0] for a in answers], [200, 200, 404, 200, 200, 200, 200])
        self.assertEqual(answers[0][2], b"Hello, world!\n")
        self.assertEqual(answers[1][1]["content-type"], "text/css; charset=utf-8")
        self.assertEqual(answers[4][1]["content-type"], "image/svg+xml")
        self.assertEqual(answers[5][2], b"last")
        self.assertEqual(answers[6][2], b"")
        self.assertEqual(answers[6][1]["content-length"], "14")

    def test_what_ends_a_connection(self):
        hello = b"GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"
        cases = [
            # name, bytes sent, answers expected before the server closes
            ("Connection: close", b"GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n" + hello, 1),
            ("HTTP/1.0 by default", b"GET /hello HTTP/1.0\r\n\r\n" + hello, 1),
            ("HTTP/1.0 with keep-alive",
             b"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
             b"GET /hello HTTP/1.0\r\n\r\n" + hello, 2),
            ("a malformed request", hello + b"GET / HTTP/1.1\r\nHost: a\r\nbroken\r\n\r\n" + hello, 2),
            ("a bare LF", hello + b"GET / HTTP/1.1\nHost: a\r\n\r\n" + hello, 2),
            ("a body over the limit", hello + b"POST /echo HTTP/1.1\r\nHost: a\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n200000\r\n" + b"x" * 0x200000 + b"\r\n0\r\n\r\n" + hello, 2),
            ("the request limit", hello * 14, 12),
        ]
        for name, data, count in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE) as s:
                    threading.Thread(target=s.sendall, args=(data,), daemon=True).start()
                    f = s.makefile("rb")
                    answers = []
                    while (answer := read_response(f)) is not None:
                        answers.append(answer)
                self.assertEqual(len(answers), count, [a[:2] for a in answers])
                self.assertEqual(answers[-1][1].get("connection"), "close")
                for answer in answers[:-1]:
                    self.assertNotEqual(answer[1].get("connection"), "close")

    def test_handlers_get_fresh_request_records(self):
        # A handler's mark on req does not reach the next request; what it
        # leaves in its plugin's table does, for the life of the connection.
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        seen = []
        for _ in range(3):
            conn.request("GET", "/mark")
            seen.append(conn.getresponse().read())
        conn.close()
        self.assertEqual(seen, [b"nil nil", b"nil 1", b"nil 2"])

    def test_client_address(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE) as s:
            f = s.makefile("rb")
            for _ in range(2):  # the second on the same connection
                s.sendall(b"GET /addresses HTTP/1.1\r\nHost: a\r\n\r\n")
                status, _, body = read_response(f)
                self.assertEqual(status, 200)
                client, server = s.getsockname(), s.getpeername()
                self.assertEqual(body.decode(), "%s %d %s %d" % (client + server))

    def test_chunked_uploads(self):
        payload = os.urandom(150000)
        digest = hashlib.sha256(payload).hexdigest()

        def pieces():
            for i in range(0, len(payload), 7001):
                yield payload[i:i + 7001]

        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        for _ in range(2):  # and again on the same connection
            conn.request("POST", "/echo", body=pieces(), encode_chunked=True)
            res = conn.getresponse()
            body = res.read()
            self.assertEqual(res.status, 200)
            self.assertEqual(hashlib.sha256(body).hexdigest(), digest)
        conn.close()

        path = os.path.join(self.daemon.dir, "upload")
        with open(path, "wb") as f:
            f.write(payload)
        done = curl("--header", "Transfer-Encoding: chunked", "--data-binary", "@" + path,
                    "--dump-header", "-", "http://127.0.0.1:%d/echo" % self.port)
        self.assertEqual(done.returncode, 0, done.stderr)
        head, _, body = done.stdout.partition(b"\r\n\r\n")
        self.assertIn(b"\r\nX-Length: 150000\r\n", head)
        self.assertEqual(hashlib.sha256(body).hexdigest(), digest)


class DeadlineTest(unittest.TestCase):
    """Short limits, each far below the socket time-out of the daemon (5 s),
    so that only the dispatcher's own deadlines can end these connections."""

    @classmethod
    def setUpClass(cls):
        cls.daemon = probe_daemon(keepalive_timeout=1, head_timeout=1.5, body_timeout=1,
                                  body_min_rate=1000).start()
        cls.port = cls.daemon.port

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def test_a_silent_kept_connection_is_closed(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE) as s:
            s.sendall(b"GET /hello HTTP/1.1\r\nHost: a\r\n\r\n")
            status, headers, _ = read_response(s.makefile("rb"))
            self.assertEqual(status, 200)
            self.assertIsNone(headers.get("connection"))
            # Nothing more comes from the client: the server closes, with no answer.
            self.assertTrue(closed_by_server(s))

    def slow_client(self, data, stop):
        """Sends data a byte at a time, 0.3 s apart (so each read arrives well
        within the socket time-out), until the server answers; the answer."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE) as s:
            for byte in data:
                if stop.is_set():
                    break
                try:
                    s.sendall(bytes([byte]))
                except OSError:
                    break
                time.sleep(0.3)
            return parse_response(b"".join(iter(lambda: s.recv(4096), b"")))

    def test_slow_clients_are_cut_at_the_deadlines(self):
        cases = [
            ("slow head", b"GET /hello HTTP/1.1\r\nHost: a\r\nX-Padding: " + b"p" * 100 + b"\r\n\r\n"),
            ("slow body", b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n" + b"b" * 100),
        ]
        for name, data in cases:
            with self.subTest(name):
                result, stop = {}, threading.Event()
                worker = threading.Thread(target=lambda: result.update(answer=self.slow_client(data, stop)))
                worker.start()
                # Meanwhile other clients are served as usual.
                for _ in range(3):
                    done = curl("http://127.0.0.1:%d/hello" % self.port)
                    self.assertEqual(done.stdout, b"Hello, world!\n")
                worker.join(DEADLINE)
                stop.set()
                self.assertFalse(worker.is_alive())
                status, headers, _ = result["answer"]
                self.assertEqual(status, 408)
                self.assertEqual(headers["connection"], "close")


class KeepAliveOffTest(unittest.TestCase):
    def test_every_answer_closes(self):
        with probe_daemon(keepalive=False) as daemon:
            with socket.create_connection(("127.0.0.1", daemon.port), timeout=DEADLINE) as s:
                s.sendall(b"GET /hello HTTP/1.1\r\nHost: a\r\n\r\n" * 2)
                data = b"".join(iter(lambda: s.recv(4096), b""))
            status, headers, body = parse_response(data)
            self.assertEqual((status, headers["connection"], body), (200, "close", b"Hello, world!\n"))


# Combined Log Format: address, identity, user, [time], "request", status,
# bytes, "referer", "user agent".
CLF = re.compile(r'^127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] '
                 r'"(.*)" (\d{3}) (\d+|-) "(.*)" "(.*)"$')


class ClosingTest(unittest.TestCase):
    """How a connection ends: answers already sent are not lost to a reset
    when the client has sent more than the server reads, and a client that
    reads too slowly does not keep its worker for the whole of a file."""

    def answers_until_close(self, port, data):
        """Sends data at once without shutting the sending side, then reads
        answers until the server closes: the answers read whole."""
        with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
            s.sendall(data)
            f = s.makefile("rb")
            answers = []
            try:
                while (answer := read_response(f)) is not None:
                    answers.append(answer)
            except ConnectionResetError:
                pass
            return answers

    def test_answers_before_the_close_arrive_whole(self):
        hello = b"GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"
        close = b"GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
        cases = [
            # name, bytes sent at once, answers before the close
            ("150 pipelined past the limit of 100", hello * 150, 100),
            ("Connection: close followed by more", hello * 20 + close + hello * 200, 21),
        ]
        with probe_daemon() as daemon:
            for name, data, count in cases:
                with self.subTest(name):
                    for _ in range(5):
                        answers = self.answers_until_close(daemon.port, data)
                        self.assertEqual([a[0] for a in answers], [200] * count)
                        self.assertEqual(answers[-1][2], b"Hello, world!\n")
                        self.assertEqual(answers[-1][1].get("connection"), "close")

    def test_a_list_of_connection_options_is_split_on_commas_only(self):
        cases = [
            # Connection value, whether the answer closes
            ("close", True),
            ("keep-alive, close", True),
            (" Close ,x", True),
            ("x close", False),
            ("keep-alive close", False),
        ]
        with probe_daemon() as daemon:
            for value, closes in cases:
                with self.subTest(value):
                    data = (b"GET /hello HTTP/1.1\r\nHost: a\r\nConnection: %s\r\n\r\n" % value.encode()
                            + b"GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
                    answers = self.answers_until_close(daemon.port, data)
                    self.assertEqual(len(answers), 1 if closes else 2)
                    self.assertEqual(answers[0][1].get("connection") == "close", closes)

    def test_a_slow_reader_is_cut_at_the_minimum_send_rate(self):
        if not SYSLOG_SHIM:
            self.skipTest("TESSARYD_SYSLOG_SHIM names no syslog capture library")
        size = 32 * 1024 * 1024
        daemon = Daemon(files={"www/big.bin": b"b" * size})
        tune(daemon, access_log="syslog", send_timeout=1, send_min_rate=8 * 1024 * 1024)
        with daemon:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
                s.settimeout(DEADLINE)
                s.connect(("127.0.0.1", daemon.port))
                s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n")
                # 64 KB a second, far below the rate: the worker gives up
                # and logs what it sent, long before the file is through.
                received, logged = 0, []
                deadline = time.monotonic() + DEADLINE
                while not logged and time.monotonic() < deadline:
                    received += len(s.recv(6554))
                    time.sleep(0.1)
                    logged = [l for l in daemon.syslog_lines() if "httpd: tessaryd will listen on" not in l]
            self.assertEqual(len(logged), 1, "no access log line within the deadline")
            sent = int(logged[0].split('" 200 ')[1].split()[0])
            self.assertLess(sent, size)
            self.assertLess(received, size)


class AccessLogTest(unittest.TestCase):
    REQUESTS = (b"GET /hello HTTP/1.1\r\nHost: a\r\nUser-Agent: probe \"1\"\r\nReferer: http://r/\r\n\r\n"
                b"HEAD /nope HTTP/1.1\r\nHost: a\r\n\r\n"
                b"GET /x\x01y HTTP/1.1\r\nHost: a\r\n\r\n")
    EXPECTED = [
        ('GET /hello HTTP/1.1', "200", "14", "http://r/", 'probe \\"1\\"'),
        ("HEAD /nope HTTP/1.1", "404", "-", "-", "-"),
        ("GET /x\\x01y HTTP/1.1", "400", "16", "-", "-"),
    ]

    def exchange(self, port):
        """Sends the requests and reads until the server closes: by then the
        worker has logged every answer, since it logs before it reads on."""
        with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
            s.sendall(self.REQUESTS)
            s.shutdown(socket.SHUT_WR)
            while s.recv(4096):
                pass

    def check(self, lines):
        fields = []
        for line in lines:
            match = CLF.match(line)
            self.assertIsNotNone(match, line)
            fields.append(match.groups())
        self.assertEqual(fields, self.EXPECTED)

    def test_to_a_file(self):
        daemon = probe_daemon()
        log = os.path.join(daemon.dir, "access.log")
        tune(daemon, access_log=log)
        with daemon:
            self.exchange(daemon.port)
            with open(log) as f:
                self.check(f.read().splitlines())
            self.assertEqual(daemon.reports(), "")

    def test_to_syslog_or_off(self):
        if not SYSLOG_SHIM:
            self.skipTest("TESSARYD_SYSLOG_SHIM names no syslog capture library")
        for mode, count in (("syslog", 3), ("off", 0)):
            with self.subTest(mode):
                with probe_daemon(access_log=mode) as daemon:
                    self.exchange(daemon.port)
                    # The web server's start-up line goes to syslog whatever the mode.
                    lines = [l for l in daemon.syslog_lines() if "httpd: tessaryd will listen on" not in l]
                self.assertEqual(len(lines), count, lines)
                # Facility daemon (3) and priority info (6): 3 * 8 + 6.
                prefix = "<30>tessaryd: "
                for line in lines:
                    self.assertTrue(line.startswith(prefix), line)
                if count:
                    self.check([line[len(prefix):] for line in lines])


if __name__ == "__main__":
    unittest.main()
