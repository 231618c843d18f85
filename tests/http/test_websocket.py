"""httpd.websocket served by the real daemon (the bundled plugins and an echo plugin of these tests) to the real clients websockets and wsproto, and to hand-made frames."""

import asyncio
import os
import socket
import struct
import time
import unittest

import websockets
import wsproto
from wsproto.events import (AcceptConnection, BytesMessage, CloseConnection, Ping, Pong,
                            RejectConnection, Request, TextMessage)
from wsproto.frame_protocol import FrameProtocol, Opcode

from httpsupport import DEADLINE, Daemon, read_all

ECHO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plugins", "ws_echo.lua")
MAX_MESSAGE = 1048576
# The fixture's idle and close time-outs, in seconds.
IDLE, CLOSE_WAIT = 1.5, 1.0


def setUpModule():
    global daemon
    with open(ECHO) as f:
        daemon = Daemon(plugins={"ws_echo.lua": f.read()}).start()


def tearDownModule():
    daemon.stop()
    # The handler that raises on purpose is reported; anything else from the
    # module or the dispatcher would otherwise go unseen.
    errors = "\n".join(line for line in daemon.stderr().splitlines()
                       if not line.endswith(": asked to raise"))
    # A Lua error in the module or the fixture would otherwise go unseen.
    if errors:
        raise AssertionError("the daemon reported:\n" + errors)


def url():
    return "ws://127.0.0.1:%d/echo" % daemon.port


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, DEADLINE))


def masked(opcode, payload, fin=True, rsv=0, mask=True):
    """A client frame as bytes, masked unless mask is false."""
    first = (0x80 if fin else 0) | rsv | opcode
    n = len(payload)
    bit = 0x80 if mask else 0
    if n < 126:
        head = struct.pack("!BB", first, bit | n)
    elif n < 65536:
        head = struct.pack("!BBH", first, bit | 126, n)
    else:
        head = struct.pack("!BBQ", first, bit | 127, n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def close_payload(code, reason=b""):
    return struct.pack("!H", code) + reason


class WsprotoClient:
    """wsproto's client over a socket: the strict parser of what the server
    sends. raw() writes bytes that wsproto would never make."""

    def __init__(self, subprotocols=(), extra_headers=()):
        self.sock = socket.create_connection(("127.0.0.1", daemon.port), timeout=DEADLINE)
        self.ws = wsproto.WSConnection(wsproto.ConnectionType.CLIENT)
        self.pending = []
        self.sock.sendall(self.ws.send(Request(host="127.0.0.1:%d" % daemon.port, target="/echo",
                                               subprotocols=list(subprotocols),
                                               extra_headers=list(extra_headers))))
        self.accepted = self.next_event()

    def next_event(self):
        while not self.pending:
            data = self.sock.recv(65536)
            self.ws.receive_data(data or None)
            self.pending.extend(self.ws.events())
            if not data and not self.pending:
                raise EOFError("the server closed the connection")
        return self.pending.pop(0)

    def send(self, event):
        self.sock.sendall(self.ws.send(event))

    def raw(self, data):
        self.sock.sendall(data)

    def message(self):
        """The next whole message, fragments joined."""
        parts = []
        while True:
            event = self.next_event()
            if isinstance(event, (TextMessage, BytesMessage)):
                parts.append(event.data)
                if event.message_finished:
                    return "".join(parts) if isinstance(event, TextMessage) else b"".join(parts)
            else:
                raise AssertionError("not a message: %r" % event)

    def closed_by_server(self):
        """The server's close event, answered, and the end of the stream after
        it (seconds until the end, counted from the close frame)."""
        event = self.next_event()
        assert isinstance(event, CloseConnection), event
        self.send(event.response())
        start = time.monotonic()
        self.sock.settimeout(DEADLINE)
        rest = self.sock.recv(65536)
        assert rest == b"", rest
        return event, time.monotonic() - start

    def close(self):
        self.sock.close()


class RawClient:
    """A handshake written by hand, then frames of its own making; the
    server's frames parsed by wsproto's frame parser, which refuses masked
    ones."""

    def __init__(self, after_head=b""):
        self.sock = socket.create_connection(("127.0.0.1", daemon.port), timeout=DEADLINE)
        self.sock.sendall(b"GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" + after_head)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            assert chunk, head
            head += chunk
        assert head.startswith(b"HTTP/1.1 101 "), head
        assert b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" in head, head
        self.frames = FrameProtocol(client=True, extensions=[])

    def frame(self):
        """The server's next frame, or None at the end of the stream."""
        while True:
            for frame in self.frames.received_frames():
                return frame
            data = self.sock.recv(65536)
            if not data:
                return None
            self.frames.receive_bytes(data)

    def close_code(self):
        """The code of the server's close frame, the close answered, and
        whether the stream ended after it."""
        frame = self.frame()
        assert frame is not None and frame.opcode == Opcode.CLOSE, frame
        self.sock.sendall(masked(8, close_payload(frame.payload[0])))
        return frame.payload[0], self.frame() is None

    def close(self):
        self.sock.close()


class Handshake(unittest.TestCase):
    def test_websockets_chooses_a_subprotocol_in_the_servers_order(self):
        async def go():
            async with websockets.connect(url(), subprotocols=["other", "echo", "echo.v2"]) as ws:
                self.assertEqual(ws.subprotocol, "echo.v2")
                await ws.send("!protocol")
                self.assertEqual(await ws.recv(), "echo.v2")
            async with websockets.connect(url()) as ws:
                self.assertIsNone(ws.subprotocol)
        run(go())

    def test_wsproto_accepts_the_handshake(self):
        client = WsprotoClient(subprotocols=["echo"])
        self.assertIsInstance(client.accepted, AcceptConnection)
        self.assertEqual(client.accepted.subprotocol, "echo")
        client.close()

    def test_a_foreign_origin_is_refused(self):
        client = WsprotoClient(extra_headers=[(b"Origin", b"http://evil.example")])
        self.assertIsInstance(client.accepted, RejectConnection)
        self.assertEqual(client.accepted.status_code, 403)
        client.close()

    def test_another_version_is_told_the_one_served(self):
        # wsproto sends only version 13: this request is written by hand.
        with socket.create_connection(("127.0.0.1", daemon.port), timeout=DEADLINE) as s:
            s.sendall(b"GET /echo HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      b"Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
            answer = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 426 Upgrade Required\r\n"), answer)
        self.assertIn(b"\r\nSec-WebSocket-Version: 13\r\n", answer)

    def test_websockets_sees_a_foreign_origin_refused(self):
        async def go():
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as caught:
                async with websockets.connect(url(), origin="http://evil.example"):
                    pass
            self.assertEqual(caught.exception.status_code, 403)
            async with websockets.connect(url(), origin="http://127.0.0.1:%d" % daemon.port) as ws:
                await ws.send("same origin")
                self.assertEqual(await ws.recv(), "same origin")
        run(go())


class Messages(unittest.TestCase):
    SIZES = [0, 1, 125, 126, 65535, 65536, 1000000, MAX_MESSAGE]

    def test_websockets_echoes_text_and_binary_from_0_bytes_to_1_mb(self):
        async def go():
            async with websockets.connect(url(), max_size=None) as ws:
                for size in self.SIZES:
                    text = "é" * (size // 2) + "x" * (size % 2)
                    data = os.urandom(size)
                    await ws.send(text)
                    await ws.send(data)
                    self.assertEqual(await ws.recv(), text, size)
                    self.assertEqual(await ws.recv(), data, size)
        run(go())

    def test_fragments_are_joined(self):
        async def go():
            async with websockets.connect(url()) as ws:
                await ws.send(["frag", "mented ", "text"])
                self.assertEqual(await ws.recv(), "fragmented text")
                await ws.send([b"\x00", b"", b"\xff" * 70000])
                self.assertEqual(await ws.recv(), b"\x00" + b"\xff" * 70000)
        run(go())
        client = WsprotoClient()
        client.send(TextMessage("a", message_finished=False))
        client.send(Ping(b"in between"))
        client.send(TextMessage("b", message_finished=True))
        self.assertEqual(client.next_event(), Pong(b"in between"))
        self.assertEqual(client.message(), "ab")
        client.close()

    def test_frames_sent_with_the_request_are_not_lost(self):
        client = RawClient(after_head=masked(1, b"first") + masked(2, b"second"))
        self.assertEqual(client.frame().payload, "first")
        self.assertEqual(client.frame().payload, b"second")
        client.close()

    def test_a_character_split_across_fragments(self):
        text = "a\N{GRINNING FACE}b".encode()
        for cut in range(1, len(text)):
            client = RawClient()
            client.sock.sendall(masked(1, text[:cut], fin=False) + masked(0, text[cut:]))
            frame = client.frame()
            self.assertEqual((frame.opcode, frame.payload), (Opcode.TEXT, text.decode()), cut)
            client.close()

    def test_ping_and_pong_both_ways(self):
        async def go():
            async with websockets.connect(url()) as ws:
                pong = await ws.ping(b"from the client")
                await asyncio.wait_for(pong, DEADLINE)
        run(go())
        client = WsprotoClient()
        client.send(TextMessage("!ping from the server"))
        event = client.next_event()
        self.assertEqual(event, Ping(b"from the server"))
        client.send(event.response())
        client.send(TextMessage("still there"))
        self.assertEqual(client.message(), "still there")
        client.close()


class Closing(unittest.TestCase):
    def test_the_client_closes(self):
        async def go():
            async with websockets.connect(url()) as ws:
                await ws.close(4000, "client leaves")
                self.assertEqual((ws.close_code, ws.close_reason), (4000, ""))
        run(go())
        client = WsprotoClient()
        client.send(CloseConnection(code=1000, reason="bye"))
        event = client.next_event()
        self.assertEqual((event.code, event.reason), (1000, ""))
        client.sock.settimeout(DEADLINE)
        self.assertEqual(client.sock.recv(10), b"")  # the server ends the connection
        client.close()

    def test_the_server_closes_and_the_client_answers(self):
        client = WsprotoClient()
        client.send(TextMessage("!close 4001 done"))
        event, _ = client.closed_by_server()
        self.assertEqual((event.code, event.reason), (4001, "done"))
        client.close()

        async def go():
            async with websockets.connect(url()) as ws:
                await ws.send("!close 1000 over")
                with self.assertRaises(websockets.exceptions.ConnectionClosedOK):
                    await ws.recv()
                self.assertEqual((ws.close_code, ws.close_reason), (1000, "over"))
        run(go())

    def test_the_server_closes_and_the_client_never_answers(self):
        client = RawClient()
        client.sock.sendall(masked(1, b"!close 1001 going"))
        frame = client.frame()
        self.assertEqual((frame.opcode, frame.payload), (Opcode.CLOSE, (1001, "going")))
        start = time.monotonic()
        self.assertIsNone(client.frame())  # ended after the close wait
        self.assertGreaterEqual(time.monotonic() - start, CLOSE_WAIT * 0.8)
        client.close()

    def test_a_silent_client_is_closed_with_1001(self):
        start = time.monotonic()
        client = WsprotoClient()
        event, _ = client.closed_by_server()
        self.assertEqual(event.code, 1001)
        self.assertGreaterEqual(time.monotonic() - start, IDLE * 0.8)
        client.close()

    def test_a_client_that_vanishes_leaves_the_server_serving(self):
        client = WsprotoClient()
        client.send(TextMessage("x" * 1000, message_finished=False))
        client.close()
        async def go():
            async with websockets.connect(url()) as ws:
                await ws.send("after")
                self.assertEqual(await ws.recv(), "after")
        run(go())


class Failures(unittest.TestCase):
    """The server fails the connection with the right close code, waits for
    the client's close and ends the stream."""

    CASES = [
        ("an unmasked frame", masked(1, b"hi", mask=False), 1002),
        ("a reserved bit", masked(1, b"hi", rsv=0x40), 1002),
        ("a reserved opcode", masked(3, b"hi"), 1002),
        ("a fragmented ping", masked(9, b"hi", fin=False), 1002),
        ("a continuation with no message", masked(0, b"hi"), 1002),
        ("close code 1005", masked(8, close_payload(1005)), 1002),
        ("bad UTF-8", masked(1, b"caf\xc3"), 1007),
        ("bad UTF-8 in a first fragment", masked(1, b"\xed\xa0\x80", fin=False), 1007),
        ("bad UTF-8 in a close reason", masked(8, close_payload(1000, b"\xff")), 1007),
        ("an oversize message", masked(2, b"z" * (MAX_MESSAGE + 1)), 1009),
        ("oversize fragments", masked(2, b"z" * MAX_MESSAGE, fin=False) + masked(0, b"z"), 1009),
    ]

    def test_each_failure_and_its_code(self):
        for what, data, code in self.CASES:
            with self.subTest(what):
                client = RawClient()
                client.sock.sendall(masked(1, b"fine"))
                self.assertEqual(client.frame().payload, "fine")
                try:
                    client.sock.sendall(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the server may fail it before the whole frame is sent
                self.assertEqual(client.close_code(), (code, True))
                client.close()

    def test_websockets_reports_the_oversize_message(self):
        async def go():
            async with websockets.connect(url(), max_size=None) as ws:
                await ws.send(b"z" * (MAX_MESSAGE + 1))
                with self.assertRaises(websockets.exceptions.ConnectionClosedError):
                    await ws.recv()
                self.assertEqual(ws.close_code, 1009)
        run(go())


UPGRADE = (b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")


def exchange(data):
    """What the server sends for data until it closes the connection."""
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=DEADLINE) as s:
        s.sendall(data)
        return read_all(s)


class Dispatcher(unittest.TestCase):
    """How the web server's dispatcher leads a request to httpd.websocket."""

    def test_guards_answer_before_any_upgrade(self):
        answer = exchange(b"GET /guarded/echo HTTP/1.1\r\nHost: x\r\n" + UPGRADE + b"\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), answer)
        self.assertNotIn(b"Sec-WebSocket-Accept", answer)

        async def go():
            uri = "ws://127.0.0.1:%d/guarded/echo" % daemon.port
            async with websockets.connect(uri, extra_headers={"Authorization": "let-me"}) as ws:
                await ws.send("past the guard")
                self.assertEqual(await ws.recv(), "past the guard")
        run(go())

    def test_the_parent_maps_no_frame_library_and_a_worker_no_libcrypto(self):
        def maps(pid):
            with open("/proc/%d/maps" % pid) as f:
                return f.read()

        async def go():
            async with websockets.connect(url()) as ws:
                await ws.send("served")
                self.assertEqual(await ws.recv(), "served")
                with open("/proc/%d/task/%d/children" % (daemon.proc.pid, daemon.proc.pid)) as f:
                    workers = [int(pid) for pid in f.read().split()]
                held = [m for m in map(maps, workers) if "wsframe.so" in m]
                self.assertEqual(len(held), 1)
                self.assertIn("libnettle", held[0])
                self.assertNotIn("libcrypto", held[0])
        run(go())
        parent = maps(daemon.proc.pid)
        for library in ("libcrypto", "libnettle", "crypto.so", "wsframe.so"):
            self.assertNotIn(library, parent)

    def test_a_route_sets_its_own_origin_and_subprotocol_rules(self):
        uri = "ws://127.0.0.1:%d/partner/echo" % daemon.port

        async def go():
            async with websockets.connect(uri, origin="https://partner.example",
                                          subprotocols=["a", "b"]) as ws:
                self.assertEqual(ws.subprotocol, "b")
                await ws.send("!protocol")
                self.assertEqual(await ws.recv(), "b")
            for origin in ("http://127.0.0.1:%d" % daemon.port, None):
                with self.subTest(origin=origin):
                    with self.assertRaises(websockets.exceptions.InvalidStatusCode) as caught:
                        async with websockets.connect(uri, origin=origin):
                            pass
                    self.assertEqual(caught.exception.status_code, 403)
        run(go())

    def test_refused_upgrades(self):
        cases = [
            ("a body", b"GET /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n" + UPGRADE + b"\r\nhi", 400),
            ("no Upgrade", b"GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            ("HEAD", b"HEAD /echo HTTP/1.1\r\nHost: x\r\n" + UPGRADE + b"\r\n", 405),
            ("HTTP/1.0", b"GET /echo HTTP/1.0\r\nHost: x\r\n" + UPGRADE + b"\r\n", 400),
        ]
        for what, data, status in cases:
            with self.subTest(what):
                answer = exchange(data)
                self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), answer)

    def test_a_handler_that_raises_fails_the_connection_with_1011(self):
        async def go():
            async with websockets.connect(url()) as ws:
                await ws.send("!raise")
                with self.assertRaises(websockets.exceptions.ConnectionClosedError):
                    await ws.recv()
                self.assertEqual(ws.close_code, 1011)
        run(go())
        deadline = time.monotonic() + DEADLINE
        while "asked to raise" not in daemon.stderr() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn("ws_echo: GET /echo: ", daemon.stderr())


if __name__ == "__main__":
    unittest.main()
