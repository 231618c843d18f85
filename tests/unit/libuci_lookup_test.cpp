/* libuci_lookup_test.cpp: uci_lookup_ptr on strings and filled records, and the default directories */
#include "libuci_test_util.hpp"

#include <string>

using namespace libuci_test;

namespace {

// Index lookups see three interfaces: lan, wan and an unnamed one. The counter for generated names
// goes up once for each section and once more for an unnamed one, so lan is 1, wan 2, route 3 and
// then 4 (cfg04), and the last interface 5 and then 6 (cfg06). Adding or moving a section here
// changes the expected names below.
const char kNet[] = "config interface lan\n"
		    "\toption proto static\n"
		    "\tlist dns 1.1.1.1\n"
		    "config interface wan\n"
		    "\toption proto dhcp\n"
		    "config route\n"
		    "\toption target 0.0.0.0\n"
		    "config interface\n"
		    "\toption ifname eth9\n";

/* What a lookup found, in one line: code, COMPLETE, the kind of the last
   element, and the record's section/option/value strings. */
std::string describe(int code, const uci_ptr &ptr)
{
	// The code is checked first, since the record of a failed lookup need not hold anything to
	// describe.
	if (code != UCI_OK)
		return "error " + std::to_string(code);
	std::string out = complete(ptr) ? "complete" : "partial";
	switch (ptr.last ? ptr.last->type : UCI_TYPE_UNSPEC) {
	case UCI_TYPE_PACKAGE: out += " package"; break;
	case UCI_TYPE_SECTION: out += " section"; break;
	case UCI_TYPE_OPTION: out += " option"; break;
	default: out += " none"; break;
	}
	out += std::string(" s=") + (ptr.section ? ptr.section : "-");
	out += std::string(" o=") + (ptr.option ? ptr.option : "-");
	if (ptr.value)
		out += std::string(" v=") + ptr.value;
	// The pointers must agree with the last element found: s is set when the lookup got past the
	// package, and o when it reached an option. A pointer set for a part that was not found would
	// fail here.
	EXPECT_EQ(ptr.s != nullptr, ptr.last && ptr.last->type != UCI_TYPE_PACKAGE);
	EXPECT_EQ(ptr.o != nullptr, ptr.last && ptr.last->type == UCI_TYPE_OPTION);
	return out;
}

} /* namespace */

TEST(LibuciLookup, Strings)
{
	// target is the kind of element the string asks for, which can lie deeper than what was found:
	// net.nosuch asks for a section, but the lookup stops at the package.
	struct Case {
		const char *path;
		const char *result;
		uci_type target;
	};
	// The value starts after the first = and keeps its further = signs, quotes and spaces.
	// Negative indexes count from the end: with three interfaces, -1 is the third and -3 is lan.
	// Without a type, @[2] counts sections of any kind and gives the route. An index out of range,
	// such as 3 or -4, gives a partial result and no error. Error 2 is UCI_ERR_INVAL, here for bad
	// index syntax or an empty section; 5 is UCI_ERR_PARSE and 3 UCI_ERR_NOTFOUND.
	const Case cases[] = {
		{"net", "complete package s=- o=-", UCI_TYPE_PACKAGE},
		{"net.lan", "complete section s=lan o=-", UCI_TYPE_SECTION},
		{"net.lan.proto", "complete option s=lan o=proto", UCI_TYPE_OPTION},
		{"net.lan.proto=x=y 'z' ", "complete option s=lan o=proto v=x=y 'z' ", UCI_TYPE_OPTION},
		{"net.lan=", "complete section s=lan o=- v=", UCI_TYPE_SECTION},
		{"net.nosuch", "partial package s=nosuch o=-", UCI_TYPE_SECTION},
		{"net.lan.nosuch", "partial section s=lan o=nosuch", UCI_TYPE_OPTION},
		{"net.nosuch.proto", "partial package s=nosuch o=proto", UCI_TYPE_OPTION},
		{"net.@interface[0]", "complete section s=lan o=-", UCI_TYPE_SECTION},
		{"net.@interface[1].proto", "complete option s=wan o=proto", UCI_TYPE_OPTION},
		{"net.@interface[+1]", "complete section s=wan o=-", UCI_TYPE_SECTION},
		{"net.@interface[-1].ifname", "complete option s=cfg0640a0 o=ifname", UCI_TYPE_OPTION},
		{"net.@interface[-3]", "complete section s=lan o=-", UCI_TYPE_SECTION},
		{"net.@[2]", "complete section s=cfg047905 o=-", UCI_TYPE_SECTION},
		{"net.@route[]", "complete section s=cfg047905 o=-", UCI_TYPE_SECTION},
		{"net.@interface[3]", "partial package s=@interface[3] o=-", UCI_TYPE_SECTION},
		{"net.@interface[-4]", "partial package s=@interface[-4] o=-", UCI_TYPE_SECTION},
		{"net.@nosuch[0]", "partial package s=@nosuch[0] o=-", UCI_TYPE_SECTION},
		{"net.@interface[99999999999999999999]", "partial package s=@interface[99999999999999999999] o=-",
		 UCI_TYPE_SECTION},
		{"net.@interface[x]", "error 2", UCI_TYPE_UNSPEC},
		{"net.@interface", "error 2", UCI_TYPE_UNSPEC},
		{"net.@interface[1]x", "error 2", UCI_TYPE_UNSPEC},
		{"net.@[-]", "error 2", UCI_TYPE_UNSPEC},
		{"net.interface[0]", "error 2", UCI_TYPE_UNSPEC},
		{"net.", "error 2", UCI_TYPE_UNSPEC},
		{"net.lan.", "error 5", UCI_TYPE_UNSPEC},
		{"net.lan.proto.x", "error 5", UCI_TYPE_UNSPEC},
		{"net.lan.pro-to", "error 5", UCI_TYPE_UNSPEC},
		{"net.lan.proto=a\nb", "error 5", UCI_TYPE_UNSPEC},
		{"net.lan.proto=a\x01", "error 5", UCI_TYPE_UNSPEC},
		{"ne t.lan", "error 5", UCI_TYPE_UNSPEC},
		{"=x", "error 5", UCI_TYPE_UNSPEC},
		{"nosuch.lan", "error 3", UCI_TYPE_UNSPEC},
	};
	Workspace ws;
	ws.put("net", kNet);
	Context ctx = ws.context();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		std::string text = c.path;
		uci_ptr ptr;
		// The record starts out full of junk because a lookup by string must not depend on what
		// was there before.
		memset(&ptr, 0xa5, sizeof ptr);
		int r = uci_lookup_ptr(ctx.get(), &ptr, text.data(), true);
		EXPECT_EQ(r, ctx->err);
		EXPECT_EQ(describe(r, ptr), c.result);
		if (r == UCI_OK) {
			EXPECT_EQ(ptr.target, c.target);
			EXPECT_STREQ(ptr.package, "net");
			EXPECT_STREQ(ptr.p->e.name, "net");
		} else if (r != UCI_ERR_NOTFOUND) {
			// The comparison covers the whole structure, including padding, so both sides must
			// have been zeroed as memory. A missing package is left out of this check.
			uci_ptr zero;
			memset(&zero, 0, sizeof zero);
			EXPECT_EQ(memcmp(&ptr, &zero, sizeof ptr), 0) << "record not cleared";
		}
	}
	/* A malformed string reports no line of an earlier file. */
	std::string bad = "net.lan.";
	uci_ptr ptr;
	EXPECT_EQ(uci_lookup_ptr(ctx.get(), &ptr, bad.data(), true), UCI_ERR_PARSE);
	EXPECT_EQ(error_text(ctx.get()), "Parse error");
}

TEST(LibuciLookup, FilledRecords)
{
	struct Case {
		const char *name;
		const char *section;
		const char *option;
		bool extended;
		const char *result;
	};
	// With a null string the lookup works from the names already in the record. Text such as
	// @interface[1] is then a plain section name unless the extended flag is set, so the same
	// record gives a partial result without the flag and finds wan with it.
	const Case cases[] = {
		{"whole path", "lan", "proto", false, "complete option s=lan o=proto"},
		{"section only", "wan", nullptr, false, "complete section s=wan o=-"},
		{"package only", nullptr, nullptr, false, "complete package s=- o=-"},
		{"missing option", "lan", "nosuch", false, "partial section s=lan o=nosuch"},
		{"missing section", "nosuch", "proto", false, "partial package s=nosuch o=proto"},
		{"extended text taken literally", "@interface[1]", "proto", false, "partial package s=@interface[1] o=proto"},
		{"extended when asked for", "@interface[1]", "proto", true, "complete option s=wan o=proto"},
		{"malformed extended", "@interface[", nullptr, true, "error 2"},
		{"generated name", "cfg047905", "target", false, "complete option s=cfg047905 o=target"},
	};
	Workspace ws;
	ws.put("net", kNet);
	Context ctx = ws.context();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Names that are null end the path: without an option the section is the goal, and without
		// a section the package is.
		uci_ptr ptr = record("net", c.section, c.option);
		if (c.extended)
			ptr.flags = uci_ptr::UCI_LOOKUP_EXTENDED;
		int r = uci_lookup_ptr(ctx.get(), &ptr, nullptr, true);
		EXPECT_EQ(describe(r, ptr), c.result);
		if (r == UCI_OK) {
			EXPECT_TRUE(ptr.flags & uci_ptr::UCI_LOOKUP_DONE);
		}
	}

	uci_ptr missing = record("nosuch", "lan");
	EXPECT_EQ(uci_lookup_ptr(ctx.get(), &missing, nullptr, true), UCI_ERR_NOTFOUND);
	// A package name is the least a record needs. Without one the request is invalid, whereas an
	// unknown name is reported as not found.
	uci_ptr empty = record(nullptr);
	EXPECT_EQ(uci_lookup_ptr(ctx.get(), &empty, nullptr, true), UCI_ERR_INVAL);
	EXPECT_EQ(uci_lookup_ptr(ctx.get(), nullptr, nullptr, true), UCI_ERR_INVAL);
}

TEST(LibuciLookup, LoadsThePackageOnceAndFindsItByName)
{
	Workspace ws;
	ws.put("net", kNet);
	ws.put("other", "config t x\n");
	// The change is in place before the first lookup, so finding mtu shows that loading on demand
	// applies the save file as uci_load does.
	write_file(ws.save + "/net", "net.lan.mtu=1500\n");
	Context ctx = ws.context();

	uci_ptr ptr = record("net", "lan", "mtu");
	ASSERT_EQ(uci_lookup_ptr(ctx.get(), &ptr, nullptr, true), UCI_OK);
	ASSERT_TRUE(complete(ptr)) << "saved changes were not applied";
	EXPECT_STREQ(ptr.o->v.string, "1500");
	// Getting this same pointer from the second lookup shows that the package was found in the
	// context and not loaded again.
	uci_package *first = ptr.p;

	uci_package *other = nullptr;
	ASSERT_EQ(uci_load(ctx.get(), "other", &other), UCI_OK);
	uci_ptr again = record("net", "lan");
	again.p = other; /* a stale pointer in the record is not trusted */
	ASSERT_EQ(uci_lookup_ptr(ctx.get(), &again, nullptr, true), UCI_OK);
	EXPECT_EQ(again.p, first);

	/* An explicit load of a package already there is a duplicate. */
	uci_package *dup = nullptr;
	EXPECT_EQ(uci_load(ctx.get(), "net", &dup), UCI_ERR_DUPLICATE);
	EXPECT_EQ(dup, nullptr);
	// Once the package is unloaded its name is free again and the load succeeds. From here on
	// first and the records that point into the package must not be used.
	EXPECT_EQ(uci_unload(ctx.get(), first), UCI_OK);
	EXPECT_EQ(uci_load(ctx.get(), "net", &dup), UCI_OK);
}

TEST(LibuciLookup, LoadNamesAndFiles)
{
	Workspace ws;
	ws.put("net", kNet);
	ws.put("bad name", kNet);
	// These two bytes are an accented letter in UTF-8. The file exists, so the refusal comes from
	// the name, which may not hold bytes outside ASCII.
	ws.put("caf\xc3\xa9", kNet);
	mkdir((ws.conf + "/adir").c_str(), 0755);
	struct Case {
		const char *name;
		int code;
	};
	// A directory counts as not found, not as a read error. So does ../conf/net, although it would
	// lead to an existing file: a name is not followed as a relative path.
	const Case cases[] = {
		{"net", UCI_OK},
		{"nosuch", UCI_ERR_NOTFOUND},
		{"adir", UCI_ERR_NOTFOUND},
		{"../conf/net", UCI_ERR_NOTFOUND},
		{"bad name", UCI_ERR_INVAL},
		{"caf\xc3\xa9", UCI_ERR_INVAL},
		/* A missing file is reported first, whatever the name. */
		{"no such", UCI_ERR_NOTFOUND},
		{"", UCI_ERR_NOTFOUND},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case gets a fresh context, so a package loaded by one cannot affect the next.
		Context ctx = ws.context();
		uci_package *p = nullptr;
		EXPECT_EQ(uci_load(ctx.get(), c.name, &p), c.code);
	}

	/* By path, the package is named after the file and keeps no save file. */
	Context ctx = ws.context();
	uci_package *p = nullptr;
	std::string path = ws.conf + "/net";
	ASSERT_EQ(uci_load(ctx.get(), path.c_str(), &p), UCI_OK);
	EXPECT_STREQ(p->e.name, "net");
	EXPECT_FALSE(p->has_history);
	EXPECT_EQ(uci_load(ctx.get(), nullptr, &p), UCI_ERR_INVAL);

	// Root can read a file whatever its mode, so the check makes sense for other users alone.
	if (geteuid() != 0) {
		ws.put("secret", "config t x\n");
		chmod((ws.conf + "/secret").c_str(), 0);
		EXPECT_EQ(uci_load(ctx.get(), "secret", &p), UCI_ERR_IO);
	}
}

TEST(LibuciLookup, DefaultDirectoriesAndTheEnvironment)
{
	const char *saved = getenv("UCI_CONFDIR");
	// The value is copied at once, because later setenv and unsetenv calls may invalidate the text
	// that getenv returned. The pointer itself serves below just to tell whether the variable was
	// set.
	std::string restore = saved ? saved : "";

	unsetenv("UCI_CONFDIR");
	{
		Context ctx(uci_alloc_context());
		EXPECT_STREQ(ctx->confdir, "/etc/config");
		EXPECT_STREQ(ctx->savedir, "/tmp/.uci");
		EXPECT_EQ(ctx->flags, UCI_FLAG_STRICT | UCI_FLAG_SAVED_HISTORY);
	}
	// An empty variable counts as unset, so the built-in directory is used.
	setenv("UCI_CONFDIR", "", 1);
	{
		Context ctx(uci_alloc_context());
		EXPECT_STREQ(ctx->confdir, "/etc/config");
	}
	Workspace ws;
	ws.put("net", kNet);
	setenv("UCI_CONFDIR", ws.conf.c_str(), 1);
	{
		// The variable is read when a context is allocated, hence a new context after each change
		// to it.
		Context ctx(uci_alloc_context());
		EXPECT_EQ(std::string(ctx->confdir), ws.conf);
		uci_package *p = nullptr;
		EXPECT_EQ(uci_load(ctx.get(), "net", &p), UCI_OK);
		// Setting the directory does not check that it exists.
		EXPECT_EQ(uci_set_confdir(ctx.get(), "/nonexistent"), UCI_OK);
		EXPECT_STREQ(ctx->confdir, "/nonexistent");
		EXPECT_EQ(uci_set_confdir(ctx.get(), nullptr), UCI_ERR_INVAL);
		EXPECT_EQ(uci_set_savedir(ctx.get(), nullptr), UCI_ERR_INVAL);
		EXPECT_EQ(uci_add_history_path(ctx.get(), nullptr), UCI_ERR_INVAL);
	}

	// The checks above use EXPECT, which carries on after a failure. An ASSERT would return early
	// and leave the changed variable to the tests that follow.
	if (saved)
		setenv("UCI_CONFDIR", restore.c_str(), 1);
	else
		unsetenv("UCI_CONFDIR");
}

TEST(LibuciLookup, ListConfigs)
{
	Workspace ws;
	Context ctx = ws.context();
	char **list = nullptr;
	EXPECT_EQ(uci_list_configs(ctx.get(), &list), UCI_ERR_NOTFOUND) << "empty directory";

	// Three of these names are listed, in sorted order: a, b and my-pkg, where the dash is
	// allowed. The hidden file, the name with a space and the directory are passed over.
	for (const char *name : {"b", "a", "my-pkg", ".hidden", "bad name"})
		ws.put(name, "");
	mkdir((ws.conf + "/adir").c_str(), 0755);
	ASSERT_EQ(uci_list_configs(ctx.get(), &list), UCI_OK);
	std::string names;
	// The array ends with a null pointer; no count is returned.
	for (char **n = list; *n; n++)
		names += std::string(*n) + " ";
	free(list); /* one block holds the array and the names */
	EXPECT_EQ(names, "a b my-pkg ");

	// A missing directory gives the same code as an empty one.
	uci_set_confdir(ctx.get(), (ws.dir / "missing").c_str());
	EXPECT_EQ(uci_list_configs(ctx.get(), &list), UCI_ERR_NOTFOUND);
}
