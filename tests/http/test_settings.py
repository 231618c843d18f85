"""test_settings.py: the bundled web plugins take their settings from section httpd of the configuration package, changed with the real uci command and a restart, and read the package as the daemon does."""

import os
import socket
import subprocess
import unittest

from httpsupport import Daemon, DEADLINE, free_port, parse_response, raw_exchange, request

UCI = os.environ.get("UCI_BIN", "")


class SettingsTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon()
        self.addCleanup(self.daemon.stop)
        self.daemon.start()
        # The restart takes the configuration package as uci left it.
        self.daemon.config = lambda port: self.package()

    def package(self):
        with open(os.path.join(self.daemon.confdir, "tessaryd")) as f:
            return f.read()

    def uci(self, *args):
        """The uci command on the daemon's configuration directory, with a
        save directory and an override directory of the test's own."""
        dirs = ["-c", self.daemon.confdir, "-t", os.path.join(self.daemon.dir, "uci-save"),
                "-C", os.path.join(self.daemon.dir, "no-override")]
        done = subprocess.run([UCI] + dirs + list(args), capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual((done.stderr, done.returncode), ("", 0), args)
        return done.stdout

    def long_line_status(self, length):
        """The status of a request whose request line is `length` bytes."""
        line = "GET /%s HTTP/1.1" % ("a" * (length - 14))
        self.assertEqual(len(line), length)
        head = line + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
        return parse_response(raw_exchange(self.daemon.port, head.encode()))[0]

    def test_hello_text_and_a_limit_from_uci(self):
        res, body = request(self.daemon.port, "GET", "/hello")
        self.assertEqual(body, b"Hello, world!\n")
        self.assertEqual(self.long_line_status(200), 404)

        self.uci("set", "tessaryd.httpd=httpd")
        self.uci("set", "tessaryd.httpd.hello_text=Hello from uci, 'quoted'")
        self.uci("set", "tessaryd.httpd.max_request_line=100")
        self.assertEqual(self.uci("changes", "tessaryd"), """\
tessaryd.httpd='httpd'
tessaryd.httpd.hello_text='Hello from uci, '\\''quoted'\\'''
tessaryd.httpd.max_request_line='100'
""")
        self.uci("commit", "tessaryd")
        self.daemon.restart()

        res, body = request(self.daemon.port, "GET", "/hello")
        self.assertEqual(body, b"Hello from uci, 'quoted'\n")
        self.assertEqual(self.long_line_status(100), 404)
        self.assertEqual(self.long_line_status(101), 414)
        self.assertEqual(self.daemon.reports(), "")

    def test_a_value_of_the_wrong_form_is_reported_once_and_its_default_kept(self):
        self.uci("set", "tessaryd.httpd=httpd")
        self.uci("set", "tessaryd.httpd.max_request_line=lots")
        self.uci("set", "tessaryd.httpd.keepalive=maybe")
        self.uci("add_list", "tessaryd.httpd.server=a")
        self.uci("set", "tessaryd.httpd.dotfiles=yes")
        self.uci("commit", "tessaryd")
        self.daemon.restart()
        for _ in range(3):
            self.assertEqual(self.long_line_status(8192), 404)
        self.assertEqual(self.long_line_status(8193), 414)
        # Several requests on one connection: keepalive stayed on.
        with socket.create_connection(("127.0.0.1", self.daemon.port), timeout=DEADLINE) as s:
            for _ in range(2):
                s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertIn(b"Hello, world!\n", s.recv(65536))
        self.assertEqual(self.daemon.reports(), """\
httpd: tessaryd.httpd.keepalive: 'maybe' is not 1, 0, true, false, yes, no, on or off; the default true stays
httpd: tessaryd.httpd.max_request_line: 'lots' is not a number; the default 8192 stays
httpd: tessaryd.httpd.server: a list is not text; the default tessaryd stays
""")


# What the settings module gives a plugin of the daemon's own section.
VIEW = """
local seen = require("tessaryd.settings").section("tessaryd", "tessaryd")
function register()
  httpd.route("GET", "/view", function() return tostring(seen.port) end)
end
"""


def package(daemon, port, extra=""):
    """The daemon's package on the test's plugin directory."""
    return ("config tessaryd 'tessaryd'\n"
            f"\toption port '{port}'\n"
            f"\toption path '{daemon.plugin_dir}'\n" + extra)


# Covers /var and /tmp with file systems of their own, each entry of the old
# ones bound back in place but /var/state, /var/run and /tmp/.uci, which
# become the test's own directories; then runs the daemon. Whatever else
# lies below them (the test's directory, a build tree) stays where it was.
NAMESPACE = r"""
set -e
T=$1; shift
preload=${LD_PRELOAD-}; unset LD_PRELOAD
mount -t tmpfs tmpfs /mnt
mkdir /mnt/var /mnt/tmp
mount --rbind /var /mnt/var
mount --rbind /tmp /mnt/tmp
cover() {
    mount -t tmpfs tmpfs "$1"
    for entry in "/mnt$1"/* "/mnt$1"/.[!.]* "/mnt$1"/..?*; do
        name=${entry##*/}
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        case " $2 " in *" $name "*) continue;; esac
        if [ -L "$entry" ]; then ln -s "$(readlink "$entry")" "$1/$name"; continue; fi
        if [ -d "$entry" ]; then mkdir "$1/$name"; else : > "$1/$name"; fi
        # Other tests' files come and go meanwhile: one that is gone stays out.
        mount --rbind "$entry" "$1/$name" 2>/dev/null || [ ! -e "$entry" ]
    done
}
cover /var "state run"
cover /tmp ".uci"
mkdir -p /var/state /var/run/uci /tmp/.uci
mount --bind "$T/state" /var/state
mount --bind "$T/override" /var/run/uci
mount --bind "$T/tmpuci" /tmp/.uci
LD_PRELOAD=$preload exec "$@"
"""


class SettingsViewTest(unittest.TestCase):
    """A plugin reads the package as the daemon does: committed, plus the
    changes saved under /var/state; not those saved in uci's default
    /tmp/.uci, nor a package in the override directory /var/run/uci."""

    def setUp(self):
        if not UCI:
            self.skipTest("UCI_BIN names the uci command")
        probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True, timeout=DEADLINE)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace here (unshare -rm: %s)" % probe.stderr.decode().strip())

    def test_plugins_see_what_the_daemon_sees(self):
        committed, saved = free_port(), free_port()
        cases = [
            ("saved under /var/state", "state", saved, "from the state"),
            ("saved only in /tmp/.uci", "tmpuci", committed, "Hello, world!"),
            ("a package in /var/run/uci", "override", committed, "Hello, world!"),
        ]
        for name, where, port, hello in cases:
            with self.subTest(name):
                daemon = Daemon(plugins={"view.lua": VIEW})
                self.addCleanup(daemon.stop)
                for sub in ("state", "tmpuci", "override"):
                    os.mkdir(os.path.join(daemon.dir, sub))
                daemon.write_config(committed)
                target = os.path.join(daemon.dir, where)
                if where == "override":
                    with open(os.path.join(target, "tessaryd"), "w") as f:
                        f.write(package(daemon, saved, "config httpd 'httpd'\n\toption hello_text 'overridden'\n"))
                else:
                    for change in ["tessaryd.tessaryd.port=%d" % saved, "tessaryd.httpd=httpd",
                                   "tessaryd.httpd.hello_text=from the state"]:
                        subprocess.run([UCI, "-c", daemon.confdir, "-C", "", "-P", target, "set", change],
                                       check=True, timeout=DEADLINE)
                daemon.runner = ["unshare", "-rm", "--", "sh", "-c", NAMESPACE, "sh", daemon.dir]
                # The daemon listens where its own reading of the package says.
                daemon.start(port=port, config_port=committed)
                self.assertEqual(request(port, "GET", "/view")[1], b"%d" % port)
                self.assertEqual(request(port, "GET", "/hello")[1], hello.encode() + b"\n")
                self.assertIn("httpd: tessaryd will listen on port %d; " % port, daemon.stderr())
                self.assertEqual(daemon.reports(), "")
                daemon.stop()


if __name__ == "__main__":
    unittest.main()
