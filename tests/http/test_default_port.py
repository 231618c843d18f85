"""test_default_port.py: one argument, the plugin directory, makes the daemon serve the site on port 8080."""

import unittest

from httpsupport import Daemon, free_port, port_taken, request

DEFAULT_PORT = 8080


class DefaultPortTest(unittest.TestCase):
    def test_plugin_directory_argument_serves_on_8080(self):
        if port_taken(DEFAULT_PORT):
            self.skipTest("port 8080 is in use on this machine")
        # A relative directory, as in `build/tessaryd plugins`; the configured
        # port must give way to 8080.
        daemon = Daemon(args=["plugins"])
        try:
            daemon.start(port=DEFAULT_PORT, config_port=free_port())
        except RuntimeError:
            taken = "server: bind" in daemon.stderr()
            daemon.stop()
            if taken:
                self.skipTest("port 8080 was taken while the daemon started")
            raise
        try:
            # The web server names the port the argument gave, not the configured one.
            self.assertIn("httpd: tessaryd will listen on port 8080; document root plugins/www;",
                          daemon.stderr())
            for path, status, part in [("/", 200, b'action="/form"'), ("/hello", 200, b"Hello, world!\n"),
                                       ("/style.css", 200, b"body")]:
                with self.subTest(path):
                    res, body = request(DEFAULT_PORT, "GET", path)
                    self.assertEqual(res.status, status)
                    self.assertIn(part, body)
        finally:
            self.assertEqual(daemon.stop(), 0)


if __name__ == "__main__":
    unittest.main()
