"""Sign-in over the real daemon: Basic credentials against yescrypt and SHA-512 crypt hashes, the session cookie of a login form (tampered, expired, ended, over TLS), cross-site requests, and the hashes each request cost, counted by a shim around libcrypt's crypt_rn."""

import base64
import hashlib
import hmac
import http.client
import json
import os
import stat
import tempfile
import time
import unittest
import urllib.parse

from httpsupport import DEADLINE, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
CRYPT_SHIM = os.environ.get("TESSARYD_CRYPT_SHIM")


def setUpModule():
    global daemon, state_dir, crypt_log
    state_dir = tempfile.mkdtemp(prefix="tessaryd-state-")
    crypt_log = os.path.join(state_dir, "crypt.log")
    env = {"STATE_DIRECTORY": state_dir, "TESSARYD_TEST_CRYPT_LOG": crypt_log}
    if CRYPT_SHIM:
        env["LD_PRELOAD"] = CRYPT_SHIM
    with open(os.path.join(HERE, "plugins", "signin.lua")) as f:
        daemon = Daemon(plugins={"signin.lua": f.read()}, env=env).start()


def tearDownModule():
    daemon.stop()
    for name in os.listdir(state_dir):
        os.remove(os.path.join(state_dir, name))
    os.rmdir(state_dir)


def hashes():
    """The methods of the hashes made so far, in order."""
    try:
        with open(crypt_log) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def exchange(method, path, headers=None, body=None):
    """The status, the headers (lower-case names, lists) and the body, with
    the hashes the request cost."""
    before = len(hashes())
    conn = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=DEADLINE)
    try:
        conn.request(method, path, body=body, headers=dict({"Host": "127.0.0.1:%d" % daemon.port}, **(headers or {})))
        res = conn.getresponse()
        data = res.read()
    finally:
        conn.close()
    fields = {}
    for name, value in res.getheaders():
        fields.setdefault(name.lower(), []).append(value)
    return res.status, fields, data, hashes()[before:]


def basic(user, password):
    return {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()}


def login(user="admin", password="correct horse", headers=None, **extra):
    form = urllib.parse.urlencode(dict(user=user, password=password, **extra))
    return exchange("POST", "/login", dict({"Content-Type": "application/x-www-form-urlencoded"}, **(headers or {})),
                    form)


def session_cookie(fields):
    """The session cookie's value and attributes from Set-Cookie."""
    for line in fields.get("set-cookie", []):
        name, _, rest = line.partition("=")
        if name == "session":
            value, *attributes = rest.split("; ")
            return value, attributes
    raise AssertionError("no session cookie in %r" % fields)


def seal(payload):
    """A session value signed with the daemon's own key, as it signs them."""
    with open(os.path.join(state_dir, "session.key"), "rb") as f:
        key = f.read()
    encoded = base64.b64encode(json.dumps(payload).encode())
    return (encoded + b"." + base64.b64encode(hmac.new(key, encoded, hashlib.sha256).digest())).decode()


@unittest.skipUnless(CRYPT_SHIM, "TESSARYD_CRYPT_SHIM names no crypt_rn counting library")
class Basic(unittest.TestCase):
    def test_credentials_and_the_hashes_they_cost(self):
        cases = [
            ("yescrypt, right password", basic("admin", "correct horse"), 200, ["$y$"]),
            ("SHA-512 crypt, right password", basic("legacy", "battery staple"), 200, ["$6$"]),
            ("wrong password", basic("admin", "wrong horse"), 401, ["$y$"]),
            ("wrong password, SHA-512", basic("legacy", "wrong"), 401, ["$6$"]),
            # An unknown user costs a hash of the default method (yescrypt here).
            ("unknown user", basic("nobody", "correct horse"), 401, ["$y$"]),
            ("no credentials", {}, 401, []),
            ("not base64", {"Authorization": "Basic !!!"}, 401, []),
            ("no colon", {"Authorization": "Basic " + base64.b64encode(b"admin").decode()}, 401, []),
            ("another scheme", {"Authorization": "Bearer abc"}, 401, []),
        ]
        for what, headers, status, cost in cases:
            with self.subTest(what):
                got, fields, body, spent = exchange("GET", "/basic/whoami", headers)
                self.assertEqual((got, spent), (status, cost))
                if status == 200:
                    self.assertIn(body, (b"admin\n", b"legacy\n"))
                else:
                    self.assertEqual(fields["www-authenticate"], ['Basic realm="test", charset="UTF-8"'])

    def test_a_hash_of_a_refused_method_is_reported(self):
        status, _, _, spent = exchange("GET", "/basic/whoami", basic("broken", "x"))
        self.assertEqual((status, spent), (401, []))
        deadline = time.monotonic() + DEADLINE
        while "broken" not in daemon.stderr() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(daemon.stderr().count("the hash of user broken is malformed or unsupported hash"), 1,
                         daemon.stderr())


class Sessions(unittest.TestCase):
    def test_login_session_and_logout(self):
        status, fields, _, spent = login()
        self.assertEqual((status, fields["location"]), (303, ["/app/whoami"]))
        if CRYPT_SHIM:
            self.assertEqual(spent, ["$y$"])
        value, attributes = session_cookie(fields)
        self.assertEqual(sorted(attributes), sorted(["Path=/", "Max-Age=43200", "HttpOnly", "SameSite=Strict"]))
        status, _, body, spent = exchange("GET", "/app/whoami", {"Cookie": "session=" + value})
        self.assertEqual((status, body, spent), (200, b"admin\n", []))
        status, fields, _, _ = exchange("POST", "/app/logout", {"Cookie": "session=" + value})
        self.assertEqual(status, 303)
        _, attributes = session_cookie(fields)
        self.assertIn("Max-Age=0", attributes)

    def test_the_key_is_made_once_and_readable_by_no_one_else(self):
        login()
        mode = os.stat(os.path.join(state_dir, "session.key")).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o600)
        self.assertEqual(os.path.getsize(os.path.join(state_dir, "session.key")), 32)
        self.assertEqual([n for n in os.listdir(state_dir) if n.endswith(".new")], [])

    def test_cookies_that_do_not_sign_in(self):
        value, _ = session_cookie(login()[1])
        payload, mac = value.split(".")
        tampered = base64.b64encode(base64.b64decode(payload).replace(b"admin", b"admiN")).decode()
        now = int(time.time())
        cases = [
            ("none", None, "none"),
            ("tampered data", tampered + "." + mac, "forged"),
            ("another signature", payload + "." + base64.b64encode(b"x" * 32).decode(), "forged"),
            ("no signature", payload, "malformed"),
            ("expired", seal({"e": now - 5, "d": {"user": "admin"}}), "expired"),
        ]
        for what, cookie, why in cases:
            with self.subTest(what):
                status, fields, _, _ = exchange("GET", "/app/whoami", {"Cookie": "session=" + cookie} if cookie else {})
                self.assertEqual((status, fields["location"]), (303, ["/login?why=" + why]))
        # The same format with a later expiry signs in: the cases above
        # failed for the reason each names.
        status, _, body, _ = exchange("GET", "/app/whoami",
                                      {"Cookie": "session=" + seal({"e": now + 60, "d": {"user": "admin"}})})
        self.assertEqual((status, body), (200, b"admin\n"))

    def test_a_short_session_expires(self):
        value, attributes = session_cookie(login(lifetime="1")[1])
        self.assertIn("Max-Age=1", attributes)
        time.sleep(2.1)  # the expiry counts whole seconds
        status, fields, _, _ = exchange("GET", "/app/whoami", {"Cookie": "session=" + value})
        self.assertEqual((status, fields["location"]), (303, ["/login?why=expired"]))

    def test_a_wrong_password_starts_no_session(self):
        status, fields, _, spent = login(password="wrong")
        self.assertEqual(status, 401)
        self.assertNotIn("set-cookie", fields)
        if CRYPT_SHIM:
            self.assertEqual(spent, ["$y$"])

    def test_over_tls_the_cookie_is_secure(self):
        _, attributes = session_cookie(login(headers={"X-Test-TLS": "1"})[1])
        self.assertIn("Secure", attributes)


class CrossSite(unittest.TestCase):
    def test_state_changing_requests_from_another_site_are_refused(self):
        value, _ = session_cookie(login()[1])
        host = "http://127.0.0.1:%d" % daemon.port
        cases = [
            ("same origin by Sec-Fetch-Site", {"Sec-Fetch-Site": "same-origin"}, 200),
            ("typed in", {"Sec-Fetch-Site": "none"}, 200),
            ("cross-site by Sec-Fetch-Site", {"Sec-Fetch-Site": "cross-site"}, 303),
            ("same-site but another origin", {"Sec-Fetch-Site": "same-site"}, 303),
            ("own Origin", {"Origin": host}, 200),
            ("foreign Origin", {"Origin": "http://evil.example"}, 303),
            ("Origin null", {"Origin": "null"}, 303),
            ("neither field (no browser)", {}, 200),
        ]
        for what, headers, status in cases:
            with self.subTest(what):
                got, fields, body, _ = exchange("POST", "/app/change", dict(headers, Cookie="session=" + value))
                self.assertEqual(got, status)
                if status == 303:
                    self.assertEqual(fields["location"], ["/login?why=cross-site"])
                got, _, _, _ = exchange("POST", "/basic/change", dict(headers, **basic("admin", "correct horse")))
                self.assertEqual(got, 200 if status == 200 else 403)
        # A safe method is never refused for its origin.
        got, _, _, _ = exchange("GET", "/app/whoami", {"Cookie": "session=" + value, "Sec-Fetch-Site": "cross-site"})
        self.assertEqual(got, 200)


if __name__ == "__main__":
    unittest.main()
