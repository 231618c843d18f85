"""tessaryd.http.tls served by the real daemon (a fixture plugin of these tests) to openssl s_client, curl and Python's ssl module, on a certificate made at test time."""

import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from httpsupport import DEADLINE, LUA_MODULES, Daemon, curl, parse_response, read_all

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tls_fixture.lua")
# The fixture's handshake deadline (the head deadline), in seconds.
HEAD_TIMEOUT = 2


def make_certificate(directory, name="tls"):
    """A self-signed P-256 certificate for 127.0.0.1 and its key, as files."""
    cert, key = os.path.join(directory, name + ".crt"), os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=tessaryd test",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=DEADLINE)
    return cert, key


def config_with(certificate, key):
    """The configuration package of a daemon serving the fixture with these settings."""
    def config(port):
        return ("config tessaryd 'tessaryd'\n"
                f"\toption port '{port}'\n"
                "\toption timeout '5'\n"
                f"\toption path '{plugin_dir}'\n"
                "config httpd 'httpd'\n"
                f"\toption tls_certificate '{certificate}'\n"
                f"\toption tls_key '{key}'\n"
                f"\toption head_timeout '{HEAD_TIMEOUT}'\n")
    return config


def setUpModule():
    global daemon, plugin_dir, certs, cert, key
    plugin_dir = tempfile.mkdtemp(prefix="tessaryd-tls-plugins-")
    shutil.copy(FIXTURE, os.path.join(plugin_dir, "site.lua"))
    # Larger than one piece of the TLS sendfile, and not a multiple of it.
    with open(os.path.join(plugin_dir, "big.bin"), "wb") as f:
        f.write(os.urandom(300000))
    certs = tempfile.mkdtemp(prefix="tessaryd-tls-certs-")
    cert, key = make_certificate(certs)
    daemon = Daemon(plugin_dir=plugin_dir, config=config_with(cert, key),
                    env={"LUA_PATH": LUA_MODULES + "/?.lua;;"}).start()


def tearDownModule():
    errors = daemon.stderr()
    daemon.stop()
    shutil.rmtree(plugin_dir, ignore_errors=True)
    shutil.rmtree(certs, ignore_errors=True)
    if errors:
        raise AssertionError("the daemon reported:\n" + errors)


def s_client(*args, data=b"GET /info HTTP/1.1\r\nConnection: close\r\n\r\n", port=None):
    """openssl s_client against the daemon with a request on its input: its
    output (session facts and the answer) as text, and its exit status."""
    argv = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % (port or daemon.port),
            "-CAfile", cert, "-verify_return_error", "-ign_eof"] + list(args)
    done = subprocess.run(argv, input=data, capture_output=True, timeout=DEADLINE)
    return done.stdout.decode("latin-1") + done.stderr.decode("latin-1"), done.returncode


def client_context(**versions):
    c = ssl.create_default_context(cafile=cert)
    for name, value in versions.items():
        setattr(c, name, value)
    return c


def tls_socket(context=None):
    raw = socket.create_connection(("127.0.0.1", daemon.port), timeout=DEADLINE)
    return (context or client_context()).wrap_socket(raw, server_hostname="127.0.0.1")


def read_answers(s, count):
    """count answers of the fixture (each with a Content-Length) as bodies."""
    data, bodies = b"", []
    while len(bodies) < count:
        if b"\r\n\r\n" in data:
            status, headers, rest = parse_response(data)
            length = int(headers["content-length"])
            if len(rest) >= length:
                bodies.append(rest[:length])
                data = rest[length:]
                continue
        chunk = s.recv(65536)
        if not chunk:
            raise AssertionError("the connection ended after %d answers" % len(bodies))
        data += chunk
    return bodies


class Versions(unittest.TestCase):
    def test_tls_1_2_and_1_3_are_accepted_and_older_refused(self):
        # TLS 1.1 must be forced on the client, which refuses it by default.
        for args, version in ((["-tls1_3"], "TLSv1.3"), (["-tls1_2"], "TLSv1.2"),
                              (["-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"], None)):
            with self.subTest(args=args):
                out, status = s_client(*args)
                if version:
                    self.assertEqual(status, 0, out)
                    self.assertRegex(out, r"Protocol\s*:\s*" + re.escape(version))
                    # The handler's view of the connection agrees.
                    self.assertRegex(out, r"\r\n\r\n%s \S+ http/1\.1|\r\n\r\n%s \S+ nil"
                                     % (re.escape(version), re.escape(version)))
                else:
                    self.assertNotEqual(status, 0, out)
                    self.assertNotIn("HTTP/1.1 200", out)

    def test_curl_gets_the_version_cipher_and_alpn_the_handler_sees(self):
        url = "https://127.0.0.1:%d/info" % daemon.port
        for args, version, cipher in (([], "TLSv1.3", r"TLS_\w+"),
                                      (["--tls-max", "1.2"], "TLSv1.2", r"ECDHE-ECDSA-\S+")):
            with self.subTest(args=args):
                done = curl("--cacert", cert, "-v", *args, url)
                self.assertEqual(done.returncode, 0, done.stderr)
                body = done.stdout.decode()
                self.assertRegex(body, r"^%s %s http/1\.1 \d+$" % (version, cipher))
                self.assertIn(b"ALPN: server accepted http/1.1", done.stderr)


class Alpn(unittest.TestCase):
    def test_http_1_1_is_chosen_and_nothing_else(self):
        out, status = s_client("-alpn", "h2,http/1.1")
        self.assertEqual(status, 0, out)
        self.assertIn("ALPN protocol: http/1.1", out)
        out, status = s_client("-alpn", "h2")
        self.assertNotIn("ALPN protocol: h2", out)


class Resumption(unittest.TestCase):
    def test_a_session_resumes_in_another_worker(self):
        for version in ("-tls1_3", "-tls1_2"):
            with self.subTest(version=version), tempfile.TemporaryDirectory() as d:
                session = os.path.join(d, "session.pem")
                first, status = s_client(version, "-sess_out", session)
                self.assertEqual(status, 0, first)
                self.assertIn("New, TLSv1", first)
                second, status = s_client(version, "-sess_in", session)
                self.assertEqual(status, 0, second)
                self.assertIn("Reused, TLSv1", second)
                pids = [re.search(r"\r\n\r\nTLSv1\.\d \S+ \S+ (\d+)", out).group(1)
                        for out in (first, second)]
                self.assertNotEqual(pids[0], pids[1])


class Connections(unittest.TestCase):
    def test_pipelined_requests_and_a_file_over_one_connection(self):
        with tls_socket() as s:
            # Both requests in one TLS record, larger than one read: what
            # the reader has not taken waits inside the TLS layer, where
            # polling the socket does not see it.
            pad = b"X-Pad: " + b"p" * 10000 + b"\r\n"
            s.sendall(b"GET /a HTTP/1.1\r\n" + pad + b"\r\nGET /b HTTP/1.1\r\n\r\n")
            self.assertEqual(read_answers(s, 2), [b"/a", b"/b"])
            s.sendall(b"GET /file/big.bin HTTP/1.1\r\n\r\n")
            with open(os.path.join(plugin_dir, "big.bin"), "rb") as f:
                self.assertEqual(read_answers(s, 1), [f.read()])

    def test_a_client_that_breaks_the_connection_does_not_end_the_worker(self):
        # A client that goes away before its answer, so that the worker's
        # writes meet a closed peer; one that sends a record that does not
        # decrypt, after which the worker still tries to write.
        garbage = b"\x17\x03\x03\x00\x20" + os.urandom(32)
        for name, send in (("gone", lambda s: s.sendall(b"GET /file/big.bin HTTP/1.1\r\n\r\n")),
                           ("garbage", lambda s: os.write(s.fileno(), garbage))):
            with self.subTest(name):
                with tls_socket() as s:
                    s.sendall(b"GET /info HTTP/1.1\r\n\r\n")
                    pid = read_answers(s, 1)[0].split()[-1].decode()
                    send(s)
                ended = os.path.join(plugin_dir, "ended")
                stop = time.monotonic() + DEADLINE
                while time.monotonic() < stop:
                    if os.path.exists(ended):
                        with open(ended) as f:
                            if pid in f.read().split():
                                break
                    time.sleep(0.05)
                else:
                    self.fail("worker %s did not get to the end of its connection" % pid)

    def test_a_plain_request_is_refused_with_400(self):
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", daemon.port), timeout=DEADLINE) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: device\r\n\r\n")
            status, headers, body = parse_response(read_all(s))
        self.assertEqual(status, 400)
        self.assertEqual(headers["connection"], "close")
        self.assertIn(b"HTTPS", body)
        self.assertEqual(int(headers["content-length"]), len(body))
        self.assertLess(time.monotonic() - start, HEAD_TIMEOUT)

    def test_a_handshake_that_does_not_come_is_cut_at_the_deadline(self):
        # A silent client, and one whose client hello trickles in.
        hello = bytes.fromhex("1603010200010001fc0303") + os.urandom(32)
        for trickle in (b"", hello):
            with self.subTest(trickle=len(trickle)):
                start = time.monotonic()
                with socket.create_connection(("127.0.0.1", daemon.port), timeout=DEADLINE) as s:
                    for byte in trickle:
                        try:
                            s.send(bytes([byte]))
                        except OSError:
                            break
                        time.sleep(0.2)
                        if time.monotonic() - start > HEAD_TIMEOUT + 1:
                            break
                    try:
                        rest = read_all(s)
                    except OSError:
                        rest = b""
                took = time.monotonic() - start
                self.assertEqual(rest, b"")
                self.assertGreaterEqual(took, HEAD_TIMEOUT - 0.1)
                self.assertLess(took, HEAD_TIMEOUT + 2)


class Settings(unittest.TestCase):
    def test_a_key_that_cannot_be_used_fails_the_plugin_at_start_up(self):
        with tempfile.TemporaryDirectory() as d:
            _, other_key = make_certificate(d, "other")
            credentials = os.path.join(d, "credentials")
            os.mkdir(credentials)
            shutil.copy(key, os.path.join(credentials, "tls.key"))
            open_key = os.path.join(d, "open.key")
            shutil.copy(key, open_key)
            os.chmod(open_key, 0o644)
            cases = [
                (cert, os.path.join(d, "missing.key"), {}, "tls_key: .*missing.key"),
                (cert, open_key, {}, "tls_key: .*open.key is readable by every user"),
                (cert, "tls.key", {}, r"tls_key: 'tls.key' is not an absolute path"),
                (cert, other_key, {}, "tls: .*other.key"),
                # A credential of the unit: a name in $CREDENTIALS_DIRECTORY.
                (cert, "tls.key", {"CREDENTIALS_DIRECTORY": credentials}, None),
            ]
            for certificate, key_setting, env, error in cases:
                with self.subTest(key=key_setting, env=env):
                    other = Daemon(plugin_dir=plugin_dir, config=config_with(certificate, key_setting),
                                   env=dict(env, LUA_PATH=LUA_MODULES + "/?.lua;;"))
                    try:
                        other.start()
                        out, status = s_client("-tls1_3", port=other.port)
                        if error:
                            self.assertRegex(other.stderr(), error)
                            self.assertNotIn("HTTP/1.1 200", out)
                        else:
                            self.assertEqual(other.stderr(), "")
                            self.assertEqual(status, 0, out)
                            self.assertIn("HTTP/1.1 200", out)
                    finally:
                        other.stop()


if __name__ == "__main__":
    unittest.main()
