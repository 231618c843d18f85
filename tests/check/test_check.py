"""test_check.py: the real tessaryd-check on plugin directories of the tests' own and on the bundled plugins: its lines, its exit status, and the port it names."""

import os
import shutil
import socket
import subprocess
import tempfile
import unittest

CHECK = os.environ.get("TESSARYD_CHECK", "")
PLUGINS = os.environ.get("TESSARYD_PLUGINS", "")
LUA_MODULES = os.environ.get("TESSARYD_LUA_MODULES", "")


def free_port():
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


class CheckTest(unittest.TestCase):
    def setUp(self):
        if not CHECK:
            self.skipTest("TESSARYD_CHECK names the check's binary")
        self.dir = tempfile.mkdtemp(prefix="tessaryd-check-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.plugins = os.path.join(self.dir, "plugins")
        os.mkdir(self.plugins)
        self.confdir = os.path.join(self.dir, "config")
        os.mkdir(self.confdir)

    def plugin(self, name, text):
        with open(os.path.join(self.plugins, name), "w") as f:
            f.write(text)

    def configure(self, port, path=None):
        with open(os.path.join(self.confdir, "tessaryd"), "w") as f:
            f.write("config tessaryd 'tessaryd'\n\toption port '%s'\n\toption path '%s'\n"
                    % (port, path or self.plugins))

    def check(self, *args):
        env = dict(os.environ, UCI_CONFDIR=self.confdir, LUA_CPATH=LUA_MODULES + "/?.so;;",
                   LUA_PATH=LUA_MODULES + "/?.lua;;")
        done = subprocess.run([CHECK] + list(args), cwd=self.dir, env=env, capture_output=True,
                              text=True, timeout=60)
        return done.returncode, done.stdout, done.stderr

    def test_each_failure_is_a_line_naming_the_file_and_the_step(self):
        d = self.plugins
        self.plugin("syntax.lua", "x = = 1\n")
        self.plugin("needs.lua", "require 'tessaryd_no_such_module'\n")
        self.plugin("raises.lua", "function initialize() error('no database') end\n"
                                  "function register() error({}) end\n"
                                  "function filter() error('filter failed\\n', 0) end\n")
        # A good plugin beside them: its hooks run all the same, in order.
        self.plugin("good.lua", "function initialize() io.stdout:write('good initialize\\n') end\n"
                                "function register() io.stdout:write('good register\\n') end\n"
                                "function filter() io.stdout:write('good filter\\n') end\n")
        self.configure(free_port())
        status, out, err = self.check()
        self.assertEqual(status, 1, err)
        lines = err.splitlines()
        for expected in [
                d + "/syntax.lua: load: " + d + "/syntax.lua:1: unexpected symbol near '='",
                d + "/needs.lua: load: " + d + "/needs.lua:1: module 'tessaryd_no_such_module' not found:",
                d + "/raises.lua: initialize: " + d + "/raises.lua:1: no database",
                d + "/raises.lua: register: unknown error",
                d + "/raises.lua: filter: filter failed",
                "tessaryd-check: %s: 5 failures" % d]:
            with self.subTest(expected):
                self.assertIn(expected, lines)
        # The paths that require tried follow its line, indented.
        needs = lines.index(d + "/needs.lua: load: " + d + "/needs.lua:1: module 'tessaryd_no_such_module' not found:")
        self.assertTrue(lines[needs + 1].startswith("\tno field package.preload"), err)
        self.assertEqual([l for l in out.splitlines() if l.startswith("good ")],
                         ["good initialize", "good register", "good filter"])

    def test_a_directory_that_is_missing_or_holds_no_plugin_fails(self):
        os.mkdir(os.path.join(self.plugins, "www"))
        self.plugin("notes.txt", "not a plugin\n")
        missing = os.path.join(self.dir, "none")
        for args, message in [((missing,), "tessaryd-check: %s: No such file or directory" % missing),
                              ((self.plugins,), "tessaryd-check: %s: holds no plugin (no *.lua file)" % self.plugins)]:
            with self.subTest(args[0]):
                status, out, err = self.check(*args)
                self.assertEqual(status, 1)
                self.assertIn(message, err.splitlines())
                self.assertIn("tessaryd-check: %s: 1 failure" % args[0], err.splitlines())

    def test_the_bundled_plugins_pass(self):
        if not PLUGINS:
            self.skipTest("TESSARYD_PLUGINS names the bundled plugins")
        shutil.rmtree(self.plugins)
        shutil.copytree(PLUGINS, self.plugins, ignore=shutil.ignore_patterns("CMakeLists.txt"))
        # A trailing '/', as the shipped configuration writes it: one '/' in the names.
        self.configure(free_port(), self.plugins + "/")
        status, out, err = self.check()
        self.assertEqual((status, err), (0, ""))
        self.assertIn("tessaryd-check: %s/: 3 plugins loaded, start-up hooks ran without error" % self.plugins,
                      out.splitlines())

    def test_names_the_port_the_daemon_binds_and_whether_it_is_held(self):
        self.plugin("good.lua", "function initialize() end\n")
        with socket.socket() as held:
            held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            held.bind(("127.0.0.1", 0))
            held.listen(1)
            taken = held.getsockname()[1]
            free = free_port()
            for port, args, listens, held_line in [
                    (free, (), free, False),
                    (taken, (), taken, True),
                    # The argument replaces the directory and forces 8080, as for the daemon.
                    (taken, (self.plugins,), 8080, None)]:
                with self.subTest(port=port, args=args):
                    self.configure(port)
                    status, out, err = self.check(*args)
                    self.assertEqual(status, 0, err)
                    self.assertIn("tessaryd-check: the daemon will listen on port %d of every IPv4 address"
                                  % listens, out.splitlines())
                    line = ("tessaryd-check: port %d is already held by a listening socket: the daemon cannot"
                            " bind it while it is (a running tessaryd holds its own)" % listens)
                    if held_line is not None:
                        self.assertEqual(line in err.splitlines(), held_line, err)
        for port in ["0", "65536", "none"]:
            with self.subTest(port=port):
                self.configure(port)
                status, out, err = self.check()
                self.assertEqual(status, 1)
                self.assertIn("tessaryd-check: port %d is out of range (1-65535): the daemon will exit with"
                              " status 1" % (int(port) if port.isdigit() else 0), err.splitlines())

    def test_the_settings_come_from_the_configuration_package_as_the_daemon_reads_them(self):
        self.plugin("good.lua", "function initialize() end\n")
        # Without the package: the daemon's default directory and port 8080.
        status, out, err = self.check()
        lines = out.splitlines()
        self.assertIn("%s/tessaryd is missing or corrupt" % self.confdir, lines)
        self.assertIn("tessaryd-check: the daemon will listen on port 8080 of every IPv4 address", lines)
        self.assertTrue(any(l.startswith("tessaryd-check: /usr/lib/tessaryd/plugins/")
                            for l in lines + err.splitlines()), out + err)
        status, out, err = self.check("one", "two")
        self.assertEqual((status, err), (2, "usage: tessaryd-check [plugin-directory]\n"))

    def test_opens_no_socket(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        self.plugin("good.lua", "function initialize() end\n")
        self.configure(free_port())
        trace = os.path.join(self.dir, "trace")
        env = dict(os.environ, UCI_CONFDIR=self.confdir)
        done = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=socket,bind,listen", CHECK],
                              env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(trace) as f:
            self.assertEqual(f.read(), "")


if __name__ == "__main__":
    unittest.main()
