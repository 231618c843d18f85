/* libuci_parse_test.cpp: the UCI library's file parser, generated names, export and round trips */
#include "libuci_test_util.hpp"

#include <string>
#include <vector>

using namespace libuci_test;

// The function is compiled as C, so it needs C linkage here or the linker would look for a C++
// name.
extern "C" int libuci_header_c99_check(void);

namespace {

// In these trees a ~ marks a generated name, and a list stands in brackets with | between its
// items. The three named sections bring the name counter to 3. The switch takes 4 and then 5 for
// its name, the switch_vlan 6 and then 7, hence cfg05 and cfg07.
const char kNetworkTree[] = R"(interface loopback
  ifname=lo
  proto=static
  ipaddr=127.0.0.1
  netmask=255.0.0.0
globals globals
  ula_prefix=fd12:3456:789a::/48
interface lan
  type=bridge
  ifname=eth0.1 eth0.3
  proto=static
  ipaddr=192.168.1.1
  netmask=255.255.255.0
  dns=[8.8.8.8|8.8.4.4|9.9.9.9]
  hostname=it's home
switch ~cfg05b496
  name=switch0
  reset=1
  enable_vlan=1
switch_vlan ~cfg07b5e2
  device=switch0
  vlan=1
  ports=0 1 2 3 5t
interface wan
  ifname=eth0.2
  proto=dhcp
  peerdns=0
  metric=10
)";

// The values stand as they are after quotes and escapes have been removed, so a backslash or quote
// here is part of the value. The list ends with an empty item, shown by the | before the bracket.
// The utf8 string is split before the e because C++ would otherwise read that letter as another
// digit of the \x9f escape.
const char kQuotingTree[] = "quoting q\n"
			    "  plain=value\n"
			    "  single=two words\n"
			    "  double=two words\n"
			    "  glued=unquoted\n"
			    "  sq_backslash=C:\\dir\\\n"
			    "  dq_escapes=say \"hi\" \\ n\n"
			    "  bare_escapes=a b#c;d'e\n"
			    "  hash_in_quotes=a # b\n"
			    "  semi_in_quotes=a ; b\n"
			    "  apostrophe=it's\n"
			    "  empty_single=\n"
			    "  empty_double=\n"
			    "  tab=a\tb\n"
			    "  utf8=gr\xc3\xbc\xc3\x9f" "e\n"
			    "  cut=b\n"
			    "  joined=first    second\n"
			    "  continued=next\n"
			    "  items=[one|two|]\n";

// The two dhcp sections share a type and are told apart by their names. The unnamed dnsmasq comes
// first, so its counter goes to 1 and then to 2.
const char kDhcpTree[] = R"(dnsmasq ~cfg02770f
  domainneeded=1
  boguspriv=1
  filterwin2k=0
  localise_queries=1
  rebind_protection=1
  local=/lan/
  domain=lan
  cachesize=1000
  leasefile=/tmp/dhcp.leases
  resolvfile=/tmp/resolv.conf.d/resolv.conf.auto
  nonwildcard=1
  localservice=1
dhcp lan
  interface=lan
  start=100
  limit=150
  leasetime=12h
dhcp wan
  interface=wan
  ignore=1
)";

// All eight sections are unnamed and each moves the counter by two. The counter is printed in
// hexadecimal, so the fifth section is 0a and the eighth, at 16, is 10. A list of one item stays a
// list, so network=[lan] is not the same as name=lan.
const char kFirewallTree[] = R"(defaults ~cfg02f50e
  syn_flood=1
  input=ACCEPT
  output=ACCEPT
  forward=REJECT
zone ~cfg0487ed
  name=lan
  network=[lan]
  input=ACCEPT
  output=ACCEPT
  forward=ACCEPT
zone ~cfg06ad62
  name=wan
  network=[wan|wan6]
  input=REJECT
  output=ACCEPT
  forward=REJECT
  masq=1
  mtu_fix=1
forwarding ~cfg087a91
  src=lan
  dest=wan
rule ~cfg0ae020
  name=Allow-DHCP-Renew
  src=wan
  proto=udp
  dest_port=68
  target=ACCEPT
  family=ipv4
rule ~cfg0c2771
  name=Allow-MLD
  src=wan
  proto=icmp
  src_ip=fe80::/10
  icmp_type=[130/0|131/0|132/0|143/0]
  family=ipv6
  target=ACCEPT
rule ~cfg0e1458
  name=Allow-ICMPv6-Forward
  src=wan
  dest=*
  proto=icmp
  icmp_type=[echo-request|echo-reply]
  limit=1000/sec
  family=ipv6
  target=ACCEPT
include ~cfg102df3
  path=/etc/firewall.user
)";

// file is the path below the test data, and package is the name the copy gets in the configuration
// directory. They differ for the samples, which lie in a subdirectory.
struct Fixture {
	const char *file;
	const char *package;
	const char *tree;
};

const Fixture kFixtures[] = {
	{"network", "network", kNetworkTree},
	{"quoting", "quoting", kQuotingTree},
	{"samples/dhcp", "dhcp", kDhcpTree},
	{"samples/firewall", "firewall", kFirewallTree},
};

// Returns the dumped tree, or the error text behind "error: ". The status goes to code as well,
// since the text alone could come from either path.
std::string parse(const std::string &text, int *code = nullptr, uci_context *use = nullptr)
{
	// own is empty when the caller passes a context, so that context is left for the caller to
	// free. Otherwise it lives to the end of the function, long enough for the dump or error text
	// to be copied out.
	Context own(use ? nullptr : uci_alloc_context());
	uci_context *ctx = use ? use : own.get();
	uci_package *p = nullptr;
	int r = import_text(ctx, text, &p);
	if (code)
		*code = r;
	if (r != UCI_OK)
		return "error: " + error_text(ctx);
	return dump(p);
}

} /* namespace */

TEST(LibuciParse, FixturesLoadToTheExpectedTree)
{
	Workspace ws;
	for (const Fixture &f : kFixtures) {
		SCOPED_TRACE(f.file);
		ws.put(f.package, read_file(data_path(f.file)));
		Context ctx = ws.context();
		uci_package *p = nullptr;
		ASSERT_EQ(uci_load(ctx.get(), f.package, &p), UCI_OK) << error_text(ctx.get());
		EXPECT_STREQ(p->e.name, f.package);
		EXPECT_TRUE(p->has_history);
		// The path recorded is the full one, built from the configuration directory and the name,
		// although the load was given the name alone.
		EXPECT_EQ(std::string(p->path), ws.conf + "/" + f.package);
		EXPECT_EQ(dump(p), f.tree);
	}
}

TEST(LibuciParse, CommittedFixturesLoadBackToTheSameTree)
{
	Workspace ws;
	for (const Fixture &f : kFixtures) {
		SCOPED_TRACE(f.file);
		std::string path = ws.conf + "/" + f.package;
		write_file(path, read_file(data_path(f.file)));
		{
			/* Loaded by path, the package has no save file, so the commit
			   writes the tree as it stands. */
			Context ctx = ws.context();
			uci_package *p = nullptr;
			ASSERT_EQ(uci_load(ctx.get(), path.c_str(), &p), UCI_OK);
			EXPECT_FALSE(p->has_history);
			ASSERT_EQ(uci_commit(ctx.get(), &p, false), UCI_OK);
		}
		std::string written = ws.config(f.package);
		// rfind with position 0 tests the start of the text. The quoted form with a leading blank
		// line shows that the library has rewritten the file, so the reload below does not merely
		// read the fixture again.
		EXPECT_EQ(written.rfind("\nconfig '", 0), 0u) << written;
		// A new context makes the load read the written file, without help from the package
		// committed above.
		Context ctx = ws.context();
		uci_package *p = nullptr;
		ASSERT_EQ(uci_load(ctx.get(), f.package, &p), UCI_OK) << error_text(ctx.get());
		EXPECT_EQ(dump(p), f.tree);
	}
}

TEST(LibuciParse, GeneratedNamesFollowTheCounterAndHash)
{
	Workspace ws;
	ws.put("network", "config interface\n"
			  "\toption ifname 'eth0'\n"
			  "\n"
			  "config interface 'lan'\n"
			  "\toption proto 'static'\n"
			  "\n"
			  "config route\n"
			  "\n"
			  "config interface\n");
	Context ctx = ws.context();
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx.get(), "network", &p), UCI_OK);
	// The counter runs like this: the first interface 1 and then 2 for its name, lan 3, the route
	// 4 and then 5, the last interface 6 and then 7. The other four digits depend on the content,
	// so the two unnamed interfaces differ: one has an ifname, the other has nothing.
	EXPECT_EQ(dump(p), "interface ~cfg024097\n"
			   "  ifname=eth0\n"
			   "interface lan\n"
			   "  proto=static\n"
			   "route ~cfg05c8b4\n"
			   "interface ~cfg076d96\n");

	/* A section added later is named at once from its type alone, after
	   the counter has moved twice more. */
	uci_section *s = nullptr;
	ASSERT_EQ(uci_add_section(ctx.get(), p, "interface", &s), UCI_OK);
	// The counter went from 7 to 9. The digits 6d96 match those of the last interface in the file,
	// which has the same type and no options either.
	EXPECT_STREQ(s->e.name, "cfg096d96");
	EXPECT_TRUE(s->anonymous);
}

TEST(LibuciParse, GeneratedNamesAreNeverWrittenUnlessAskedFor)
{
	Context ctx(uci_alloc_context());
	uci_package *p = nullptr;
	ASSERT_EQ(import_text(ctx.get(), "config route\n\toption target x\nconfig interface lan\n", &p), UCI_OK);
	const std::string plain = "\nconfig 'route'\n\toption 'target' 'x'\n\nconfig 'interface' 'lan'\n\n";
	EXPECT_EQ(export_text(ctx.get(), p), plain);
	// Combining enum values gives an int in C++, so the result has to be cast back.
	ctx->flags = static_cast<uci_flags>(ctx->flags | UCI_FLAG_EXPORT_NAME);
	std::string named = export_text(ctx.get(), p, true);
	// The header package 'test' has 14 characters and two newlines follow at 14 and 15, so the
	// first config line begins at 16. Searching from there finds its end, and the text up to that
	// point is the header and that one line. The name is taken from the tree, so no generated name
	// is fixed here.
	EXPECT_EQ(named.substr(0, named.find('\n', 16)), "package 'test'\n\nconfig 'route' '" + std::string(list_to_element(p->sections.next)->name) + "'");
}

TEST(LibuciParse, ExportQuotesEverythingInSingleQuotes)
{
	Context ctx(uci_alloc_context());
	uci_package *p = nullptr;
	// Bare, single-quoted and double-quoted input all come out in one style. Between single quotes
	// a backslash stands for itself and is not doubled on output; the apostrophe is the character
	// that needs special treatment.
	ASSERT_EQ(import_text(ctx.get(),
			      "config interface lan\n"
			      "    option proto static\n"
			      "    list dns 10.0.0.1\n"
			      "    list dns \"10.0.0.2\"\n"
			      "config route\n"
			      "\toption target '0.0.0.0'\n"
			      "\toption note \"it's \\\\ # ; \\\"q\\\"\"\n",
			      &p),
		  UCI_OK);
	EXPECT_EQ(export_text(ctx.get(), p), "\n"
					     "config 'interface' 'lan'\n"
					     "\toption 'proto' 'static'\n"
					     "\tlist 'dns' '10.0.0.1'\n"
					     "\tlist 'dns' '10.0.0.2'\n"
					     "\n"
					     "config 'route'\n"
					     "\toption 'target' '0.0.0.0'\n"
					     "\toption 'note' 'it'\\''s \\ # ; \"q\"'\n"
					     "\n");
}

TEST(LibuciParse, ParseErrorsGiveReasonLineAndByte)
{
	struct Case {
		const char *name;
		const char *text;
		const char *message;
	};
	// The byte is an offset from 0 to the argument at fault: in the first case the tab is 0,
	// option starts at 1 and a-b at 8. For missing arguments it lies behind the newline, so config
	// gives 7. On a continued line the backslash and newline are not counted: the text becomes
	// config a, two spaces, b c, where c is at 12, and the line number is that of the last line
	// read.
	const Case cases[] = {
		{"dash in an option name", "config a\n\toption 'x' '1'\n\toption a-b 1\n",
		 "Parse error (invalid character in field) at line 3, byte 8"},
		{"config without a type", "config\n", "Parse error (insufficient arguments) at line 1, byte 7"},
		{"list without a name", "config a\n\tlist\n", "Parse error (insufficient arguments) at line 2, byte 6"},
		{"unterminated single quote", "config a\n\toption x 'abc\n", "Parse error (unterminated ') at line 2, byte 14"},
		{"unterminated double quote", "config a\n\toption x \"abc\n", "Parse error (unterminated \") at line 2, byte 14"},
		{"quoted value over two lines", "config a\n\toption x 'a\nb'\n", "Parse error (unterminated ') at line 2, byte 12"},
		{"unknown command", "config a\n\tfoo bar\n", "Parse error (invalid command) at line 2, byte 1"},
		{"abbreviation of nothing", "config a\n\tx y\n", "Parse error (invalid command) at line 2, byte 1"},
		{"option before any section", "option a b\n",
		 "Parse error (option/list command found before the first section) at line 1, byte 7"},
		{"extra argument", "config a b c\n", "Parse error (too many arguments) at line 1, byte 11"},
		{"space in a type", "config 'a b'\n", "Parse error (invalid character in field) at line 1, byte 7"},
		{"dash in a section name", "config a b-c\n", "Parse error (invalid character in field) at line 1, byte 9"},
		{"dot in a package name", "package 'a.b'\nconfig x\n", "Parse error (invalid character in field) at line 1, byte 8"},
		{"last line without newline", "config a\noption x 1\n\tbad", "Parse error (invalid command) at line 3, byte 1"},
		{"error on a continued line", "config a \\\n b c\n", "Parse error (too many arguments) at line 2, byte 12"},
		{"second statement on a line", "config a; option b-c 1\n", "Parse error (invalid character in field) at line 1, byte 17"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Workspace ws;
		ws.put("broken", c.text);
		Context ctx = ws.context();
		// The pointer starts with an address that is not null and is not a package. It is compared
		// but not followed, and it shows that a failed load leaves the caller's variable alone,
		// which a null start value could not.
		uci_package *p = reinterpret_cast<uci_package *>(&ws);
		EXPECT_EQ(uci_load(ctx.get(), "broken", &p), UCI_ERR_PARSE);
		EXPECT_EQ(ctx->err, UCI_ERR_PARSE);
		EXPECT_EQ(error_text(ctx.get()), c.message);
		EXPECT_EQ(p, reinterpret_cast<uci_package *>(&ws)) << "output written on failure";
		EXPECT_TRUE(uci_list_empty(&ctx->root)) << "a failed load keeps nothing";

		// The message is allocated for the caller, who must free it. The prefix is put in front
		// with a colon and a space.
		char *prefixed = nullptr;
		uci_get_errorstr(ctx.get(), &prefixed, "load");
		ASSERT_NE(prefixed, nullptr);
		EXPECT_EQ(std::string(prefixed), std::string("load: ") + c.message);
		free(prefixed);
	}
}

TEST(LibuciParse, NonStrictModeSkipsFaultyLines)
{
	Context ctx(uci_alloc_context());
	ctx->flags = static_cast<uci_flags>(ctx->flags & ~UCI_FLAG_STRICT);
	int code;
	// A fault ends the rest of its line but not the file: good is kept, while lost is dropped
	// because it follows bad-name on the same line. For the surplus arguments the option has
	// already been set when the fault is noticed, so extra keeps its first value.
	std::string tree = parse("config t a\n"
				 "\toption good 1; option bad-name 2; option lost 3\n"
				 "\tbogus line\n"
				 "\toption extra 1 2 3\n"
				 "\toption after 4\n",
				 &code, ctx.get());
	EXPECT_EQ(code, UCI_OK);
	EXPECT_EQ(tree, "t a\n  good=1\n  extra=1\n  after=4\n");
}

TEST(LibuciParse, StatementsAndArgumentEdges)
{
	struct Case {
		const char *name;
		std::string text;
		std::string tree;
	};
	// The length is far above the size of an ordinary line, so the line buffer has to grow, and in
	// the joined case it has to hold twice as much.
	const std::string long_value(200000, 'v');
	// Re-opening a section by name keeps its place and its options but takes the new type, so a
	// comes before b and is now a v. The two unnamed sections of type t both have counter 2 but
	// different digits after it, because an option, even an empty one, is part of the content. The
	// NUL case passes its length of 24, as the string would otherwise end at the NUL.
	const Case cases[] = {
		{"semicolon right after a token", "config t a; option x 1; option y 2\n", "t a\n  x=1\n  y=2\n"},
		{"semicolon before a token", "config t a ;option x 1 ;option y 2\n", "t a\n  x=1\n  y=2\n"},
		{"empty statements", ";;config t a;;option x 1;\n", "t a\n  x=1\n"},
		{"semicolon inside quotes", "config t a\noption x '1;2'; option y \"3;\"\n", "t a\n  x=1;2\n  y=3;\n"},
		{"comment after a value", "config t a\noption x b # note\noption y b#c\n", "t a\n  x=b\n  y=b\n"},
		{"comment line and blank lines", "# head\n\n   \t\nconfig t a\n  # option x 1\n", "t a\n"},
		{"CR LF line ends", "config t a\r\n\toption x 'y'\r\n\tlist l 1\r\n\r\n", "t a\n  x=y\n  l=[1]\n"},
		{"CR inside a quoted value stays", "config t a\noption x 'a\rb'\n", "t a\n  x=a\rb\n"},
		{"empty quoted value", "config t a\noption x ''\noption y \"\"\n", "t a\n  x=\n  y=\n"},
		{"missing value", "config t a\noption x\n", "t a\n  x=\n"},
		{"empty value after a value", "config t a\noption x 1\noption x ''\n", "t a\n  x=\n"},
		{"empty list item", "config t a\nlist l ''\nlist l\n", "t a\n  l=[|]\n"},
		{"repeated option moves to the end", "config t a\noption x 1\noption y 2\noption x 3\n", "t a\n  y=2\n  x=3\n"},
		{"option replaces a list", "config t a\nlist x 1\nlist x 2\noption x 3\n", "t a\n  x=3\n"},
		{"list turns a string into a list at the end", "config t a\noption x 1\noption y 2\nlist x 3\n",
		 "t a\n  y=2\n  x=[1|3]\n"},
		{"same name re-opens the section", "config t a\noption x 1\nconfig u b\nconfig v a\noption y 2\n",
		 "v a\n  x=1\n  y=2\nu b\n"},
		{"empty name is anonymous", "config t ''\n", "t ~cfg02b619\n"},
		{"empty arguments from the start", "config t ''\noption x ''\n", "t ~cfg0279b1\n  x=\n"},
		{"abbreviated commands", "c t a\no x 1\nl y 2\np ignored\n", "t a\n  x=1\n  y=[2]\n"},
		{"package statement ignored when loading one package", "package other\nconfig t a\n", "t a\n"},
		{"type may hold punctuation", "config my-type.v2 a\n", "my-type.v2 a\n"},
		{"backslash at the end of the input", "config t a\noption x y\\", "t a\n  x=y\n"},
		{"NUL ends the line", std::string("config t a\noption x y\0z\n", 24), "t a\n  x=y\n"},
		{"long line", "config t a\noption x " + long_value + "\n", "t a\n  x=" + long_value + "\n"},
		{"long joined line", "config t a\noption x \"" + long_value + "\\\n" + long_value + "\"\n",
		 "t a\n  x=" + long_value + long_value + "\n"},
		{"empty input", "", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		int code;
		std::string tree = parse(c.text, &code);
		// The tree text is printed on failure because parse puts the error message there.
		ASSERT_EQ(code, UCI_OK) << tree;
		EXPECT_EQ(tree, c.tree);
	}
}

TEST(LibuciParse, CrLfFileLoadsLikeTheOriginal)
{
	std::string text = read_file(data_path("network"));
	std::string crlf;
	// Each newline becomes two characters. Both branches build a std::string, since the
	// conditional operator needs one common type.
	for (char c : text)
		crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
	Workspace ws;
	ws.put("network", crlf);
	Context ctx = ws.context();
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx.get(), "network", &p), UCI_OK) << error_text(ctx.get());
	// The same tree as for the plain file shows that no carriage return got into a value.
	EXPECT_EQ(dump(p), kNetworkTree);
}

TEST(LibuciParse, ImportOfSeveralPackages)
{
	Context ctx(uci_alloc_context());
	std::string text = "package a\nconfig t x\n\toption o 1\npackage b\nconfig t y\n";
	// The stream reads straight from the string's memory, so the string must stay in place until
	// fclose.
	FILE *f = fmemopen(text.data(), text.size(), "r");
	uci_package *last = nullptr;
	ASSERT_EQ(uci_import(ctx.get(), f, nullptr, &last, false), UCI_OK);
	fclose(f);
	ASSERT_NE(last, nullptr);
	EXPECT_STREQ(last->e.name, "b");
	// The packages came from a stream, so there is no path to commit to and no save file.
	EXPECT_EQ(last->path, nullptr);
	EXPECT_FALSE(last->has_history);
	// With a null package the export covers each package in the context, in the order of import,
	// with a package line before each.
	EXPECT_EQ(export_text(ctx.get(), nullptr, true),
		  "package 'a'\n\nconfig 't' 'x'\n\toption 'o' '1'\n\npackage 'b'\n\nconfig 't' 'y'\n\n");

	/* The same names again are refused, and nothing is added. */
	f = fmemopen(text.data(), text.size(), "r");
	EXPECT_EQ(uci_import(ctx.get(), f, nullptr, &last, false), UCI_ERR_DUPLICATE);
	fclose(f);

	// There is neither a package statement nor a name from the caller, so the first section has no
	// package to go into. Byte 7 is where its type begins.
	std::string nameless = "config t x\n";
	f = fmemopen(nameless.data(), nameless.size(), "r");
	uci_package *none = nullptr;
	EXPECT_EQ(uci_import(ctx.get(), f, nullptr, &none, false), UCI_ERR_PARSE);
	fclose(f);
	EXPECT_EQ(error_text(ctx.get()),
		  "Parse error (attempting to import a file without a package name) at line 1, byte 7");
}

TEST(LibuciParse, EmptyAndCommentOnlyFilesLoadAsEmptyPackages)
{
	Workspace ws;
	ws.put("empty", "");
	ws.put("comments", "# nothing here\n\n\t# at all\n");
	for (const char *name : {"empty", "comments"}) {
		SCOPED_TRACE(name);
		Context ctx = ws.context();
		uci_package *p = nullptr;
		// A file without statements is no error: the load succeeds and gives a package whose
		// section list is empty.
		ASSERT_EQ(uci_load(ctx.get(), name, &p), UCI_OK);
		EXPECT_TRUE(uci_list_empty(&p->sections));
	}
}

TEST(LibuciParse, HeaderCompilesAsC99)
{
	// The C function links three items by hand and counts them with the header's macros, so 3
	// means that the walk met each one and stopped at the head. It returns -1 if the list looks
	// empty.
	EXPECT_EQ(libuci_header_c99_check(), 3);
}
