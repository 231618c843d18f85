"""httpd.sse served by the real daemon to curl and to raw sockets: events, heartbeats, Last-Event-ID, the stream's end either way, and the keep-alive limits that do not cut it."""

import os
import socket
import time
import unittest

from httpsupport import DEADLINE, Daemon, curl

HERE = os.path.dirname(os.path.abspath(__file__))


def setUpModule():
    global daemon
    with open(os.path.join(HERE, "plugins", "events.lua")) as f:
        plugin = f.read()
    daemon = Daemon(plugins={"events.lua": plugin})
    # Limits a stream of 1.5 s would break if they applied to it.
    daemon.config = lambda port: (
        "config tessaryd 'tessaryd'\n\toption port '%d'\n\toption path '%s/'\n\toption timeout '1'\n"
        "config httpd 'httpd'\n\toption keepalive_timeout '1'\n\toption keepalive_requests '1'\n"
        % (port, daemon.plugin_dir))
    daemon.start()


def tearDownModule():
    daemon.stop()


def workers():
    """The daemon's child processes now."""
    path = "/proc/%d/task/%d/children" % (daemon.proc.pid, daemon.proc.pid)
    with open(path) as f:
        return set(f.read().split())


class Events(unittest.TestCase):
    def test_curl_reads_the_events_heartbeats_and_the_end(self):
        for last_id, first in ((None, 1), ("41", 42)):
            with self.subTest(last_id=last_id):
                args = ["-N", "-i"]
                if last_id:
                    args += ["-H", "Last-Event-ID: " + last_id]
                out = curl(*args, "http://127.0.0.1:%d/feed" % daemon.port).stdout.decode()
                head, _, body = out.partition("\r\n\r\n")
                head += "\r\n"
                self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), head)
                self.assertIn("\r\nContent-Type: text/event-stream\r\n", head)
                self.assertIn("\r\nCache-Control: no-store\r\n", head)
                self.assertIn("\r\nConnection: close\r\n", head)
                self.assertNotIn("Content-Encoding", head)
                want = "".join("event: tick\nid: %d\ndata: line one\ndata: line %d\n\n" % (i, i)
                               for i in range(first, first + 3))
                events = [piece for piece in body.split("\n\n") if piece and not piece.startswith(":")]
                self.assertEqual(events[0], "retry: 1000")
                self.assertEqual("\n\n".join(events[1:]) + "\n\n", want)
                # Heartbeats came between the events, 0.2 s apart in 0.5 s waits.
                self.assertGreaterEqual(body.count(":\n\n"), 4, body)

    def test_a_client_that_goes_away_ends_the_stream_and_its_worker(self):
        before = workers()
        s = socket.create_connection(("127.0.0.1", daemon.port), timeout=DEADLINE)
        s.sendall(b"GET /forever HTTP/1.1\r\nHost: x\r\n\r\n")
        got = b""
        while got.count(b"data: ") < 3:
            got += s.recv(65536)
        streaming = workers() - before
        self.assertEqual(len(streaming), 1)
        s.close()
        deadline = time.monotonic() + DEADLINE
        while streaming & workers() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(streaming & workers(), set())

    def test_a_handler_that_raises_ends_the_stream_and_is_reported(self):
        out = curl("-N", "http://127.0.0.1:%d/broken" % daemon.port).stdout.decode()
        self.assertEqual(out, "data: first\n\n")
        deadline = time.monotonic() + DEADLINE
        while "asked to raise" not in daemon.stderr() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn("asked to raise", daemon.stderr())


if __name__ == "__main__":
    unittest.main()
