"""test_package.py: the Debian package as a package build makes it: its metadata, contents and lintian's verdict, the unit's exposure and confinement, the maintainer scripts, and the daemon it installs serving, also as an unprivileged user."""

import glob
import gzip
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http"))
from httpsupport import Daemon, free_port, installed_daemon, port_taken, raw_exchange, request  # noqa: E402

CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CPACK = os.environ.get("CPACK_COMMAND", "cpack")
SOURCE_DIR = os.environ.get("TESSARYD_SOURCE_DIR", "")
VERSION = os.environ.get("TESSARYD_VERSION", "")
LUA_PACKAGE = os.environ.get("TESSARYD_LUA_PACKAGE", "")
LUAJIT = os.environ.get("TESSARYD_LUAJIT", "OFF")
PLUGIN_DIR = "usr/lib/tessaryd/plugins"
UNIT = "usr/lib/systemd/system/tessaryd.service"
NOBODY = 65534
# The highest exposure that `systemd-analyze security` may give the unit.
MAX_EXPOSURE = 2.0


def run(*args, env=None):
    done = subprocess.run(list(args), capture_output=True, text=True, timeout=240, env=env)
    if done.returncode != 0:
        raise AssertionError("%s failed:\n%s%s" % (" ".join(args), done.stdout, done.stderr))
    return done.stdout


def source_files(rel):
    """Files below a folder of the source tree, as paths relative to it."""
    top = os.path.join(SOURCE_DIR, rel)
    found = set()
    for folder, _, names in os.walk(top):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), top))
    return found


def unit_settings(root):
    """The unit's settings below root, its drop-ins applied after it: name
    to the list of values in the order given."""
    files = [os.path.join(root, UNIT)]
    dropins = os.path.join(root, UNIT + ".d")
    if os.path.isdir(dropins):
        files += [os.path.join(dropins, n) for n in sorted(os.listdir(dropins)) if n.endswith(".conf")]
    settings = {}
    for path in files:
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line and line[0] not in "#;[" and "=" in line:
                    name, value = line.split("=", 1)
                    settings.setdefault(name, []).append(value)
    return settings


def syscall_group(name, seen=None):
    """The system calls of a filter group (nested groups expanded), or of a
    single name, as systemd-analyze lists them."""
    if not name.startswith("@"):
        return {name}
    seen = seen if seen is not None else set()
    if name in seen:
        return set()
    seen.add(name)
    calls = set()
    for line in run("systemd-analyze", "syscall-filter", "--no-pager", name).splitlines()[1:]:
        entry = line.strip()
        if entry and not entry.startswith("#"):
            calls |= syscall_group(entry, seen)
    return calls


def allowed_syscalls(filters):
    """What SystemCallFilter= lines admit: the first list without '~' allows,
    each '~' list takes away."""
    allowed = set()
    for value in filters:
        deny = value.startswith("~")
        calls = set()
        for entry in value.lstrip("~").split():
            calls |= syscall_group(entry)
        allowed = allowed - calls if deny else allowed | calls
    return allowed


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def proc_status(pid):
    with open("/proc/%d/status" % pid) as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def privileged_port():
    """A port below 1024 that nothing holds now; 80 is left to the tests
    that take the fixed-port lock."""
    for port in random.sample(range(600, 1024), 100):
        if port != 80 and not port_taken(port):
            return port
    raise AssertionError("no free port below 1024")


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not SOURCE_DIR:
            raise unittest.SkipTest("TESSARYD_SOURCE_DIR names the source tree")
        # A build of its own with the distribution's build flags, as a
        # package build makes it, staged and written below this test's own
        # directory. Readable by every user: one test runs the extracted
        # daemon as nobody.
        cls.out = tempfile.mkdtemp(prefix="tessaryd-package-")
        os.chmod(cls.out, 0o755)
        try:
            build = os.path.join(cls.out, "build")
            run(CMAKE, "-S", SOURCE_DIR, "-B", build, "-DCMAKE_BUILD_TYPE=None",
                "-DTESSARYD_DPKG_BUILDFLAGS=ON", "-DTESSARYD_TESTS=OFF", "-DTESSARYD_BENCH=OFF",
                "-DTESSARYD_LUAJIT=" + LUAJIT)
            run(CMAKE, "--build", build, "-j4")
            cls.build = build
            run(CPACK, "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"),
                "-B", cls.out)
            cls.debs = sorted(os.path.join(cls.out, n) for n in os.listdir(cls.out)
                              if n.endswith(".deb"))
            main = [d for d in cls.debs if os.path.basename(d).startswith("tessaryd_")]
            if len(main) != 1:
                raise AssertionError("cpack made %r" % cls.debs)
            cls.deb = main[0]
            cls.root = os.path.join(cls.out, "root")
            run("dpkg-deb", "-x", cls.deb, cls.root)
            cls.control = os.path.join(cls.out, "control")
            run("dpkg-deb", "-e", cls.deb, cls.control)
        except BaseException:
            shutil.rmtree(cls.out, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def test_metadata(self):
        fields = dict(line.split(": ", 1) for line in
                      run("dpkg-deb", "-f", self.deb, "Package", "Version", "Architecture",
                          "Maintainer", "Section", "Depends").splitlines())
        self.assertEqual(fields["Package"], "tessaryd")
        self.assertRegex(fields["Version"], "^%s-[0-9]+$" % re.escape(VERSION))
        self.assertEqual(fields["Architecture"], run("dpkg", "--print-architecture").strip())
        self.assertEqual(fields["Section"], "net")
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^<>@]+@[^<>@]+>$")
        depends = {re.sub(r" \(.*\)$", "", d.strip()) for d in fields["Depends"].split(",")}
        for name in [LUA_PACKAGE, "lua-cjson", "lua-zlib", "lua-sec", "libc6", "libssl3", "libcrypt1",
                     "libnettle8"]:
            with self.subTest(depends=name):
                self.assertIn(name, depends)
        self.assertEqual(os.path.basename(self.deb),
                         "tessaryd_%s_%s.deb" % (fields["Version"], fields["Architecture"]))
        description = run("dpkg-deb", "-f", self.deb, "Description").splitlines()
        # The summary, then the long description, each of its lines indented.
        self.assertEqual(description[0], "forking TCP server whose requests are handled by Lua plugins")
        self.assertGreater(len(description), 1)
        for line in description[1:]:
            self.assertRegex(line, r"^ \S")
        # The newest changelog entry is that of this version.
        with gzip.open(self.path("usr/share/doc/tessaryd/changelog.Debian.gz"), "rt") as f:
            self.assertRegex(f.readline(), r"^tessaryd \(%s\) " % re.escape(fields["Version"]))

    def test_the_configuration_package_is_a_conffile(self):
        with open(os.path.join(self.control, "conffiles")) as f:
            self.assertEqual(f.read(), "/etc/config/tessaryd\n")
        with open(self.path("etc/config/tessaryd")) as f, \
                open(os.path.join(SOURCE_DIR, "dist", "tessaryd.config")) as g:
            self.assertEqual(f.read(), g.read())

    def test_contents(self):
        listing = run("dpkg-deb", "-c", self.deb).splitlines()
        entries = {}
        for line in listing:
            mode, owner = line.split()[:2]
            name = line.split(" ./", 1)[1]
            entries[name.rstrip("/")] = (mode, owner)
        files = {name for name, (mode, _) in entries.items() if mode.startswith("-")}
        plugins = {name[len(PLUGIN_DIR) + 1:] for name in files if name.startswith(PLUGIN_DIR + "/")}
        expected_plugins = source_files("plugins") - {"CMakeLists.txt"}
        self.assertEqual(plugins, expected_plugins)
        expected = {
            "usr/sbin/tessaryd",
            "usr/sbin/tessaryd-check",
            "usr/bin/uci",
            "usr/lib/x86_64-linux-gnu/lua/5.1/uci.so",
            "usr/share/man/man1/uci.1.gz",
            "usr/lib/x86_64-linux-gnu/lua/5.1/tessaryd/conn.so",
            "usr/lib/x86_64-linux-gnu/lua/5.1/tessaryd/crypto.so",
            "usr/lib/x86_64-linux-gnu/lua/5.1/tessaryd/wsframe.so",
            "usr/share/lua/5.1/tessaryd/testkit.lua",
            "usr/share/lua/5.1/tessaryd/settings.lua",
            *("usr/share/lua/5.1/tessaryd/http/%s.lua" % name
              for name in ("util", "request", "router", "static", "response", "accesslog",
                           "status", "cookie", "conditional", "compress", "chunked",
                           "websocket", "sse", "tls", "signin")),
            "etc/config/tessaryd",
            UNIT,
            "usr/share/man/man8/tessaryd.8.gz",
            "usr/share/man/man8/tessaryd-check.8.gz",
            "usr/share/doc/tessaryd/README.md",
            "usr/share/doc/tessaryd/plugins.md",
            "usr/share/doc/tessaryd/examples/counter.lua",
            "usr/share/doc/tessaryd/examples/counter_test.lua",
            "usr/share/doc/tessaryd/examples/echo.lua",
            "usr/share/doc/tessaryd/examples/panel.lua",
            "usr/share/doc/tessaryd/copyright",
            "usr/share/doc/tessaryd/changelog.Debian.gz",
            "usr/share/lintian/overrides/tessaryd",
        }
        if LUAJIT == "ON":
            expected.add(UNIT + ".d/luajit.conf")
        self.assertEqual(files - {PLUGIN_DIR + "/" + p for p in plugins}, expected)
        self.assertEqual(entries["usr/sbin/tessaryd"][0], "-rwxr-xr-x")
        self.assertEqual(entries["usr/sbin/tessaryd-check"][0], "-rwxr-xr-x")
        # The site's directory is the administrator's: the postinst makes it.
        self.assertEqual([n for n in entries if n.startswith("etc/tessaryd")], [])
        self.assertEqual(entries["usr/bin/uci"][0], "-rwxr-xr-x")
        self.assertEqual(entries["usr/lib/x86_64-linux-gnu/lua/5.1/uci.so"][0], "-rw-r--r--")
        for name, (mode, owner) in entries.items():
            with self.subTest(name):
                self.assertEqual(owner, "root/root")
                self.assertNotIn("w", mode[5:], "group or others may write")
        with open(self.path("usr/share/doc/tessaryd/copyright")) as f:
            self.assertEqual(f.readline(),
                             "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")

    def test_lintian_finds_no_error_or_warning(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        done = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-info",
                               "--tag-display-limit", "0"] + self.debs,
                              capture_output=True, text=True, timeout=240)
        # Into the test's log, findings or not.
        print("\nlintian %s:\n%s" % (" ".join(os.path.basename(d) for d in self.debs),
                                     done.stdout or "(no tags)\n"), end="")
        lines = done.stdout.splitlines()
        self.assertEqual([l for l in lines if re.match(r"^[EW]: ", l)], [])
        self.assertEqual(done.returncode, 0, done.stderr)
        # Relro, bindnow, PIE and fortified calls: not even an info.
        self.assertEqual([l for l in lines if " hardening-" in l], [])

    def test_every_file_is_compiled_with_the_distributions_hardening(self):
        with open(os.path.join(self.build, "compile_commands.json")) as f:
            commands = json.load(f)
        self.assertTrue(commands)
        for flag in ["-D_FORTIFY_SOURCE=2", "-fstack-protector-strong", "-Wformat",
                     "-Werror=format-security"]:
            with self.subTest(flag):
                self.assertEqual([c["file"] for c in commands if flag not in c["command"].split()], [])
        dynamic = run("readelf", "-d", self.path("usr/sbin/tessaryd"))
        self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW")
        # No C++ runtime: it would add to the parent's memory and to the
        # faults of every worker.
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic)
        self.assertIn("libc.so.6", needed)
        self.assertEqual([n for n in needed if n.startswith(("libstdc++", "libgcc_s"))], [])
        self.assertIn("GNU_RELRO", run("readelf", "-lW", self.path("usr/sbin/tessaryd")))
        self.assertNotIn(".debug_info", run("readelf", "-SW", self.path("usr/sbin/tessaryd")))

    def test_unit_and_manual_page(self):
        settings = unit_settings(self.root)
        for name, value in [("ExecStart", "/usr/sbin/tessaryd"), ("Type", "simple"),
                            ("ExecStartPre", "/usr/sbin/tessaryd-check"),
                            ("LogsDirectory", "tessaryd"), ("Restart", "always"),
                            ("RestartSec", "2"), ("StartLimitIntervalSec", "60"),
                            ("StartLimitBurst", "5"),
                            ("Documentation", "man:tessaryd(8)"), ("DynamicUser", "yes"),
                            ("StateDirectory", "tessaryd"),
                            ("AmbientCapabilities", "CAP_NET_BIND_SERVICE"),
                            ("CapabilityBoundingSet", "CAP_NET_BIND_SERVICE"),
                            ("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"),
                            ("RestrictAddressFamilies", "AF_INET AF_UNIX"),
                            ("TasksMax", "512"), ("LimitNOFILE", "1024"),
                            ("MemoryDenyWriteExecute", "no" if LUAJIT == "ON" else "yes")]:
            with self.subTest(name):
                self.assertEqual(settings.get(name, [None])[-1], value)
        for page in ["tessaryd.8", "tessaryd-check.8"]:
            with self.subTest(page), gzip.open(self.path("usr/share/man/man8/%s.gz" % page), "rb") as f, \
                    open(os.path.join(SOURCE_DIR, "docs", page), "rb") as g:
                self.assertEqual(f.read(), g.read())

    def test_the_installed_unit_verifies_without_a_warning(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed (Debian package systemd)")
        # Inside the extracted root, which holds the unit and the programs
        # it names but none of systemd's own units: their absence, and man
        # pages not installed here, are not the unit's faults.
        done = subprocess.run(["systemd-analyze", "verify", "--man=no", "--recursive-errors=no",
                               "--root=" + self.root, "tessaryd.service"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

    def test_exposure_of_the_installed_unit(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed (Debian package systemd)")
        done = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                               "--root=" + self.root, "tessaryd.service"],
                              capture_output=True, text=True, timeout=60)
        score = re.search(r"Overall exposure level for tessaryd\.service: (\d+\.\d+)", done.stdout)
        self.assertIsNotNone(score, done.stdout + done.stderr)
        exposed = [l.rstrip() for l in done.stdout.splitlines() if l.startswith("\u2717")]
        print("\nsystemd-analyze security: exposure %s, from:\n%s" % (score.group(1), "\n".join(exposed)))
        self.assertLessEqual(float(score.group(1)), MAX_EXPOSURE)
        # Unknown or misspelt settings are reported here, and then ignored.
        self.assertEqual(done.stderr, "")

    def test_the_daemon_stays_inside_the_units_confinement(self):
        """Under strace, the extracted daemon serving a table of requests,
        one of them through a program that a plugin starts, makes only
        system calls that the unit's filter admits, opens sockets only of its
        address families, and, where the unit denies it, never asks for
        memory that is writable and executable."""
        for tool in ["strace", "systemd-analyze"]:
            if not shutil.which(tool):
                self.skipTest("%s is not installed" % tool)
        settings = unit_settings(self.root)
        allowed = allowed_syscalls(settings["SystemCallFilter"])
        families = set(settings["RestrictAddressFamilies"][-1].split())
        deny_wx = settings.get("MemoryDenyWriteExecute", ["no"])[-1] == "yes"
        trace = os.path.join(self.out, "strace.out")
        # The bundled plugins, and one that starts a program as plugins may.
        spawn = ("function register()\n"
                 "  httpd.route('GET', '/year', function()\n"
                 "    local p = io.popen('date -u +%Y')\n"
                 "    local year = p:read('*l')\n"
                 "    p:close()\n"
                 "    return year .. '\\n'\n"
                 "  end)\n"
                 "end\n")
        daemon = Daemon(binary=self.path("usr/sbin/tessaryd"), plugins={"spawn.lua": spawn},
                        runner=["strace", "-f", "-qq", "-e", "signal=none", "-o", trace])
        try:
            daemon.start()
            form = {"Content-Type": "application/x-www-form-urlencoded"}
            for method, target, body, headers, status in [
                    ("GET", "/hello", None, None, 200), ("GET", "/style.css", None, None, 200),
                    ("GET", "/style.css", None, {"Range": "bytes=0-9"}, 206),
                    ("GET", "/status", None, None, 200), ("POST", "/form", "name=x", form, 200),
                    ("HEAD", "/", None, None, 200), ("GET", "/missing", None, None, 404),
                    ("GET", "/year", None, None, 200)]:
                with self.subTest(target):
                    res, _ = request(daemon.port, method, target, body=body, headers=headers)
                    self.assertEqual(res.status, status)
            self.assertRegex(raw_exchange(daemon.port, b"BREW / HTTP/1.1\r\n\r\n"), rb"^HTTP/1\.1 501 ")
            # The daemon is strace's child; it ends on SIGTERM, and strace with it.
            traced = children(daemon.proc.pid)
            self.assertEqual(len(traced), 1)
            os.kill(traced[0], signal.SIGTERM)
            daemon.proc.wait(timeout=20)
        finally:
            daemon.stop()
        with open(trace) as f:
            lines = f.read().splitlines()
        calls, outside, sockets, wx = set(), set(), set(), []
        for line in lines:
            m = re.match(r"^\d+ +(?:<\.\.\. )?(\w+)[( ]", line)
            if not m or line.split()[1].startswith("+++"):
                continue
            name = m.group(1)
            calls.add(name)
            if name not in allowed:
                outside.add(name)
            s = re.match(r"^\d+ +socket\((\w+),", line)
            if s:
                sockets.add(s.group(1))
            if (name in ("mprotect", "pkey_mprotect") and "PROT_EXEC" in line) or \
                    (name == "mmap" and "PROT_WRITE" in line and "PROT_EXEC" in line):
                wx.append(line)
        for call in ["accept", "sendfile", "execve", "wait4"]:
            self.assertIn(call, calls, "\n".join(lines[:20]))
        self.assertEqual(outside, set())
        self.assertLessEqual(sockets, families)
        if deny_wx:
            self.assertEqual(wx, [])

    def test_the_installed_daemon_serves_on_its_plugins(self):
        daemon = installed_daemon(self.root)
        try:
            daemon.start()
            for target, status, body in [("/hello", 200, b"Hello, world!\n"),
                                         ("/style.css", 200, None)]:
                with self.subTest(target):
                    res, got = request(daemon.port, "GET", target)
                    self.assertEqual(res.status, status)
                    if body is not None:
                        self.assertEqual(got, body)
            self.assertEqual(daemon.reports(), "")
        finally:
            daemon.stop()

    def test_serves_a_privileged_port_as_nobody_with_one_capability(self):
        """What the unit gives the daemon, without systemd: another user,
        CAP_NET_BIND_SERVICE as its one capability, no new privileges."""
        if os.geteuid() != 0:
            self.skipTest("only root can start the daemon as another user with a capability")
        if not shutil.which("setpriv"):
            self.skipTest("setpriv is not installed (Debian package util-linux)")
        caps = "-all,+net_bind_service"
        daemon = installed_daemon(self.root, runner=[
            "setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
            "--no-new-privs", "--inh-caps=" + caps, "--ambient-caps=" + caps,
            "--bounding-set=" + caps, "--"])
        # nobody reads its configuration through the test's own directory.
        os.chmod(daemon.dir, 0o755)
        os.chmod(daemon.confdir, 0o755)
        try:
            daemon.start(port=privileged_port())
            status = proc_status(daemon.proc.pid)
            one_capability = "%016x" % (1 << 10)
            for name, value in [("Uid", "\t".join([str(NOBODY)] * 4)),
                                ("Gid", "\t".join([str(NOBODY)] * 4)), ("Groups", ""),
                                ("CapEff", one_capability), ("CapPrm", one_capability),
                                ("CapAmb", one_capability), ("CapBnd", one_capability),
                                ("NoNewPrivs", "1")]:
                with self.subTest(name):
                    self.assertEqual(status.get(name, "").strip(), value)
            res, body = request(daemon.port, "GET", "/hello")
            self.assertEqual((res.status, body), (200, b"Hello, world!\n"))
            self.assertEqual(daemon.reports(), "")
        finally:
            daemon.stop()

    def test_maintainer_scripts_enable_stop_mask_and_purge(self):
        """The scripts run as dpkg runs them when it installs into another
        root (DPKG_ROOT), with the real deb-systemd-helper, so that nothing
        outside the test's directory changes and no service starts."""
        if not shutil.which("deb-systemd-helper"):
            self.skipTest("deb-systemd-helper is not installed (Debian package init-system-helpers)")
        root = os.path.join(self.out, "dpkg-root")
        shutil.copytree(self.root, root, symlinks=True)
        wants = os.path.join(root, "etc/systemd/system/multi-user.target.wants/tessaryd.service")
        masked = os.path.join(root, "etc/systemd/system/tessaryd.service")
        private = os.path.join(root, "var/lib/private/tessaryd")
        state = os.path.join(root, "var/lib/tessaryd")
        logs_private = os.path.join(root, "var/log/private/tessaryd")
        logs = os.path.join(root, "var/log/tessaryd")

        def script(name, *args):
            env = dict(os.environ, DPKG_ROOT=root, DPKG_MAINTSCRIPT_PACKAGE="tessaryd",
                       DPKG_MAINTSCRIPT_NAME=name)
            run("sh", "-e", os.path.join(self.control, name), *args, env=env)

        def disable():
            # What `systemctl disable` does to the links.
            os.unlink(wants)

        def make_state():
            os.makedirs(os.path.join(private, "plugin"), exist_ok=True)
            os.symlink("private/tessaryd", state)
            os.makedirs(os.path.join(logs_private, "access.log"), exist_ok=True)
            os.symlink("private/tessaryd", logs)

        version = VERSION + "-1"
        steps = [
            ("first install enables", lambda: script("postinst", "configure"), True, False),
            ("an upgrade keeps it enabled", lambda: script("postinst", "configure", version), True, False),
            ("the administrator disables it", disable, False, False),
            ("an upgrade keeps it disabled", lambda: script("postinst", "configure", version), False, False),
            ("prerm on removal", lambda: script("prerm", "remove"), False, False),
            ("removal masks it", lambda: script("postrm", "remove"), False, True),
            ("a new install unmasks it", lambda: script("postinst", "configure", version), False, False),
            ("plugins keep files", make_state, False, False),
            ("purge forgets it", lambda: script("postrm", "purge"), False, False),
        ]
        for what, step, enabled, mask in steps:
            with self.subTest(what):
                step()
                self.assertEqual(os.path.lexists(wants), enabled)
                self.assertEqual(os.path.islink(masked) and os.readlink(masked) == "/dev/null", mask)
        for gone in [private, state, logs_private, logs, os.path.join(root, "etc/tessaryd")]:
            with self.subTest(gone=gone):
                self.assertFalse(os.path.lexists(gone))
        self.assertTrue(os.path.isfile(os.path.join(root, UNIT)))
        helper_state = os.path.join(root, "var/lib/systemd")
        left = [os.path.join(d, n) for d, _, names in os.walk(helper_state) for n in names]
        self.assertEqual(left, [])

    def test_dpkg_installs_upgrades_and_purges_around_the_sites_own_plugins(self):
        """dpkg itself, into a scratch root with a database of its own, the
        maintainer scripts run outside a chroot with DPKG_ROOT: the first
        install makes the site's plugin directory with links to the web
        server, what the site puts there or takes away outlasts an upgrade
        and serves, and a purge removes what the package made and leaves the
        site's own files."""
        if os.geteuid() != 0:
            self.skipTest("dpkg installs into another root only as root")
        root = os.path.join(self.out, "dpkg-install")
        for folder in ["var/lib/dpkg/info", "var/lib/dpkg/updates"]:
            os.makedirs(os.path.join(root, folder))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        # The same package under a later version, for a real upgrade.
        unpacked = os.path.join(self.out, "repack")
        run("dpkg-deb", "-R", self.deb, unpacked)
        control = os.path.join(unpacked, "DEBIAN", "control")
        with open(control) as f:
            text = re.sub(r"^Version: .*$", "Version: %s-2" % VERSION, f.read(), flags=re.M)
        with open(control, "w") as f:
            f.write(text)
        later = os.path.join(self.out, "later.deb")
        run("dpkg-deb", "--root-owner-group", "-b", unpacked, later)

        def dpkg(*args):
            # The libraries it depends on live in the machine's root, not in this one.
            run("dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends", *args)

        site = os.path.join(root, "etc/tessaryd/plugins")
        shop = "function register() httpd.route('GET', '/shop', function() return 'shop\\n' end) end\n"
        page = "<p>the site's own page</p>\n"
        dpkg("--install", self.deb)
        self.assertEqual(sorted(os.listdir(site)), ["headers.lua", "httpd.lua", "www"])
        for name in ["headers.lua", "httpd.lua"]:
            with self.subTest(link=name):
                self.assertEqual(os.path.realpath(os.path.join(site, name)),
                                 os.path.realpath(os.path.join(root, PLUGIN_DIR, name)))
        with open(os.path.join(root, "etc/config/tessaryd")) as f:
            self.assertIn("option path '/etc/tessaryd/plugins/'", f.read())

        # The site's own: a plugin, a page, and a link it does not want.
        with open(os.path.join(site, "shop.lua"), "w") as f:
            f.write(shop)
        with open(os.path.join(site, "www", "index.html"), "w") as f:
            f.write(page)
        os.unlink(os.path.join(site, "headers.lua"))
        dpkg("--install", later)
        self.assertRegex(run("dpkg-query", "--admindir=" + os.path.join(root, "var/lib/dpkg"),
                             "-W", "tessaryd"), r"tessaryd\t%s-2" % re.escape(VERSION))
        self.assertEqual(sorted(os.listdir(site)), ["httpd.lua", "shop.lua", "www"])
        with open(os.path.join(site, "shop.lua")) as f:
            self.assertEqual(f.read(), shop)

        # The check and the daemon of the root, on the site's directory.
        modules = glob.glob(os.path.join(root, "usr/lib/*/lua/5.1/tessaryd/conn.so"))
        cpath = os.path.dirname(os.path.dirname(modules[0]))

        def config(port):
            return ("config tessaryd 'tessaryd'\n\toption port '%d'\n\toption path '%s/'\n"
                    % (port, site))

        # The root's Lua modules, C and plain, before the system's.
        lpath = os.path.join(root, "usr/share/lua/5.1") + "/?.lua;;"
        daemon = Daemon(binary=os.path.join(root, "usr/sbin/tessaryd"), bundled=False, config=config,
                        lua_modules=cpath, env={"LUA_PATH": lpath})
        try:
            daemon.write_config(free_port())
            env = dict(os.environ, UCI_CONFDIR=daemon.confdir, LUA_CPATH=cpath + "/?.so;;",
                       LUA_PATH=lpath)
            done = subprocess.run([os.path.join(root, "usr/sbin/tessaryd-check")], env=env,
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            self.assertIn("tessaryd-check: %s/: 2 plugins loaded" % site, done.stdout)
            daemon.start()
            for target, status, body in [("/shop", 200, b"shop\n"), ("/", 200, page.encode()),
                                         ("/hello", 404, None)]:
                with self.subTest(target):
                    res, got = request(daemon.port, "GET", target)
                    self.assertEqual(res.status, status)
                    if body is not None:
                        self.assertEqual(got, body)
        finally:
            daemon.stop()

        dpkg("--purge", "tessaryd")
        self.assertEqual(sorted(os.listdir(site)), ["shop.lua", "www"])
        self.assertEqual(os.listdir(os.path.join(site, "www")), ["index.html"])
        for gone in ["usr/sbin/tessaryd", "usr/sbin/tessaryd-check", "etc/config/tessaryd", PLUGIN_DIR]:
            with self.subTest(gone=gone):
                self.assertFalse(os.path.lexists(os.path.join(root, gone)))


if __name__ == "__main__":
    unittest.main()
