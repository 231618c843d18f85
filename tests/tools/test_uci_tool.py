"""test_uci_tool.py: the real `uci` command on copies of the device samples and on tricky packages, every output compared as exact text."""

import os
import shutil
import subprocess
import tempfile
import unittest

UCI = os.environ.get("UCI_BIN", "")
SAMPLES = os.environ.get("UCI_SAMPLES", "")
LUA = os.environ.get("UCI_LUA", "")
LUA_MODULES = os.environ.get("UCI_LUA_MODULES", "")

DHCP_SHOW = """\
dhcp.@dnsmasq[0]=dnsmasq
dhcp.@dnsmasq[0].domainneeded='1'
dhcp.@dnsmasq[0].boguspriv='1'
dhcp.@dnsmasq[0].filterwin2k='0'
dhcp.@dnsmasq[0].localise_queries='1'
dhcp.@dnsmasq[0].rebind_protection='1'
dhcp.@dnsmasq[0].local='/lan/'
dhcp.@dnsmasq[0].domain='lan'
dhcp.@dnsmasq[0].cachesize='1000'
dhcp.@dnsmasq[0].leasefile='/tmp/dhcp.leases'
dhcp.@dnsmasq[0].resolvfile='/tmp/resolv.conf.d/resolv.conf.auto'
dhcp.@dnsmasq[0].nonwildcard='1'
dhcp.@dnsmasq[0].localservice='1'
dhcp.lan=dhcp
dhcp.lan.interface='lan'
dhcp.lan.start='100'
dhcp.lan.limit='150'
dhcp.lan.leasetime='12h'
dhcp.wan=dhcp
dhcp.wan.interface='wan'
dhcp.wan.ignore='1'
"""

# The committed file: every field quoted, a changed option at the end of its
# section, comments and layout gone.
DHCP_COMMITTED = """
config 'dnsmasq'
\toption 'domainneeded' '1'
\toption 'boguspriv' '1'
\toption 'filterwin2k' '0'
\toption 'localise_queries' '1'
\toption 'rebind_protection' '1'
\toption 'local' '/lan/'
\toption 'domain' 'lan'
\toption 'cachesize' '1000'
\toption 'leasefile' '/tmp/dhcp.leases'
\toption 'resolvfile' '/tmp/resolv.conf.d/resolv.conf.auto'
\toption 'nonwildcard' '1'
\toption 'localservice' '1'

config 'dhcp' 'lan'
\toption 'interface' 'lan'
\toption 'limit' '150'
\toption 'leasetime' '12h'
\toption 'start' '120'

config 'dhcp' 'wan'
\toption 'interface' 'wan'
\toption 'ignore' '1'

"""

# Quotes, a list, anonymous sections of two types, an empty section.
NET = """\
config interface lan
\toption proto static
\tlist dns 10.0.0.1
\tlist dns "10.0.0.2"
\toption name "it's"

config route
\toption target '10.1.0.0/16'

config route
\toption target 'x y'

config switch
"""

NET_SHOW = """\
net.lan=interface
net.lan.proto='static'
net.lan.dns='10.0.0.1' '10.0.0.2'
net.lan.name='it'\\''s'
net.@route[0]=route
net.@route[0].target='10.1.0.0/16'
net.@route[1]=route
net.@route[1].target='x y'
net.@switch[0]=switch
"""


class Store:
    """A configuration directory, a save directory and an empty override directory in a fresh temporary directory."""

    def __init__(self, test, packages=None, samples=True):
        self.root = tempfile.mkdtemp(prefix="uci-tool-")
        test.addCleanup(shutil.rmtree, self.root)
        self.conf = self.path("conf")
        self.save = self.path("save")
        self.empty = self.path("empty")
        for d in (self.conf, self.empty):
            os.mkdir(d)
        if samples:
            for name in ("dhcp", "firewall"):
                shutil.copy(os.path.join(SAMPLES, name), self.conf)
        for name, text in (packages or {}).items():
            self.write("conf/" + name, text)

    def path(self, name):
        return os.path.join(self.root, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def uci(self, *args, stdin="", dirs=True):
        """Runs uci (argv[0] "uci") with this store's directories; returns (stdout, stderr, status)."""
        argv = ["uci"] + (["-c", self.conf, "-t", self.save, "-C", self.empty] if dirs else []) + list(args)
        env = dict(os.environ, UCI_CONFDIR=self.conf)
        done = subprocess.run(argv, executable=UCI, input=stdin.encode(), capture_output=True,
                              env=env, cwd=self.root, timeout=60)
        return done.stdout.decode(), done.stderr.decode(), done.returncode

    def check(self, test, cases):
        """Runs a table of (args, stdout, stderr, status[, stdin]) in order on this store."""
        for case in cases:
            args, out, err, status = case[:4]
            stdin = case[4] if len(case) > 4 else ""
            with test.subTest(args=args):
                test.assertEqual(self.uci(*args, stdin=stdin), (out, err, status))


NOT_FOUND = "uci: Entry not found\n"
INVALID = "uci: Invalid argument\n"
PARSE = "uci: Parse error\n"


class DeviceSamples(unittest.TestCase):
    def test_reading(self):
        store = Store(self)
        store.check(self, [
            (["show", "dhcp"], DHCP_SHOW, "", 0),
            (["get", "dhcp.lan.start"], "100\n", "", 0),
            (["get", "dhcp.lan"], "dhcp\n", "", 0),
            (["get", "dhcp"], "", "", 0),
            (["get", "dhcp.@dnsmasq[0].cachesize"], "1000\n", "", 0),
            (["get", "dhcp.@dhcp[-1].interface"], "wan\n", "", 0),
            (["get", "dhcp.@[1]"], "dhcp\n", "", 0),
            (["get", "firewall.@zone[1].network"], "wan wan6\n", "", 0),
            (["-d", ",", "get", "firewall.@zone[1].network"], "wan,wan6\n", "", 0),
            (["-d", "|", "show", "firewall.@zone[1].network"], "firewall.cfg06ad62.network='wan'|'wan6'\n", "", 0),
            # A section given as a reference is shown under its real name.
            (["show", "dhcp.@dnsmasq[0].domain"], "dhcp.cfg02770f.domain='lan'\n", "", 0),
            (["show", "dhcp.lan"], "".join(l + "\n" for l in DHCP_SHOW.splitlines()[13:18]), "", 0),
            (["-X", "show", "dhcp.wan"], "dhcp.wan=dhcp\ndhcp.wan.interface='wan'\ndhcp.wan.ignore='1'\n", "", 0),
            (["changes"], "", "", 0),
            (["GET", "dhcp.lan.limit"], "150\n", "", 0),
            (["get", "dhcp.lan.limit", "-q"], "150\n", "", 0),
        ])
        out, err, status = store.uci("-X", "show", "dhcp")
        self.assertEqual((out.splitlines()[0], err, status), ("dhcp.cfg02770f=dnsmasq", "", 0))
        out, err, status = store.uci("show")
        self.assertEqual((err, status), ("", 0))
        self.assertEqual(out, DHCP_SHOW + store.uci("show", "firewall")[0])

    def test_errors(self):
        store = Store(self)
        store.check(self, [
            (["get", "dhcp.nope"], "", NOT_FOUND, 1),
            (["get", "dhcp.lan.nope"], "", NOT_FOUND, 1),
            (["get", "nopkg.lan"], "", NOT_FOUND, 1),
            (["get", "dhcp.@dhcp[5]"], "", NOT_FOUND, 1),
            (["get", "dhcp.@nothing[0]"], "", NOT_FOUND, 1),
            (["get", "dhcp.bad-sec"], "", INVALID, 1),
            (["get", "dhcp.@dhcp"], "", INVALID, 1),
            (["get", "dhcp.@dhcp[x]"], "", INVALID, 1),
            (["get", "dhcp.@dhcp[0]x"], "", INVALID, 1),
            (["get", "dhcp.lan.bad-opt"], "", PARSE, 1),
            (["get", "../dhcp.lan"], "", PARSE, 1),
            (["get", "dhcp.a.b.c"], "", PARSE, 1),
            (["get", "bad pkg.a"], "", PARSE, 1),
            (["-q", "get", "dhcp.nope"], "", "", 1),
            (["get", "dhcp.lan.start=1"], "", "", 1),
            (["revert", "dhcp.lan=1"], "", "", 1),
            (["set", "dhcp.lan.start"], "", INVALID, 1),
            (["set", "dhcp.nope.start=1"], "", INVALID, 1),
            (["set", "dhcp=x"], "", INVALID, 1),
            (["set", "dhcp="], "", INVALID, 1),
            (["set", "dhcp.nope.start="], "", INVALID, 1),
            (["set", "dhcp.lan=bad type"], "", INVALID, 1),
            (["set", "dhcp.lan.start=a\x01b"], "", PARSE, 1),
            (["set", "dhcp.lan.start=two\nlines"], "", PARSE, 1),
            (["delete", "dhcp"], "", INVALID, 1),
            (["delete", "dhcp.nope"], "", NOT_FOUND, 1),
            (["delete", "dhcp.lan.start=x"], "", "", 1),
            (["rename", "dhcp.nope=x"], "", NOT_FOUND, 1),
            (["rename", "dhcp.lan"], "", INVALID, 1),
            (["rename", "dhcp.lan=bad-name"], "", INVALID, 1),
            # Two sections of one name could not be told apart.
            (["rename", "dhcp.lan=wan"], "", "uci: Duplicate entry\n", 1),
            (["rename", "dhcp.lan.start=limit"], "", "uci: Duplicate entry\n", 1),
            (["reorder", "dhcp.nope=1"], "", NOT_FOUND, 1),
            (["reorder", "dhcp.lan"], "", NOT_FOUND, 1),
            (["add_list", "dhcp.lan=x"], "", INVALID, 1),
            (["add_list", "dhcp.lan.dns"], "", INVALID, 1),
            (["add", "nopkg", "t"], "", NOT_FOUND, 3),
            (["add", "dhcp", "bad type"], "", INVALID, 2),
            (["add", "dhcp.lan", "t"], "", INVALID, 2),
            (["revert", "nopkg"], "", NOT_FOUND, 1),
            (["revert", "dhcp.nope"], "", "", 0),
            (["changes", "nopkg"], "", NOT_FOUND, 1),
            (["export", "nopkg"], "", NOT_FOUND, 1),
            (["commit", "nopkg"], "", NOT_FOUND, 1),
            (["show", "dhcp.nope"], "", NOT_FOUND, 1),
            (["changes"], "", "", 0),
        ])
        # Nothing of the above left a change behind.
        self.assertFalse(os.path.exists(store.save) and any(
            os.path.getsize(os.path.join(store.save, n)) for n in os.listdir(store.save)))

    def test_set_commit_changes(self):
        store = Store(self)
        original = store.read("conf/dhcp")
        store.check(self, [
            (["set", "dhcp.lan.start=120"], "", "", 0),
            (["get", "dhcp.lan.start"], "120\n", "", 0),
            (["changes"], "dhcp.lan.start='120'\n", "", 0),
            (["set", "firewall.@zone[0].mtu_fix=1"], "", "", 0),
            (["changes"], "dhcp.lan.start='120'\nfirewall.cfg0487ed.mtu_fix='1'\n", "", 0),
            (["changes", "firewall"], "firewall.cfg0487ed.mtu_fix='1'\n", "", 0),
        ])
        self.assertEqual(store.read("conf/dhcp"), original)
        self.assertEqual(store.read("save/dhcp"), "dhcp.lan.start=120\n")
        store.check(self, [
            (["commit", "dhcp"], "", "", 0),
            (["changes"], "firewall.cfg0487ed.mtu_fix='1'\n", "", 0),
            (["get", "dhcp.lan.start"], "120\n", "", 0),
        ])
        self.assertEqual(store.read("conf/dhcp"), DHCP_COMMITTED)
        self.assertEqual(store.read("save/dhcp"), "")
        # A commit with nothing to apply leaves the file as it is, byte for byte.
        firewall = store.read("conf/firewall")
        store.check(self, [(["revert", "firewall"], "", "", 0), (["commit"], "", "", 0)])
        self.assertEqual(store.read("conf/firewall"), firewall)
        self.assertEqual(store.read("conf/dhcp"), DHCP_COMMITTED)

    def test_lua_module_reads_the_samples(self):
        store = Store(self)
        done = subprocess.run(
            [LUA, "-e", 'print(require("uci").cursor("%s"):get("dhcp", "lan", "start"))' % store.conf],
            capture_output=True, env=dict(os.environ, LUA_CPATH=LUA_MODULES + "/?.so"), timeout=60)
        self.assertEqual((done.stdout, done.stderr, done.returncode), (b"100\n", b"", 0))


class Edits(unittest.TestCase):
    def test_changes_before_and_after_commit(self):
        store = Store(self, {"net": NET}, samples=False)
        store.check(self, [
            (["show", "net"], NET_SHOW, "", 0),
            (["add", "net", "route"], "cfg09c8b4\n", "", 0),
            (["set", "net.cfg09c8b4.target=10.2.0.0/16"], "", "", 0),
            (["set", "net.lan.name=it's a = b"], "", "", 0),
            (["get", "net.lan.name"], "it's a = b\n", "", 0),
            (["add_list", "net.lan.dns=10.0.0.3"], "", "", 0),
            (["add_list", "net.lan.proto=second"], "", "", 0),
            # An empty value deletes; of an option that is not there, nothing is recorded.
            (["set", "net.lan.empty="], "", "", 0),
            (["set", "net.wan=interface"], "", "", 0),
            (["set", "net.@switch[0]=switch2"], "", "", 0),
            (["rename", "net.@route[1]=backup"], "", "", 0),
            (["rename", "net.lan.proto=protos"], "", "", 0),
            (["reorder", "net.wan=0"], "", "", 0),
            (["delete", "net.@route[0].target"], "", "", 0),
            (["show", "net"], """\
net.wan=interface
net.lan=interface
net.lan.dns='10.0.0.1' '10.0.0.2' '10.0.0.3'
net.lan.name='it'\\''s a = b'
net.lan.protos='static' 'second'
net.@route[0]=route
net.backup=route
net.backup.target='x y'
net.@switch2[0]=switch2
net.@route[2]=route
net.@route[2].target='10.2.0.0/16'
""", "", 0),
            (["get", "net.lan.protos"], "static second\n", "", 0),
            (["changes"], """\
net.cfg09c8b4='route'
net.cfg09c8b4.target='10.2.0.0/16'
net.lan.name='it'\\''s a = b'
net.lan.dns+='10.0.0.3'
net.lan.proto+='second'
net.wan='interface'
net.cfg073777='switch2'
net.cfg05618c='backup'
net.lan.proto='protos'
net.wan='0'
-net.cfg03af0d.target
""", "", 0),
            # Reverting a section drops its option changes too; a rename is
            # undone under the old name only.
            (["revert", "net.lan"], "", "", 0),
            (["revert", "net.backup"], "", "", 0),
            (["changes", "net"], """\
net.cfg09c8b4='route'
net.cfg09c8b4.target='10.2.0.0/16'
net.wan='interface'
net.cfg073777='switch2'
net.cfg05618c='backup'
net.wan='0'
-net.cfg03af0d.target
""", "", 0),
            (["revert", "net.cfg05618c"], "", "", 0),
            (["commit", "net"], "", "", 0),
            (["changes"], "", "", 0),
        ])
        self.assertEqual(store.read("conf/net"), """
config 'interface' 'wan'

config 'interface' 'lan'
\toption 'proto' 'static'
\tlist 'dns' '10.0.0.1'
\tlist 'dns' '10.0.0.2'
\toption 'name' 'it'\\''s'

config 'route'

config 'route'
\toption 'target' 'x y'

config 'switch2'

config 'route'
\toption 'target' '10.2.0.0/16'

""")

    def test_lists(self):
        store = Store(self, {"net": NET}, samples=False)
        store.check(self, [
            (["add_list", "net.lan.dns=10.0.0.1"], "", "", 0),
            (["add_list", "net.lan.dns=with space"], "", "", 0),
            (["get", "net.lan.dns"], "10.0.0.1 10.0.0.2 10.0.0.1 'with space'\n", "", 0),
            # Every item of that value goes; the option keeps the others.
            (["del_list", "net.lan.dns=10.0.0.1"], "", "", 0),
            (["show", "net.lan.dns"], "net.lan.dns='10.0.0.2' 'with space'\n", "", 0),
            (["del_list", "net.lan.dns=absent"], "", "", 0),
            (["del_list", "net.lan.proto=static"], "", "", 0),
            (["del_list", "net.lan.nope=x"], "", "", 0),
            (["delete", "net.lan.dns=5"], "", "", 0),
            (["delete", "net.lan.dns=-1"], "", "", 0),
            (["delete", "net.lan.dns=0"], "", "", 0),
            (["show", "net.lan.dns"], "net.lan.dns='with space'\n", "", 0),
            # By index on a string deletes the option.
            (["delete", "net.lan.proto=3"], "", "", 0),
            (["get", "net.lan.proto"], "", NOT_FOUND, 1),
            (["set", "net.lan.dns=single"], "", "", 0),
            (["show", "net.lan.dns"], "net.lan.dns='single'\n", "", 0),
            (["changes"], """\
net.lan.dns+='10.0.0.1'
net.lan.dns+='with space'
-net.lan.dns
net.lan.dns+='10.0.0.2'
net.lan.dns+='with space'
-net.lan.dns
net.lan.dns+='with space'
-net.lan.proto
net.lan.dns='single'
""", "", 0),
        ])

    def test_reorder_positions(self):
        cases = [("0", "c a b d"), ("2", "a b c d"), ("3", "a b d c"), ("99", "a b d c"),
                 ("-4", "c a b d"), ("x", "c a b d")]
        for pos, order in cases:
            with self.subTest(pos=pos):
                store = Store(self, {"p": "config t a\nconfig t b\nconfig t c\nconfig t d\n"}, samples=False)
                self.assertEqual(store.uci("reorder", "p.c=" + pos), ("", "", 0))
                out = store.uci("show", "p")[0]
                self.assertEqual(" ".join(l.split(".")[1].split("=")[0] for l in out.splitlines()), order)

    def test_package_given_by_path(self):
        store = Store(self, samples=False)
        store.write("abs", "config t s\n\toption o 1\n")
        path = store.path("abs")
        store.check(self, [
            (["set", path + ".s.o=2"], "", "", 0),
            (["get", path + ".s.o"], "2\n", "", 0),
        ])
        self.assertEqual(store.read("abs"), "\nconfig 't' 's'\n\toption 'o' '2'\n\n")
        self.assertFalse(os.path.exists(store.save))


class ExportImport(unittest.TestCase):
    def test_round_trip(self):
        store = Store(self, {"net": NET})
        exported, err, status = store.uci("export", "net")
        self.assertEqual((err, status), ("", 0))
        self.assertEqual(exported, """package 'net'

config 'interface' 'lan'
\toption 'proto' 'static'
\tlist 'dns' '10.0.0.1'
\tlist 'dns' '10.0.0.2'
\toption 'name' 'it'\\''s'

config 'route'
\toption 'target' '10.1.0.0/16'

config 'route'
\toption 'target' 'x y'

config 'switch'

""")
        self.assertEqual(store.uci("import", "copy", stdin=exported), ("", "", 0))
        self.assertEqual(store.uci("show", "copy")[0], NET_SHOW.replace("net.", "copy."))
        for name in ("dhcp", "firewall"):
            with self.subTest(name=name):
                text = store.uci("export", name)[0]
                self.assertEqual(store.uci("import", name + "2", stdin=text), ("", "", 0))
                self.assertEqual(store.uci("show", name + "2")[0].replace(name + "2.", name + "."),
                                 store.uci("show", name)[0])
        # Unnamed sections with their generated names, and export of everything.
        out = store.uci("-n", "export", "net")[0]
        self.assertIn("config 'route' 'cfg03af0d'\n", out)
        out = store.uci("export")[0]
        self.assertTrue(out.startswith("package 'copy'\n"))
        self.assertIn("package 'net'\n", out)

    def test_import_cases(self):
        store = Store(self, samples=False)
        two = "package a\nconfig t x\n\toption o 1\npackage b\nconfig t y\n"
        store.check(self, [
            (["import"], "", "", 0, two),
            (["show"], "a.x=t\na.x.o='1'\nb.y=t\n", "", 0),
            (["import"], "", "uci: Parse error (attempting to import a file without a package name) at line 1, byte 7\n",
             1, "config t x\n"),
            (["import"], "", "uci: Duplicate entry\n", 1, "package c\nconfig t x\npackage c\n"),
            (["import", "a"], "", "uci: Parse error (invalid command) at line 2, byte 1\n", 1,
             "config t z\n\tbogus\n"),
            (["show", "a"], "a.x=t\na.x.o='1'\n", "", 0),
            # Merged as recorded changes, not committed; a section met again
            # is recorded with its type even when that stays.
            (["-m", "import", "a"], "", "", 0, "config t x\n\toption p 2\nconfig t z\n"),
            (["changes"], "a.x='t'\na.x.p='2'\na.z='t'\n", "", 0),
            (["show", "a"], "a.x=t\na.x.o='1'\na.x.p='2'\na.z=t\n", "", 0),
            (["-m", "import", "new"], "", "", 0, "config t n\n"),
            (["show", "new"], "new.n=t\n", "", 0),
            (["import", "bad name"], "", INVALID, 1),
        ])
        out, err, status = store.uci("-m", "import")
        self.assertEqual((out, err.splitlines()[0], status), ("", "Usage: uci [<options>] <command> [<arguments>]", 255))
        self.assertEqual(store.read("conf/b"), "\nconfig 't' 'y'\n\n")
        self.assertFalse(os.path.exists(store.path("conf/c")))


class Batch(unittest.TestCase):
    def test_script(self):
        store = Store(self, {"net": NET}, samples=False)
        script = """\
# a comment line, then commands
set net.lan.proto=dhcp
get net.lan.proto; get net.lan.name
set net.lan.note='it'\\''s "quoted"'   # a comment after a command
get net.lan.note
set net.lan.x='unclosed
get net.lan.x
add_list "net.lan.dns=10.0.0.9"
get net.lan.dns
bogus command
get a b c
batch
import net
get net.nope

commit net
get net.lan.proto
EXIT
get net.lan.proto
"""
        out, err, status = store.uci("batch", stdin=script)
        self.assertEqual(out, "dhcp\nit's\nit's \"quoted\"\n10.0.0.1 10.0.0.2 10.0.0.9\ndhcp\n")
        self.assertEqual(err, """\
uci: Parse error (unterminated ') at line 6, byte 14
uci: Entry not found
Unknown command
Too many arguments
Unknown command
Unknown command
uci: Entry not found
""")
        # Every failure said so, and the batch still exits 0.
        self.assertEqual(status, 0)
        # The commit inside the batch saw the commands before it.
        self.assertEqual(store.uci("changes"), ("", "", 0))
        self.assertIn("\toption 'proto' 'dhcp'\n", store.read("conf/net"))

    def test_clean_run_and_input_file(self):
        store = Store(self, {"net": NET}, samples=False)
        store.write("script", "set net.lan.mtu=1500\\\n\nget \\\n  net.lan.mtu\nexit\n")
        self.assertEqual(store.uci("-f", store.path("script"), "batch"), ("1500\n", "", 0))
        self.assertEqual(store.uci("batch", stdin=""), ("", "", 0))
        self.assertEqual(store.uci("-q", "batch", stdin="get net.nope\nfrob\n"), ("", "", 0))
        # A double-quoted string goes on after a backslash at the end of a
        # line, but not past a line end of its own.
        script = 'set net.lan.x="two \\\n  lines"\nget net.lan.x\nset net.lan.y="open \\\n  on\nget net.lan.proto\n'
        self.assertEqual(store.uci("batch", stdin=script),
                         ("two   lines\nstatic\n", "uci: Parse error (unterminated \") at line 4, byte 14\n", 0))


class Options(unittest.TestCase):
    def test_overlay_is_read_but_never_committed(self):
        store = Store(self, {"net": NET}, samples=False)
        os.mkdir(store.path("overlay"))
        store.write("overlay/net", "net.lan.proto=from-overlay\n")
        overlay = ["-p", store.path("overlay")]
        store.check(self, [
            (overlay + ["get", "net.lan.proto"], "from-overlay\n", "", 0),
            (overlay + ["set", "net.lan.mtu=1400"], "", "", 0),
            (overlay + ["changes"], "net.lan.proto='from-overlay'\nnet.lan.mtu='1400'\n", "", 0),
            (overlay + ["commit"], "", "", 0),
            (["get", "net.lan.proto"], "static\n", "", 0),
            (["get", "net.lan.mtu"], "1400\n", "", 0),
            (overlay + ["get", "net.lan.proto"], "from-overlay\n", "", 0),
        ])
        self.assertEqual(store.read("overlay/net"), "net.lan.proto=from-overlay\n")

    def test_save_only_and_override_directories(self):
        store = Store(self, {"net": NET}, samples=False)
        other = store.path("other")
        store.check(self, [
            (["-P", other, "set", "net.lan.mtu=1"], "", "", 0),
            (["-P", other, "commit"], "", "", 0),
            (["-P", other, "get", "net.lan.mtu"], "1\n", "", 0),
            (["get", "net.lan.mtu"], "", NOT_FOUND, 1),
        ])
        self.assertEqual(store.read("other/net"), "net.lan.mtu=1\n")
        self.assertEqual(store.read("conf/net"), NET)
        # A package in the override directory is read and committed there.
        os.mkdir(store.path("run"))
        store.write("run/net", "config interface lan\n\toption proto override\n")
        run = ["-C", store.path("run")]
        store.check(self, [
            (run + ["get", "net.lan.proto"], "override\n", "", 0),
            (run + ["set", "net.lan.proto=changed"], "", "", 0),
            (run + ["commit", "net"], "", "", 0),
            (run + ["get", "net.lan.proto"], "changed\n", "", 0),
            (["get", "net.lan.proto"], "static\n", "", 0),
        ])
        self.assertEqual(store.read("run/net"), "\nconfig 'interface' 'lan'\n\toption 'proto' 'changed'\n\n")

    def test_lenient_parsing_and_bad_packages(self):
        store = Store(self, {"bad": "config t s\n\tbogus line\n\toption x 1\n"}, samples=False)
        store.check(self, [
            (["show", "bad"], "", "uci: Parse error (invalid command) at line 2, byte 1\n", 1),
            (["-S", "show", "bad"], "bad.s=t\nbad.s.x='1'\n", "Parse error (invalid command) at line 2, byte 1\n", 0),
        ])
        store.write("conf/good", "config t g\n")
        # A package that does not load does not hide the others, but the status tells.
        self.assertEqual(store.uci("show"),
                         ("good.g=t\n", "uci: Parse error (invalid command) at line 2, byte 1\n", 1))

    def test_usage_and_files(self):
        store = Store(self, {"net": NET}, samples=False)
        usage = "Usage: uci [<options>] <command> [<arguments>]"
        for args, status in ((["help"], 0), ([], 255), (["frob"], 255), (["get"], 255),
                             (["get", "a", "b"], 255), (["-z", "show"], 255), (["-c"], 255)):
            with self.subTest(args=args):
                out, err, got = store.uci(*args, dirs=False)
                lines = err.splitlines()
                self.assertEqual((out, got), ("", status))
                self.assertIn(usage, lines[:2])
        store.check(self, [
            (["-f", store.path("missing"), "batch"], "", "uci: No such file or directory\n", 1),
            (["-f", store.path("conf/net"), "-f", store.path("conf/net"), "batch"], "", "Too many input files.\n", 1),
            (["show", "net.lan.proto", "-X"], "net.lan.proto='static'\n", "", 0),
        ])
        store.write("file", "")
        self.assertEqual(store.uci("-t", store.path("file"), "set", "net.lan.x=1"), ("", "uci: I/O error\n", 1))
        empty = Store(self, samples=False)
        self.assertEqual(empty.uci("show"), ("", NOT_FOUND, 1))
        self.assertEqual(empty.uci("commit"), ("", NOT_FOUND, 1))


# Small shell functions of our own, written the way device scripts call the
# command: a reader that turns "uci export" into shell variables, a getter
# that falls back to a default when uci finds nothing, and the loop that runs
# first-boot scripts and deletes each one whose last command succeeded.
SHELL_LIBRARY = r"""
cfg_package() { :; }
cfg_config() { cfg_section=$2; eval "CFG_${cfg_section}__type=\$1"; }
cfg_option() { eval "CFG_${cfg_section}_$1=\$2"; }
cfg_list() { eval "CFG_${cfg_section}_$1=\"\${CFG_${cfg_section}_$1:+\$CFG_${cfg_section}_$1 }\$2\""; }

# load_config PACKAGE: every section and option as CFG_<section>_<option>.
load_config() {
	eval "$(uci -n export "$1" | sed -e 's/^package /cfg_package /' -e 's/^config /cfg_config /' \
		-e 's/^	option /cfg_option /' -e 's/^	list /cfg_list /')"
}

# read_config VAR SECTION OPTION [DEFAULT]: the loaded value, else DEFAULT.
read_config() {
	if eval "[ -n \"\${CFG_$2_$3+set}\" ]"; then eval "$1=\$CFG_$2_$3"; else eval "$1=\$4"; fi
}

# option_or PACKAGE SECTION OPTION DEFAULT: prints the value, else DEFAULT.
option_or() {
	uci -q get "$1.$2.$3" || printf '%s\n' "$4"
}

# first_boot DIR: runs each script of DIR; one whose last command succeeded
# has done its work and is deleted, the others run again at the next boot.
first_boot() {
	for script in "$1"/*; do
		[ -f "$script" ] || continue
		( . "$script" ) && rm -f "$script"
	done
	:
}
"""

NETWORK = """\
config interface 'lan'
\toption type 'bridge'
\toption proto 'static'
\toption ipaddr '192.168.1.1'

config interface 'guest'
\toption proto 'static'
"""


class ShellCallers(unittest.TestCase):
    """The command under the calling patterns of device scripts, through a `uci` on PATH that keeps to the store's directories."""

    def shell(self, store, script):
        bindir = store.path("bin")
        if not os.path.isdir(bindir):
            os.mkdir(bindir)
            wrapper = os.path.join(bindir, "uci")
            with open(wrapper, "w") as f:
                f.write('#!/bin/sh\nexec "%s" -c "%s" -t "%s" -C "%s" "$@"\n'
                        % (UCI, store.conf, store.save, store.empty))
            os.chmod(wrapper, 0o755)
        env = dict(os.environ, PATH=bindir + ":" + os.environ["PATH"], ROOT=store.root)
        done = subprocess.run(["/bin/sh", "-c", SHELL_LIBRARY + script], capture_output=True,
                              env=env, cwd=store.root, timeout=60)
        return done.stdout.decode(), done.stderr.decode(), done.returncode

    def test_board_setup_commits_no_empty_option(self):
        store = Store(self, {"network": NETWORK}, samples=False)
        script = """
uci batch <<EOF
set network.lan.type=''
set network.lan.ip6assign=''
set network.wan=interface
set network.wan.proto=dhcp
set network.wan.type=
set network.lan.ipaddr=10.0.0.1
commit network
EOF
option_or network lan type none
option_or network lan ip6assign 60
option_or network lan ipaddr none
load_config network
read_config type lan type none; echo "type=$type"
read_config proto wan proto none; echo "proto=$proto"
"""
        self.assertEqual(self.shell(store, script), ("none\n60\n10.0.0.1\ntype=none\nproto=dhcp\n", "", 0))
        self.assertEqual(store.read("conf/network"), """
config 'interface' 'lan'
\toption 'proto' 'static'
\toption 'ipaddr' '10.0.0.1'

config 'interface' 'guest'
\toption 'proto' 'static'

config 'interface' 'wan'
\toption 'proto' 'dhcp'

""")

    def test_empty_set_deletes(self):
        store = Store(self, {"network": NETWORK}, samples=False)
        # An option and a section set to nothing; absent ones are no error.
        script = """
uci set network.lan.proto= && option_or network lan proto dhcp
uci set network.guest= && uci -q get network.guest || echo "no guest"
uci set network.guest= && uci set network.lan.nope= && echo "absent: fine"
uci changes
uci commit network
load_config network
read_config guest guest _type gone; echo "guest: $guest"
"""
        self.assertEqual(self.shell(store, script), (
            "dhcp\nno guest\nabsent: fine\n-network.lan.proto\n-network.guest\nguest: gone\n", "", 0))
        self.assertEqual(store.read("conf/network"),
                         "\nconfig 'interface' 'lan'\n\toption 'type' 'bridge'\n\toption 'ipaddr' '192.168.1.1'\n\n")

    def test_first_boot_script_runs_once(self):
        store = Store(self)
        os.mkdir(store.path("defaults"))
        # "Delete, then recreate": the delete fails on a fresh device, the
        # batch goes on, and its status lets the loop drop the script.
        store.write("defaults/10-guest", """
echo guest >> "$ROOT/ran"
uci -q batch <<EOF
delete dhcp.guest
set dhcp.guest=dhcp
set dhcp.guest.interface=guest
set dhcp.guest.start=200
commit dhcp
EOF
""")
        # A script whose last command fails is kept and runs at every boot.
        store.write("defaults/20-retry", 'echo retry >> "$ROOT/ran"\nuci -q get dhcp.nope\n')
        for boot in range(3):
            with self.subTest(boot=boot):
                self.assertEqual(self.shell(store, 'first_boot "$ROOT/defaults"'), ("", "", 0))
        self.assertEqual(store.read("ran"), "guest\nretry\nretry\nretry\n")
        self.assertEqual(os.listdir(store.path("defaults")), ["20-retry"])
        self.assertEqual(self.shell(store, "option_or dhcp guest interface none; option_or dhcp guest start 100"),
                         ("guest\n200\n", "", 0))
        self.assertIn("config 'dhcp' 'guest'\n\toption 'interface' 'guest'\n", store.read("conf/dhcp"))


if __name__ == "__main__":
    unittest.main()
