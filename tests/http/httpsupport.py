"""httpsupport.py: runs the real tessaryd on a copy of the bundled plugins or on plugins of a test's own, and small HTTP client helpers.

The one Python harness that starts the daemon: the Python tests and bench/run use it."""

import glob
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BINARY = os.environ.get("TESSARYD_BIN", "")
PLUGINS = os.environ.get("TESSARYD_PLUGINS", "")
# The directory of the plugins' own Lua C modules as built (tessaryd/conn.so).
LUA_MODULES = os.environ.get("TESSARYD_LUA_MODULES", "")
# The library that hands a process's syslog lines to a socket of the test's
# (tests/support/syslog_shim.c), so that no line reaches the machine's syslog.
SYSLOG_SHIM = os.environ.get("TESSARYD_SYSLOG_SHIM", "")

# Every wait of these tests is bounded by this many seconds.
DEADLINE = 20.0

# The web server's one line at start-up (the port, the document root, the
# plugins with routes), which is no report of a fault.
STARTUP_LINE = re.compile(r"^httpd: tessaryd will listen on port \d+; document root [^\n]*; routes of [^\n]*\n",
                          re.M)

IMF_FIXDATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
                         r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                         r"\d{4} \d\d:\d\d:\d\d GMT$")


def lua_search_paths(lua_modules):
    """The variables that have the daemon's Lua find the project's own
    modules in the directory lua_modules, before the system's."""
    return {"LUA_CPATH": lua_modules + "/?.so;;", "LUA_PATH": lua_modules + "/?.lua;;"}


def free_port():
    """A TCP port that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def port_taken(port):
    """Whether another socket holds port, tried the way the daemon binds it:
    with SO_REUSEADDR, so connections closing on it do not count."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return True
        return False


def installed_daemon(root, runner=None):
    """A Daemon (not started) of the tree installed below root: its binary,
    on its example configuration with the port and the plugin directory
    (given a '/' at the end) moved into the test's reach; `runner` as for
    Daemon."""
    with open(os.path.join(root, "etc/config/tessaryd")) as f:
        example = f.read()
    plugin_dir = os.path.join(root, "usr/lib/tessaryd/plugins")

    def config(port):
        text = re.sub(r"option port '[^']*'", "option port '%d'" % port, example)
        return re.sub(r"option path '[^']*'", "option path '%s/'" % plugin_dir, text)

    modules = glob.glob(os.path.join(root, "usr/lib/*/lua/5.1/tessaryd/conn.so"))
    lua_modules = glob.glob(os.path.join(root, "usr/share/lua/5.1/tessaryd/http/request.lua"))
    env = {"LUA_PATH": os.path.join(lua_modules[0].rsplit("/tessaryd/", 1)[0], "?.lua;;")} if lua_modules else {}
    return Daemon(config=config, binary=os.path.join(root, "usr/sbin/tessaryd"), runner=runner,
                  lua_modules=os.path.dirname(os.path.dirname(modules[0])) if modules else None, env=env)


class Daemon:
    """tessaryd started with no argument on a configuration package in a fresh
    temporary directory (found through UCI_CONFDIR), serving a copy of the
    bundled plugins, or with `bundled` false a plugin directory of its own,
    or with `plugin_dir` that directory as it is. `plugins` adds plugin
    files (name -> text), `files` adds files below the plugin directory
    (relative path -> bytes), `config` replaces the
    configuration package with its result for the port, `binary` names
    another daemon binary, `runner` is a command line that runs it (the
    binary and its arguments appended), `lua_modules` the directory its Lua C
    modules are found in, `env` adds variables to its environment. With the
    syslog capture library at hand, the daemon's syslog lines (the access log
    among them) come to a socket of its own, read by syslog_lines()."""

    def __init__(self, timeout=5, plugins=None, files=None, args=None, config=None, binary=None,
                 bundled=True, runner=None, lua_modules=None, env=None, plugin_dir=None):
        self.binary = binary or BINARY
        if not self.binary or not (plugin_dir or PLUGINS):
            raise RuntimeError("TESSARYD_BIN and TESSARYD_PLUGINS must name the daemon and the plugins")
        self.timeout = timeout
        self.args = args
        self.config = config
        self.runner = runner or []
        self.lua_modules = lua_modules or LUA_MODULES
        self.env = env or {}
        self.dir = tempfile.mkdtemp(prefix="tessaryd-http-")
        self.plugin_dir = plugin_dir or os.path.join(self.dir, "plugins")
        if not plugin_dir and bundled:
            shutil.copytree(PLUGINS, self.plugin_dir, symlinks=True,
                            ignore=shutil.ignore_patterns("CMakeLists.txt"))
        elif not plugin_dir:
            os.mkdir(self.plugin_dir)
        for name, text in (plugins or {}).items():
            with open(os.path.join(self.plugin_dir, name), "w") as f:
                f.write(text)
        for rel, data in (files or {}).items():
            path = os.path.join(self.plugin_dir, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        self.confdir = os.path.join(self.dir, "config")
        os.mkdir(self.confdir)
        self.proc = None
        self.port = None
        self.syslog_sink = None
        self.syslog_seen = []
        if SYSLOG_SHIM:
            path = os.path.join(self.dir, "syslog")
            self.syslog_sink = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.syslog_sink.bind(path)
            # Writable by a daemon that a runner starts as another user.
            os.chmod(path, 0o666)
            # A copy beside the test's files, which a runner that starts the
            # daemon as another user makes readable; the build tree may not be.
            shim = os.path.join(self.dir, os.path.basename(SYSLOG_SHIM))
            shutil.copy(SYSLOG_SHIM, shim)
            preload = " ".join(p for p in (shim, self.env.get("LD_PRELOAD")) if p)
            self.env = dict(self.env, LD_PRELOAD=preload, TESSARYD_TEST_SYSLOG=path)
            # Read all the time: a full socket would block the workers' syslog().
            self.syslog_lock = threading.Lock()
            self.syslog_reader = threading.Thread(target=self._read_syslog, daemon=True)
            self.syslog_reader.start()

    def write_config(self, port):
        text = ("config tessaryd 'tessaryd'\n"
                f"\toption port '{port}'\n"
                f"\toption timeout '{self.timeout}'\n"
                f"\toption path '{self.plugin_dir}'\n")
        if self.config:
            text = self.config(port)
        with open(os.path.join(self.confdir, "tessaryd"), "w") as f:
            f.write(text)

    def start(self, port=None, config_port=None):
        """Starts the daemon and waits until it accepts connections on `port`
        (the configured one unless given); a port taken between the search
        and the bind is tried once more."""
        for attempt in range(2):
            self.port = port or free_port()
            self.write_config(config_port or self.port)
            if self._launch():
                return self
            if port is not None or "server: bind" not in self.stderr():
                break
        raise RuntimeError("tessaryd did not start:\n" + self.stderr())

    def _launch(self):
        env = dict(os.environ, UCI_CONFDIR=self.confdir, **lua_search_paths(self.lua_modules))
        env.update(self.env)
        self.err_path = os.path.join(self.dir, "stderr")
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(self.runner + [self.binary] + (self.args or []),
                                         cwd=self.dir, env=env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err)
        stop = time.monotonic() + DEADLINE
        while time.monotonic() < stop:
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def restart(self):
        """Stops the daemon with SIGTERM and starts it again on the same port,
        on the configuration package as it is now (not written anew)."""
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=DEADLINE)
        if not self._launch():
            raise RuntimeError("tessaryd did not start again:\n" + self.stderr())
        return self

    def stderr(self):
        try:
            with open(self.err_path, "r", errors="replace") as f:
                return f.read()
        except (OSError, AttributeError):
            return ""

    def reports(self):
        """Standard error without the web server's start-up line: what the
        daemon and its plugins reported."""
        return STARTUP_LINE.sub("", self.stderr())

    def _read_syslog(self):
        sink = self.syslog_sink
        while True:
            try:
                line = sink.recv(65536)
            except OSError:
                return
            if not line:  # shutdown() by syslog_lines or stop
                return
            with self.syslog_lock:
                self.syslog_seen.append(line.decode("latin-1"))

    def syslog_lines(self):
        """Every syslog line of the daemon and its workers that was sent
        before the call, as "<PRI>IDENT: MESSAGE"; empty without the capture
        library. A marker datagram sent to the sink is read after all of
        them."""
        if self.syslog_sink is None:
            return []
        marker = b"\0end of lines %d" % id(self)
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(marker, self.syslog_sink.getsockname())
        stop = time.monotonic() + DEADLINE
        while time.monotonic() < stop:
            with self.syslog_lock:
                if marker.decode("latin-1") in self.syslog_seen:
                    self.syslog_seen.remove(marker.decode("latin-1"))
                    return list(self.syslog_seen)
            time.sleep(0.01)
        raise AssertionError("the syslog capture fell behind")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """SIGTERM, then SIGKILL to that process alone if it outlives the deadline."""
        status = None
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                status = self.proc.wait(timeout=DEADLINE / 2)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=DEADLINE / 2)
        elif self.proc is not None:
            status = self.proc.returncode
        if self.syslog_sink is not None:
            self.syslog_sink.shutdown(socket.SHUT_RDWR)
            self.syslog_reader.join(DEADLINE / 2)
            self.syslog_sink.close()
            self.syslog_sink = None
        shutil.rmtree(self.dir, ignore_errors=True)
        return status

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def request(port, method, path, body=None, headers=None):
    """One request through http.client on a connection of its own: the
    response and its body."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        return res, res.read()
    finally:
        conn.close()


def raw_exchange(port, data, chunks=None, timeout=DEADLINE, finish=True):
    """Sends data (in pieces when chunks is given), shuts the sending side
    unless `finish` is false (so that a kept connection ends after the
    answers) and reads until the daemon closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        if chunks:
            for i in range(0, len(data), chunks):
                s.sendall(data[i:i + chunks])
        elif data:
            s.sendall(data)
        if finish:
            s.shutdown(socket.SHUT_WR)
        return read_all(s)


def read_all(s):
    parts = []
    while True:
        try:
            part = s.recv(65536)
        except ConnectionResetError:
            break
        if not part:
            break
        parts.append(part)
    return b"".join(parts)


def parse_response(data):
    """Status, headers (lower-case names, each name once) and body of a response."""
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        raise AssertionError("no complete response head in %r" % data[:200])
    lines = head.decode("latin-1").split("\r\n")
    match = re.match(r"^HTTP/1\.1 (\d{3}) [^\r\n]+$", lines[0])
    if not match:
        raise AssertionError("bad status line %r" % lines[0])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(": ")
        if name.lower() in headers:
            raise AssertionError("header %s twice" % name)
        headers[name.lower()] = value
    return int(match.group(1)), headers, body


def curl(*args):
    """Runs curl with a bounded time; returns the completed process (bytes output)."""
    return subprocess.run(["curl", "--silent", "--show-error", "--max-time", str(int(DEADLINE))]
                          + list(args), capture_output=True, timeout=DEADLINE + 5)
