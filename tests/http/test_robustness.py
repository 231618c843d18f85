"""test_robustness.py: clients that reset, vanish or come many at once do not disturb the next request."""

import hashlib
import os
import socket
import struct
import threading
import unittest

from httpsupport import Daemon, DEADLINE, parse_response, raw_exchange, request

BIG_SIZE = 10 * 1024 * 1024


def get(port, path):
    res, body = request(port, "GET", path)
    return res.status, body


class RobustnessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.big = os.urandom(BIG_SIZE)
        cls.daemon = Daemon(files={"www/big.bin": cls.big}).start()
        cls.port = cls.daemon.port

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def test_reset_mid_transfer(self):
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE)
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n")
            received = 0
            while received < 256 * 1024:
                part = s.recv(65536)
                self.assertTrue(part)
                received += len(part)
            # Close with a reset instead of the orderly end.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            status, body = get(self.port, "/big.bin")
            self.assertEqual(status, 200)
            self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(self.big).digest())
        self.assertTrue(self.daemon.alive())
        self.assertEqual(self.daemon.reports(), "")

    def test_client_that_sends_nothing_and_leaves(self):
        for _ in range(5):
            socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE).close()
        self.assertEqual(get(self.port, "/hello"), (200, b"Hello, world!\n"))

    def test_reset_before_the_request_ends(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE)
        s.sendall(b"POST /form HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nabc")
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        self.assertEqual(get(self.port, "/hello"), (200, b"Hello, world!\n"))

    def test_concurrent_clients(self):
        results = []
        lock = threading.Lock()

        def client():
            try:
                data = raw_exchange(self.port, b"GET /hello HTTP/1.1\r\nHost: a\r\n\r\n")
                result = parse_response(data)[::2]
            except Exception as e:  # reported below, with the others
                result = repr(e)
            with lock:
                results.append(result)

        threads = [threading.Thread(target=client) for _ in range(24)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(DEADLINE)
        self.assertEqual(results, [(200, b"Hello, world!\n")] * 24)


if __name__ == "__main__":
    unittest.main()
