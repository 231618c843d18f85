"""test_install.py: `cmake --install` lays out the plugins, the site, the example configuration and the unit, and they serve."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from httpsupport import installed_daemon, request

BUILD_DIR = os.environ.get("TESSARYD_BUILD_DIR", "")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
LUAJIT = os.environ.get("TESSARYD_LUAJIT", "OFF")
PLUGIN_DIR = "usr/lib/tessaryd/plugins"


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BUILD_DIR:
            raise unittest.SkipTest("TESSARYD_BUILD_DIR does not name the build directory")
        cls.root = tempfile.mkdtemp(prefix="tessaryd-install-")
        # DESTDIR keeps every file, the absolute destinations included, below root.
        env = dict(os.environ, DESTDIR=cls.root)
        done = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", "/usr"], env=env,
                              capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            shutil.rmtree(cls.root, ignore_errors=True)
            raise AssertionError("cmake --install failed:\n" + done.stdout + done.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def test_layout(self):
        for rel in ["usr/sbin/tessaryd", "usr/sbin/tessaryd-check", PLUGIN_DIR + "/httpd.lua", PLUGIN_DIR + "/site.lua",
                    PLUGIN_DIR + "/headers.lua", PLUGIN_DIR + "/www/index.html",
                    PLUGIN_DIR + "/www/style.css", PLUGIN_DIR + "/www/logo.svg",
                    "etc/config/tessaryd", "usr/lib/systemd/system/tessaryd.service"]:
            with self.subTest(rel):
                self.assertTrue(os.path.isfile(self.path(rel)))
        self.assertFalse(os.path.exists(self.path(PLUGIN_DIR + "/CMakeLists.txt")))
        with open(self.path("usr/lib/systemd/system/tessaryd.service")) as f:
            unit = f.read()
        self.assertIn("\nType=simple\n", unit)
        self.assertIn("\nExecStart=/usr/sbin/tessaryd\n", unit)
        self.assertIn("\nExecStartPre=/usr/sbin/tessaryd-check\n", unit)
        # LuaJIT's build lets its compiler make executable memory, and only it.
        dropin = self.path("usr/lib/systemd/system/tessaryd.service.d/luajit.conf")
        self.assertEqual(os.path.isfile(dropin), LUAJIT == "ON")
        self.assertIn("\nMemoryDenyWriteExecute=yes\n", unit)

    def test_example_configuration_names_the_defaults(self):
        with open(self.path("etc/config/tessaryd")) as f:
            text = f.read()
        self.assertIn("config tessaryd 'tessaryd'", text)
        # The site's own directory, which the package's postinst makes.
        self.assertIn("option path '/etc/tessaryd/plugins/'", text)
        self.assertIn("option port '80'", text)
        self.assertIn("option timeout '90'", text)

    def test_installed_plugins_serve_with_the_example_configuration(self):
        daemon = installed_daemon(self.root)
        try:
            daemon.start()
            res, body = request(daemon.port, "GET", "/")
            self.assertEqual(res.status, 200)
            self.assertIn(b'action="/form"', body)
            # The directory ends in '/', so the daemon names files with '//'.
            status = json.loads(request(daemon.port, "GET", "/status")[1])
            self.assertEqual(status["plugins"], ["headers", "httpd", "site"])
            self.assertEqual(daemon.reports(), "")
        finally:
            daemon.stop()

if __name__ == "__main__":
    unittest.main()
