/* libuci_ext_test.cpp: the additions of uci_ext.h (override directory, lookup through it, commit without overlays) on real files */
#include "libuci_test_util.hpp"

#include <uci_ext.h>

#include <string>

using namespace libuci_test;

namespace {

// The tests keep different copies of net in several directories and tell from the values which one
// was read or written. Here lan has proto static, while the override's copy says override and has
// no wan section at all, so a lookup of wan also shows that the two files are not merged.
const char kNet[] = "config interface lan\n"
		    "\toption proto static\n"
		    "config interface wan\n"
		    "\toption proto dhcp\n";

/* A workspace with an override directory run/ beside conf/ and save/. */
struct Override : Workspace {
	// Built from dir, which the base class has already set up by the time this member is
	// initialised.
	std::string run = dir / "run";
	Override()
	{
		mkdir(run.c_str(), 0755);
		put("net", kNet);
		write_file(run + "/net", "config interface lan\n\toption proto override\n");
	}
};

// Looks up one path and returns the option's string. An empty result can mean a failed lookup or a
// missing option, so callers check *code as well. It suits string options only, as v.string is
// read without a look at the option's type.
std::string lookup_value(uci_context *ctx, const char *override_dir, const char *path, int *code)
{
	// The lookup takes writable text, so it works on a copy of the literal.
	std::string text = path;
	uci_ptr ptr;
	*code = uci_ext_lookup_ptr(ctx, override_dir, &ptr, text.data());
	return *code == UCI_OK && ptr.o ? ptr.o->v.string : "";
}

/* What a fresh load of net with the overlay directory gives. */
std::string load_dump_with(const Workspace &ws, const std::string &overlay)
{
	// A new context holds no package yet, so the load really reads the files. The overlay
	// directory is added first because its changes are applied while loading.
	Context ctx = ws.context();
	uci_package *p = nullptr;
	if (uci_add_history_path(ctx.get(), overlay.c_str()) != UCI_OK || uci_load(ctx.get(), "net", &p) != UCI_OK)
		return "load failed";
	return dump(p);
}

} /* namespace */

TEST(LibuciExt, PackageDirectory)
{
	Override ws;
	// The name sub is a directory under run/ but a file under conf/, so only a check for a regular
	// file picks the right one.
	mkdir((ws.run + "/sub").c_str(), 0755);
	write_file(ws.conf + "/sub", kNet);
	Context ctx = ws.context();
	const std::string path = ws.conf + "/net";
	struct Case {
		const char *name;
		const char *override_dir;
		const char *package;
		// True when the answer must be the override directory; otherwise it is the configuration
		// directory, even for other, which this test creates in neither.
		bool overridden;
	} cases[] = {
		{"held by the override directory", ws.run.c_str(), "net", true},
		{"override off (empty)", "", "net", false},
		{"override off (null)", nullptr, "net", false},
		{"not held", ws.run.c_str(), "other", false},
		{"a directory is no package", ws.run.c_str(), "sub", false},
		{"a path", ws.run.c_str(), path.c_str(), false},
		{"a relative name", ws.run.c_str(), "./net", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_STREQ(uci_ext_package_dir(ctx.get(), c.override_dir, c.package),
			     c.overridden ? ws.run.c_str() : ws.conf.c_str());
	}
}

// The package remembers the file it came from, so a commit goes back to run/ without being told
// the directory again.
TEST(LibuciExt, LoadFromOverrideAndCommitBackThere)
{
	Override ws;
	Context ctx = ws.context();
	uci_package *p = nullptr;
	ASSERT_EQ(uci_ext_load(ctx.get(), ws.run.c_str(), "net", &p), UCI_OK);
	EXPECT_EQ(std::string(p->path), ws.run + "/net");
	EXPECT_EQ(dump(p), "interface lan\n  proto=override\n");
	uci_package *again = nullptr;
	ASSERT_EQ(uci_ext_load(ctx.get(), ws.run.c_str(), "net", &again), UCI_OK);
	EXPECT_EQ(again, p) << "a loaded package is used as it is";
	EXPECT_EQ(uci_ext_loaded_package(ctx.get(), "net"), p);
	EXPECT_EQ(uci_ext_loaded_package(ctx.get(), "nosuch"), nullptr);
	EXPECT_EQ(uci_ext_load(ctx.get(), ws.run.c_str(), "nosuch", &p), UCI_ERR_NOTFOUND);

	int code;
	// The value after = does not alter anything at lookup: the stored text is still returned.
	EXPECT_EQ(lookup_value(ctx.get(), ws.run.c_str(), "net.lan.proto=changed", &code), "override");
	// Kept in a variable of its own because the record goes on referring to this text until the
	// set.
	std::string text = "net.lan.proto=changed";
	uci_ptr ptr;
	ASSERT_EQ(uci_ext_lookup_ptr(ctx.get(), ws.run.c_str(), &ptr, text.data()), UCI_OK);
	ASSERT_EQ(uci_ext_set(ctx.get(), &ptr), UCI_OK);
	ASSERT_EQ(uci_ext_commit(ctx.get(), &ptr.p), UCI_OK);
	// The commit writes the whole package anew, with quotes and blank lines the original text did
	// not have.
	EXPECT_EQ(read_file(ws.run + "/net"), "\nconfig 'interface' 'lan'\n\toption 'proto' 'changed'\n\n");
	EXPECT_EQ(ws.config("net"), kNet);
	EXPECT_EQ(ws.changes("net"), "");
}

// Once the override directory holds a package, its file alone counts: net.wan.proto succeeds with
// no option found, though conf/ has one.
TEST(LibuciExt, LookupThroughTheOverride)
{
	Override ws;
	// Broken here and valid in conf/, so falling back would show up as UCI_OK with the value 1.
	write_file(ws.run + "/bad", "config t s\n\tbogus\n");
	ws.put("bad", "config t s\n\toption o 1\n");
	struct Case {
		const char *name;
		const char *override_dir;
		const char *path;
		int code;
		const char *value;
	} cases[] = {
		{"from the override", ws.run.c_str(), "net.lan.proto", UCI_OK, "override"},
		{"override off", "", "net.lan.proto", UCI_OK, "static"},
		{"not overridden", ws.run.c_str(), "net.wan.proto", UCI_OK, ""},
		/* The override's own error, not the configuration directory's copy. */
		{"a bad override", ws.run.c_str(), "bad.s.o", UCI_ERR_PARSE, ""},
		{"a bad tuple loads nothing", ws.run.c_str(), "bad pkg.s", UCI_ERR_PARSE, ""},
		{"a missing package", ws.run.c_str(), "nosuch.s", UCI_ERR_NOTFOUND, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A package already loaded is reused whatever directory is asked for, so each row needs
		// its own context.
		Context ctx = ws.context();
		int code;
		EXPECT_EQ(lookup_value(ctx.get(), c.override_dir, c.path, &code), c.value);
		EXPECT_EQ(code, c.code);
	}
	/* The 0.7 lookup knows no override directory. */
	Context ctx = ws.context();
	std::string text = "net.lan.proto";
	uci_ptr ptr;
	ASSERT_EQ(uci_lookup_ptr(ctx.get(), &ptr, text.data(), true), UCI_OK);
	EXPECT_STREQ(ptr.o->v.string, "static");
}

// Three sources meet in one package: a saved change (up), a pending one (note) and an overlay (mtu
// and wan's proto). Only the first two belong in the committed file.
TEST(LibuciExt, CommitLeavesOverlaysOut)
{
	Workspace ws;
	ws.put("net", kNet);
	std::string state = ws.dir / "state";
	mkdir(state.c_str(), 0755);
	const char overlay[] = "net.lan.mtu=1400\nnet.wan.proto=pppoe\n";
	write_file(state + "/net", overlay);
	write_file(ws.save + "/net", "net.wan.up=1\n");

	Context ctx = ws.context();
	// Has to come before the load, or the overlay would not be part of the package.
	ASSERT_EQ(uci_add_history_path(ctx.get(), state.c_str()), UCI_OK);
	uci_package *p = nullptr;
	ASSERT_EQ(uci_ext_load(ctx.get(), nullptr, "net", &p), UCI_OK);
	uci_ptr ptr = record("net", "lan", "note", "pending");
	ASSERT_EQ(uci_ext_set(ctx.get(), &ptr), UCI_OK);
	ASSERT_EQ(uci_ext_commit(ctx.get(), &p), UCI_OK);
	/* Saved and pending changes went in, the overlay's did not ... */
	EXPECT_EQ(ws.config("net"), "\nconfig 'interface' 'lan'\n\toption 'proto' 'static'\n\toption 'note' 'pending'\n\n"
				    "config 'interface' 'wan'\n\toption 'proto' 'dhcp'\n\toption 'up' '1'\n\n");
	EXPECT_EQ(ws.changes("net"), "");
	// The commit uses up the saved changes but leaves the overlay file as it was.
	EXPECT_EQ(read_file(state + "/net"), overlay);
	/* ... and the package in memory is what a load gives now. */
	EXPECT_EQ(dump(p), load_dump_with(ws, state));
	// Overlay changes are applied last, so mtu follows note, and wan's proto, set again to pppoe,
	// moves behind up.
	EXPECT_EQ(dump(p), "interface lan\n  proto=static\n  note=pending\n  mtu=1400\ninterface wan\n  up=1\n  proto=pppoe\n");
}
