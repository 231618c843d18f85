"""test_browser.py: the demo site in headless Chromium: page, stylesheet, picture, the live clock over a WebSocket and the form's round trip, over reused connections and with no console error."""

import base64
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http"))
from httpsupport import Daemon, DEADLINE  # noqa: E402

ARTIFACTS = os.environ.get("TESSARYD_ARTIFACTS") or tempfile.gettempdir()
POSTED = "Hello <b>browser</b> & \"friends\""


class DevTools:
    """Chromium driven over the DevTools protocol on --remote-debugging-pipe:
    JSON messages ending in a NUL byte, commands on its fd 3, answers and
    events on its fd 4."""

    def __init__(self, chromium, profile, log):
        to_child, self.commands = os.pipe()
        self.answers, from_child = os.pipe()
        args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")

        def wire():
            os.dup2(to_child, 3)
            os.dup2(from_child, 4)

        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                     preexec_fn=wire, close_fds=False)
        os.close(to_child)
        os.close(from_child)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def _message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from Chromium")
            ready, _, _ = select.select([self.answers], [], [], left)
            if ready:
                data = os.read(self.answers, 1 << 20)
                if not data:
                    raise EOFError("Chromium closed its pipe")
                self.buffer += data
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + DEADLINE
        while True:
            reply = self._message(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply["result"]
            self.events.append(reply)

    def seen(self, method):
        """The events of that method taken so far, and those still on the pipe."""
        while True:
            ready, _, _ = select.select([self.answers], [], [], 0)
            if not ready and b"\0" not in self.buffer:
                break
            self.events.append(self._message(time.monotonic() + DEADLINE))
        return [e for e in self.events if e.get("method") == method]

    def wait_event(self, method, session):
        deadline = time.monotonic() + DEADLINE
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == method and event.get("sessionId") == session:
                    return self.events.pop(i)
            self.events.append(self._message(deadline))

    def evaluate(self, session, expression):
        result = self.call("Runtime.evaluate", session, expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def close(self):
        try:
            self.call("Browser.close")
        except (OSError, RuntimeError, TimeoutError, EOFError):
            pass
        try:
            self.proc.wait(timeout=DEADLINE / 2)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=DEADLINE / 2)
        os.close(self.commands)
        os.close(self.answers)


class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if not self.chromium:
            self.skipTest("Chromium is not installed (Debian package chromium)")
        self.tmp = tempfile.mkdtemp(prefix="tessaryd-browser-")
        self.daemon = Daemon().start()
        self.log = open(os.path.join(self.tmp, "chromium.log"), "wb")
        self.browser = DevTools(self.chromium, os.path.join(self.tmp, "profile"), self.log)

    def tearDown(self):
        self.browser.close()
        self.log.close()
        self.daemon.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def screenshot(self, session, name):
        shot = self.browser.call("Page.captureScreenshot", session, format="png")
        path = os.path.join(ARTIFACTS, name)
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        return path

    def navigate_and_wait(self, session, action):
        # A load event from before must not count; the rest is kept for the checks at the end.
        self.browser.events = [e for e in self.browser.events if e.get("method") != "Page.loadEventFired"]
        action()
        self.browser.wait_event("Page.loadEventFired", session)

    def clock_reading(self, session, clock, after):
        """The time the page's clock shows once it shows one other than `after`."""
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            shown = self.browser.evaluate(session, "document.getElementById('%s').textContent" % clock)
            if re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", shown) and shown != after:
                return shown
            time.sleep(0.1)
        self.fail("the clock shows %r" % shown)

    def test_page_and_form(self):
        b = self.browser
        target = b.call("Target.createTarget", url="about:blank")["targetId"]
        session = b.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        b.call("Page.enable", session)
        b.call("Runtime.enable", session)
        b.call("Log.enable", session)
        b.call("Network.enable", session)
        base = "http://127.0.0.1:%d" % self.daemon.port

        self.navigate_and_wait(session, lambda: b.call("Page.navigate", session, url=base + "/"))
        self.assertEqual(b.evaluate(session, "document.title"), "tessaryd")
        # The stylesheet's colour reached the heading, and the picture decoded.
        self.assertEqual(b.evaluate(session, "getComputedStyle(document.querySelector('h1')).color"),
                         "rgb(11, 110, 79)")
        self.assertEqual(b.evaluate(session, "document.styleSheets.length"), 1)
        self.assertEqual(b.evaluate(session, "(() => { const i = document.getElementById('logo');"
                                             " return i.complete && i.naturalWidth; })()"), 96)
        # Both clocks show the server's time and move on: two readings each.
        for clock in ("clock", "clock-events"):
            readings = [self.clock_reading(session, clock, None)]
            readings.append(self.clock_reading(session, clock, readings[0]))
            self.assertLess(readings[0], readings[1])
        self.screenshot(session, "browser-page.png")

        fill = ("document.getElementById('name').value = 'tester';"
                "document.getElementById('message').value = %s;" % json.dumps(POSTED))
        b.evaluate(session, fill)
        self.navigate_and_wait(session, lambda: b.evaluate(session, "document.getElementById('send').click()"))
        self.assertEqual(b.evaluate(session, "location.pathname"), "/form")
        shown = b.evaluate(session, "Array.from(document.querySelectorAll('#received dd'), d => d.textContent)")
        self.assertEqual(shown, ["tester", POSTED])
        # The posted markup is text on the page, not elements.
        self.assertEqual(b.evaluate(session, "document.querySelectorAll('#received b').length"), 0)
        path = self.screenshot(session, "browser-form.png")
        self.assertGreater(os.path.getsize(path), 1000)
        self.assertEqual(self.daemon.reports(), "")

        # Nothing went wrong on the console: no failed request (the icon
        # included), no error logged, no exception.
        errors = [e["params"]["entry"] for e in b.seen("Log.entryAdded")
                  if e["params"]["entry"]["level"] == "error"]
        self.assertEqual(errors, [])
        self.assertEqual(b.seen("Runtime.exceptionThrown"), [])
        self.assertEqual(b.seen("Network.loadingFailed"), [])
        # The page's parts and the form's answer came over reused connections.
        responses = [e["params"]["response"] for e in b.seen("Network.responseReceived")]
        urls = {r["url"].split(str(self.daemon.port), 1)[-1] for r in responses}
        self.assertTrue({"/", "/style.css", "/logo.svg", "/clock.js", "/clock/events", "/form"} <= urls, urls)
        upgrades = [e["params"]["response"]["status"] for e in b.seen("Network.webSocketHandshakeResponseReceived")]
        self.assertEqual(upgrades, [101])
        self.assertTrue(any(r.get("connectionReused") for r in responses), responses)
        self.assertLess(len({r["connectionId"] for r in responses}), len(responses))


if __name__ == "__main__":
    unittest.main()
