"""test_startup.py: the web server's start-up line on standard error and in syslog, and the plugin files its reports name."""

import os
import unittest

from httpsupport import SYSLOG_SHIM, Daemon, request

# Routes and a filter that fail, so that their reports name the plugin's file.
BOOM = """
function register()
  httpd.route("GET", "/boom", function() error("boom") end)
end
function filter()
  httpd.add_filter(function(req, res) if req.path == "/filter-fails" then error("filter boom") end end)
end
"""


def package(daemon, port, extra=""):
    """The daemon's package with the plugin directory written with a trailing '/'."""
    return ("config tessaryd 'tessaryd'\n"
            f"\toption port '{port}'\n"
            f"\toption path '{daemon.plugin_dir}/'\n" + extra)


class StartupLineTest(unittest.TestCase):
    def setUp(self):
        if not SYSLOG_SHIM:
            self.skipTest("TESSARYD_SYSLOG_SHIM names no syslog capture library")

    def start(self):
        daemon = Daemon(plugins={"boom.lua": BOOM})
        daemon.config = lambda port: package(daemon, port)
        self.addCleanup(daemon.stop)
        return daemon.start()

    def test_the_line_in_syslog_and_on_standard_error(self):
        cases = [
            ("the document root beside httpd.lua", "", "{dir}/www"),
            ("a document root that is missing", "config httpd 'httpd'\n\toption document_root '{dir}/none'\n",
             "{dir}/none (not found: every file request gets 404)"),
        ]
        for name, extra, root in cases:
            with self.subTest(name):
                daemon = Daemon(plugins={"boom.lua": BOOM})
                self.addCleanup(daemon.stop)
                dir = daemon.plugin_dir
                daemon.config = lambda port: package(daemon, port, extra.format(dir=dir))
                daemon.start()
                line = ("httpd: tessaryd will listen on port %d; document root %s; routes of boom, site"
                        % (daemon.port, root.format(dir=dir)))
                self.assertEqual(daemon.stderr(), line + "\n")
                # Facility daemon, priority info, under the daemon's identity.
                self.assertEqual([l for l in daemon.syslog_lines() if "will listen" in l],
                                 ["<30>tessaryd: " + line])
                daemon.stop()

    def test_reports_name_plugin_files_with_one_slash(self):
        daemon = self.start()
        dir = daemon.plugin_dir
        self.assertEqual(request(daemon.port, "GET", "/boom")[0].status, 500)
        self.assertEqual(request(daemon.port, "GET", "/filter-fails")[0].status, 404)
        self.assertEqual(daemon.reports(),
                         "httpd: boom: GET /boom: %s/boom.lua:3: boom\n"
                         "httpd: boom: filter: %s/boom.lua:6: filter boom\n" % (dir, dir))

    def test_syslog_that_cannot_be_reached_is_said_once(self):
        daemon = Daemon()
        self.addCleanup(daemon.stop)
        # A syslog socket that does not exist: the capture library connects there.
        daemon.env["TESSARYD_TEST_SYSLOG"] = os.path.join(daemon.dir, "no-syslog")
        daemon.start()
        for _ in range(3):
            self.assertEqual(request(daemon.port, "GET", "/hello")[0].status, 200)
        self.assertEqual(daemon.reports(),
                         "httpd: syslog cannot be reached at /dev/log (No such file or directory): this line,"
                         " the syslog access log and the daemon's own syslog lines are lost\n")


if __name__ == "__main__":
    unittest.main()
