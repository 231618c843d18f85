"""test_package.py: the Debian package that `cpack -G DEB` makes: its metadata, its contents, and the daemon it installs serving on its plugins."""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http"))
from httpsupport import installed_daemon, request  # noqa: E402

CPACK = os.environ.get("CPACK_COMMAND", "cpack")
BUILD_DIR = os.environ.get("TESSARYD_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("TESSARYD_SOURCE_DIR", "")
VERSION = os.environ.get("TESSARYD_VERSION", "")
LUA_PACKAGE = os.environ.get("TESSARYD_LUA_PACKAGE", "")
PLUGIN_DIR = "usr/lib/tessaryd/plugins"


def run(*args):
    done = subprocess.run(list(args), capture_output=True, text=True, timeout=240)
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


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BUILD_DIR or not SOURCE_DIR:
            raise unittest.SkipTest("TESSARYD_BUILD_DIR and TESSARYD_SOURCE_DIR name the trees")
        # cpack stages and writes below a directory of this test's own, so
        # nothing lands in the build directory that other tests use.
        cls.out = tempfile.mkdtemp(prefix="tessaryd-package-")
        try:
            run(CPACK, "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                "-B", cls.out)
            debs = [n for n in os.listdir(cls.out) if n.endswith(".deb")]
            if len(debs) != 1:
                raise AssertionError("cpack made %r" % debs)
            cls.deb = os.path.join(cls.out, debs[0])
            cls.root = os.path.join(cls.out, "root")
            run("dpkg-deb", "-x", cls.deb, cls.root)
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
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Architecture"], run("dpkg", "--print-architecture").strip())
        self.assertEqual(fields["Section"], "net")
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^<>@]+@[^<>@]+>$")
        depends = {re.sub(r" \(.*\)$", "", d.strip()) for d in fields["Depends"].split(",")}
        for name in [LUA_PACKAGE, "lua-posix", "libc6"]:
            with self.subTest(depends=name):
                self.assertIn(name, depends)
        self.assertEqual(os.path.basename(self.deb),
                         "tessaryd_%s_%s.deb" % (VERSION, fields["Architecture"]))
        description = run("dpkg-deb", "-f", self.deb, "Description").splitlines()
        # The summary, then the long description, each of its lines indented.
        self.assertEqual(description[0], "forking TCP server whose requests are handled by Lua plugins")
        self.assertGreater(len(description), 1)
        for line in description[1:]:
            self.assertRegex(line, r"^ \S")

    def test_the_configuration_package_is_a_conffile(self):
        control = os.path.join(self.out, "control")
        run("dpkg-deb", "-e", self.deb, control)
        with open(os.path.join(control, "conffiles")) as f:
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
        self.assertEqual(files - {PLUGIN_DIR + "/" + p for p in plugins}, {
            "usr/sbin/tessaryd",
            "etc/config/tessaryd",
            "usr/lib/systemd/system/tessaryd.service",
            "usr/share/man/man8/tessaryd.8.gz",
            "usr/share/doc/tessaryd/README.md",
            "usr/share/doc/tessaryd/plugins.md",
            "usr/share/doc/tessaryd/examples/counter.lua",
            "usr/share/doc/tessaryd/examples/echo.lua",
        })
        self.assertEqual(entries["usr/sbin/tessaryd"][0], "-rwxr-xr-x")
        for name, (mode, owner) in entries.items():
            with self.subTest(name):
                self.assertEqual(owner, "root/root")
                self.assertNotIn("w", mode[5:], "group or others may write")

    def test_unit_and_manual_page(self):
        with open(self.path("usr/lib/systemd/system/tessaryd.service")) as f:
            unit = f.read()
        self.assertIn("\nExecStart=/usr/sbin/tessaryd\n", unit)
        self.assertIn("\nType=simple\n", unit)
        with gzip.open(self.path("usr/share/man/man8/tessaryd.8.gz"), "rb") as f, \
                open(os.path.join(SOURCE_DIR, "docs", "tessaryd.8"), "rb") as g:
            self.assertEqual(f.read(), g.read())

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
            self.assertEqual(daemon.stderr(), "")
        finally:
            daemon.stop()


if __name__ == "__main__":
    unittest.main()
