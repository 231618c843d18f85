/* libuci_history_test.cpp: saved changes, revert and commit of the UCI library on real files */
#include "libuci_test_util.hpp"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

using namespace libuci_test;

namespace {

// The statements here are unquoted, while the library writes quoted ones such as config
// 'interface' 'lan'. A test that finds the file still equal to kNet therefore knows that no commit
// has rewritten it. Both sections are named, so change lines can address them as net.lan and
// net.wan.
const char kNet[] = "config interface lan\n"
		    "\toption proto static\n"
		    "\tlist dns 1.1.1.1\n"
		    "config interface wan\n"
		    "\toption proto dhcp\n";

// Sorting gives a fixed order, since readdir promises none. Names that start with a dot are kept,
// apart from . and .., so a leftover hidden temporary file would show up. A directory that cannot
// be opened gives an empty vector, just like an empty one.
std::vector<std::string> entries(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d)) {
			if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
				names.push_back(e->d_name);
		}
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}

// The path carries the target and the new value in one string, for example net.lan.proto=dhcp. The
// edit stays pending in the context until a save, commit or revert writes it out.
int set(uci_context *ctx, const char *path)
{
	return edit_path(ctx, uci_set, path);
}

int add_list(uci_context *ctx, const char *path)
{
	return edit_path(ctx, uci_add_list, path);
}

// Compares names one by one along the section's option list. The option returned still belongs to
// the section, so it must not be used once the package is unloaded or replaced.
uci_option *find_option_named(uci_section *s, const std::string &name)
{
	uci_element *e;
	uci_foreach_element(&s->options, e) {
		if (name == e->name)
			return uci_to_option(e);
	}
	return nullptr;
}

// Loads through a context of its own, so the result shows what is on disk now, with the
// workspace's saved changes applied, and not what the calling test holds in memory. A failed load
// comes back as text such as "error 5", which makes a comparison with an expected tree fail with
// the code visible.
std::string load_dump(const Workspace &ws, const char *name)
{
	Context ctx = ws.context();
	uci_package *p = nullptr;
	int r = uci_load(ctx.get(), name, &p);
	return r ? "error " + std::to_string(r) : dump(p);
}

} /* namespace */

TEST(LibuciHistory, SavedChangesApplyAtLoadAndFoldInAtCommit)
{
	Workspace ws;
	ws.put("net", kNet);
	{
		Context ctx = ws.context();
		uci_package *p = nullptr;
		ASSERT_EQ(uci_load(ctx.get(), "net", &p), UCI_OK);
		ASSERT_EQ(set(ctx.get(), "net.lan.proto=dhcp"), UCI_OK);
		ASSERT_EQ(add_list(ctx.get(), "net.lan.dns=2.2.2.2"), UCI_OK);
		// Deleting the section needs just its package and name in the record: no lookup was made
		// here before uci_delete.
		uci_ptr del = record("net", "wan");
		ASSERT_EQ(uci_delete(ctx.get(), &del), UCI_OK);
		uci_section *s = nullptr;
		ASSERT_EQ(uci_add_section(ctx.get(), p, "route", &s), UCI_OK);
		ASSERT_EQ(uci_save(ctx.get(), p), UCI_OK);
		ASSERT_EQ(uci_save(ctx.get(), p), UCI_OK) << "a second save adds nothing";
	}
	// There is one line for each edit, in the order they were made: no sign for a set, | for a
	// list item, - for a deletion and + for a new section. The new section needs its generated
	// name here so that later lines could refer to it. The counter behind that name goes up once
	// for each section and once more to name an anonymous one: lan 1, wan 2, route 3, then 4,
	// hence cfg04.
	EXPECT_EQ(ws.changes("net"), "net.lan.proto=dhcp\n|net.lan.dns=2.2.2.2\n-net.wan\n+net.cfg04c8b4=route\n");
	struct stat st;
	ASSERT_EQ(stat((ws.save + "/net").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u & ~static_cast<unsigned>(umask(umask(0))));
	// Saving touches the save file alone; the configuration file changes at commit.
	EXPECT_EQ(ws.config("net"), kNet);

	// Setting proto moved it behind dns, because a set option goes to the end of its section,
	// while adding a list item leaves the list where it was.
	const char expected[] = "interface lan\n  dns=[1.1.1.1|2.2.2.2]\n  proto=dhcp\nroute ~cfg04c8b4\n";
	EXPECT_EQ(load_dump(ws, "net"), expected);

	Context ctx = ws.context();
	uci_ptr ptr = record("net");
	ASSERT_EQ(uci_lookup_ptr(ctx.get(), &ptr, nullptr, true), UCI_OK);
	// Commit gets the address of the pointer because it may replace the package while re-reading
	// the file. Go on with ptr.p afterwards, not with a copy of the pointer taken before.
	ASSERT_EQ(uci_commit(ctx.get(), &ptr.p, false), UCI_OK);
	ASSERT_NE(ptr.p, nullptr);
	EXPECT_EQ(dump(ptr.p), expected);
	// A list is written as one line per item, and the added route without its generated name. That
	// is why the reload below counts afresh: lan 1, route 2, then 3, hence cfg03. The last four
	// digits stay c8b4, since the type and the empty content are the same.
	EXPECT_EQ(ws.config("net"), "\nconfig 'interface' 'lan'\n\tlist 'dns' '1.1.1.1'\n\tlist 'dns' '2.2.2.2'\n"
				    "\toption 'proto' 'dhcp'\n\nconfig 'route'\n\n");
	EXPECT_TRUE(exists(ws.save + "/net"));
	EXPECT_EQ(ws.changes("net"), "") << "the save file is emptied, not removed";
	EXPECT_EQ(entries(ws.conf), std::vector<std::string>{"net"}) << "temporary file left behind";

	/* The committed section is anonymous again and named from its content. */
	EXPECT_EQ(load_dump(ws, "net"), "interface lan\n  dns=[1.1.1.1|2.2.2.2]\n  proto=dhcp\nroute ~cfg03c8b4\n");
}

TEST(LibuciHistory, ChangeFileInTheRawFormatOfDevices)
{
	// The first load runs before the change file exists and fixes the starting tree, so the second
	// tree can be read as the effect of the changes alone.
	Workspace ws;
	ws.put("network", read_file(data_path("raw07/network")));
	EXPECT_EQ(load_dump(ws, "network"), "route ~cfg02dc37\n  target=0.0.0.0\n  gateway=10.0.57.153\n"
					    "interface lan\n  proto=static\n  dns=[10.0.0.1]\n"
					    "interface loopback\n  proto=static\n"
					    "globals globals\n  ula_prefix=fd00::/48\n"
					    "interface ~cfg0720d1\n  ifname=eth11.127\n");
	write_file(ws.save + "/network", read_file(data_path("raw07/network.changes")));

	// This differs from the first tree in seven places: gateway is gone, lan has a second dns
	// item, an ipaddr and a name, the section listed as cfg0720d1 is now wan, and a route and
	// newsec have been added. The count of saved_history further down is the same seven.
	const char applied[] = "route ~cfg02dc37\n  target=0.0.0.0\n"
			       "interface lan\n  proto=static\n  dns=[10.0.0.1|10.0.0.2]\n  ipaddr=10.0.0.1\n  name=it's a = b\n"
			       "interface loopback\n  proto=static\n"
			       "globals globals\n  ula_prefix=fd00::/48\n"
			       "interface wan\n  ifname=eth11.127\n"
			       "route ~cfg0a22f1\n"
			       "interface newsec\n";
	Context ctx = ws.context();
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx.get(), "network", &p), UCI_OK);
	EXPECT_EQ(dump(p), applied);

	int saved = 0;
	uci_element *e;
	uci_foreach_element(&p->saved_history, e)
		saved++;
	EXPECT_EQ(saved, 7) << "each line read is kept in saved_history";

	ASSERT_EQ(uci_commit(ctx.get(), &p, false), UCI_OK);
	// An apostrophe cannot stand inside single quotes, so the writer closes the quotes, adds an
	// escaped apostrophe and opens them again: it's becomes 'it'\''s'. The new route loses its
	// generated name on the way to the file, while wan and newsec keep their real ones.
	EXPECT_EQ(ws.config("network"), "\n"
					"config 'route'\n\toption 'target' '0.0.0.0'\n\n"
					"config 'interface' 'lan'\n\toption 'proto' 'static'\n\tlist 'dns' '10.0.0.1'\n"
					"\tlist 'dns' '10.0.0.2'\n\toption 'ipaddr' '10.0.0.1'\n\toption 'name' 'it'\\''s a = b'\n\n"
					"config 'interface' 'loopback'\n\toption 'proto' 'static'\n\n"
					"config 'globals' 'globals'\n\toption 'ula_prefix' 'fd00::/48'\n\n"
					"config 'interface' 'wan'\n\toption 'ifname' 'eth11.127'\n\n"
					"config 'route'\n\n"
					"config 'interface' 'newsec'\n\n");
	EXPECT_EQ(ws.changes("network"), "");
}

TEST(LibuciHistory, LinesThatCannotApplyAreSkipped)
{
	Workspace ws;
	ws.put("net", kNet);
	// Just a, f and g take effect, which shows that a CR LF line end and a missing last newline
	// are both accepted. The others fail for reasons of their own, among them a foreign package,
	// an @interface[0] address, a dash in a name, an unknown section or option, a list item
	// without an option, and a set without a value. A bad line does not stop the lines after it.
	write_file(ws.save + "/net", "net.lan.a=1\n"
				     "\n"
				     "other.lan.b=2\n"
				     "net.@interface[0].c=3\n"
				     "net.lan.bad-name=4\n"
				     "net.nosuch.d=5\n"
				     "-net.lan.nosuch\n"
				     "@net.lan=bad-name\n"
				     "^net.lan\n"
				     "|net.lan=6\n"
				     "net.lan.e\n"
				     "net.lan.f=7\r\n"
				     "net.lan.g=8");
	EXPECT_EQ(load_dump(ws, "net"), "interface lan\n  proto=static\n  dns=[1.1.1.1]\n  a=1\n  f=7\n  g=8\n"
					"interface wan\n  proto=dhcp\n");

	/* When none of the lines applies, a commit leaves both files alone. */
	write_file(ws.save + "/net", "net.nosuch.d=5\n");
	Context ctx = ws.context();
	uci_package *p = nullptr;
	// A change line that cannot apply does not make the load fail; the package simply comes out as
	// the configuration file has it.
	ASSERT_EQ(uci_load(ctx.get(), "net", &p), UCI_OK);
	ASSERT_EQ(uci_commit(ctx.get(), &p, false), UCI_OK);
	EXPECT_EQ(ws.config("net"), kNet);
	EXPECT_EQ(ws.changes("net"), "net.nosuch.d=5\n");
}

TEST(LibuciHistory, RevertDropsTheChangesOfTheNamedEntry)
{
	// The fifth line changes the type of lan, and the last one can never apply because of the dash
	// in its name. That last line survives each revert below a package-wide one, since it matches
	// no section or option that could be named.
	const std::string lines = "net.lan.proto=dhcp\n"
				  "|net.lan.dns=2.2.2.2\n"
				  "net.lan.mtu=1400\n"
				  "net.wan.proto=static\n"
				  "net.lan=bridge\n"
				  "net.lan.bad-name=1\n";
	struct Case {
		const char *path;
		const char *remaining;
	};
	// Reverting an option drops the lines for that option alone. Reverting net.lan drops its
	// options and its type change too, but not the line for wan. Reverting net empties the file,
	// including the line that could not apply.
	const Case cases[] = {
		{"net.lan.proto", "|net.lan.dns=2.2.2.2\nnet.lan.mtu=1400\nnet.wan.proto=static\nnet.lan=bridge\nnet.lan.bad-name=1\n"},
		{"net.lan.dns", "net.lan.proto=dhcp\nnet.lan.mtu=1400\nnet.wan.proto=static\nnet.lan=bridge\nnet.lan.bad-name=1\n"},
		{"net.lan", "net.wan.proto=static\nnet.lan.bad-name=1\n"},
		/* lan has become a bridge through the saved changes: wan is the first interface. */
		{"net.@interface[0]", "net.lan.proto=dhcp\n|net.lan.dns=2.2.2.2\nnet.lan.mtu=1400\nnet.lan=bridge\nnet.lan.bad-name=1\n"},
		{"net", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		Workspace ws;
		ws.put("net", kNet);
		write_file(ws.save + "/net", lines);
		Context ctx = ws.context();
		// uci_lookup_ptr takes a writable char pointer, so the path is copied from the constant
		// table. The copy is declared before the record and lives as long as it does.
		std::string text = c.path;
		uci_ptr ptr;
		ASSERT_EQ(uci_lookup_ptr(ctx.get(), &ptr, text.data(), true), UCI_OK);
		ASSERT_EQ(uci_revert(ctx.get(), &ptr), UCI_OK);
		EXPECT_EQ(ws.changes("net"), c.remaining);
		ASSERT_NE(ptr.p, nullptr);
		// Revert has to reload the package, because the dropped changes were already merged into
		// the tree in memory. The comparison with a fresh load shows that ptr.p points to the new
		// tree.
		EXPECT_EQ(dump(ptr.p), load_dump(ws, "net")) << "the record holds the package as reloaded";
		EXPECT_EQ(ws.config("net"), kNet);
	}
}

TEST(LibuciHistory, RevertSavesPendingChangesFirst)
{
	Workspace ws;
	ws.put("net", kNet);
	Context ctx = ws.context();
	ASSERT_EQ(set(ctx.get(), "net.lan.proto=dhcp"), UCI_OK);
	ASSERT_EQ(set(ctx.get(), "net.wan.mtu=1400"), UCI_OK);
	// Neither edit has been saved at this point. Revert first writes both to the save file and
	// then removes the line for proto, so the change to wan remains there and proto returns to its
	// value from the configuration file.
	uci_ptr ptr = record("net", "lan", "proto");
	ASSERT_EQ(uci_revert(ctx.get(), &ptr), UCI_OK);
	EXPECT_EQ(ws.changes("net"), "net.wan.mtu=1400\n");
	ASSERT_NE(ptr.p, nullptr);
	EXPECT_EQ(dump(ptr.p), "interface lan\n  proto=static\n  dns=[1.1.1.1]\ninterface wan\n  proto=dhcp\n  mtu=1400\n");
	EXPECT_TRUE(complete(ptr));
	// The option pointer was filled in again after the reload, so it refers to the new tree and
	// reads static, not dhcp.
	EXPECT_STREQ(ptr.o->v.string, "static");

	/* A package without a save file cannot be reverted. */
	std::string path = ws.conf + "/net";
	// Loading by path gives a package called net that keeps no save file. The lookup by name finds
	// that package in the same context and does not load it a second time, so the revert meets a
	// package without history.
	Context other = ws.context();
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(other.get(), path.c_str(), &p), UCI_OK);
	uci_ptr byname = record("net");
	ASSERT_EQ(uci_lookup_ptr(other.get(), &byname, nullptr, true), UCI_OK);
	EXPECT_EQ(uci_revert(other.get(), &byname), UCI_ERR_INVAL);
}

TEST(LibuciHistory, FailedReReadLeavesNoDanglingPackage)
{
	for (bool commit : {true, false}) {
		SCOPED_TRACE(commit ? "commit" : "revert");
		Workspace ws;
		ws.put("net", kNet);
		Context ctx = ws.context();
		uci_ptr ptr = record("net", "lan", "proto", "dhcp");
		ASSERT_EQ(uci_set(ctx.get(), &ptr), UCI_OK);
		// The file is broken after the edit was made on a good copy, so the error appears when
		// commit or revert reads it again.
		ws.put("net", "config broken 'x\n");
		int r = commit ? uci_commit(ctx.get(), &ptr.p, false) : uci_revert(ctx.get(), &ptr);
		EXPECT_EQ(r, UCI_ERR_PARSE);
		// The old package is already gone when the re-read fails, so the caller's pointer must be
		// cleared and the package must be off the context's list.
		EXPECT_EQ(ptr.p, nullptr);
		EXPECT_TRUE(uci_list_empty(&ctx->root));
		// Both calls save the pending edit before they re-read. Commit fails before it can empty
		// the save file, so the line stays; revert has by then removed that very line, which was
		// the one it was asked to drop.
		EXPECT_EQ(ws.changes("net"), commit ? "net.lan.proto=dhcp\n" : "") << "pending changes are saved, not lost";
	}
}

TEST(LibuciHistory, CommitKeepsTheOldFileWhenTheNewOneCannotBeWritten)
{
	/* A name so long that the temporary file beside it cannot exist. */
	const std::string name(250, 'n');
	Workspace ws;
	// On common Linux file systems a name may have 255 bytes. With 250, the configuration file and
	// the save file of the same name fit, but a temporary name with more than five extra
	// characters does not.
	ws.put(name, kNet);
	Context ctx = ws.context();
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx.get(), name.c_str(), &p), UCI_OK);
	std::string path = name + ".lan.proto=dhcp";
	uci_ptr ptr;
	ASSERT_EQ(uci_lookup_ptr(ctx.get(), &ptr, path.data(), true), UCI_OK);
	ASSERT_EQ(uci_set(ctx.get(), &ptr), UCI_OK);
	EXPECT_EQ(uci_commit(ctx.get(), &p, false), UCI_ERR_IO);
	EXPECT_EQ(ws.config(name), kNet);
	EXPECT_EQ(ws.changes(name), name + ".lan.proto=dhcp\n") << "the save file is emptied only after the rename";
	EXPECT_EQ(entries(ws.conf), std::vector<std::string>{name});
	ASSERT_NE(p, nullptr);
	// The package in memory stays usable after the failed write and still holds the change: proto
	// has moved behind dns and reads dhcp.
	EXPECT_EQ(dump(p), "interface lan\n  dns=[1.1.1.1]\n  proto=dhcp\ninterface wan\n  proto=dhcp\n");
}

TEST(LibuciHistory, CommitIntoAnUnwritableDirectoryFails)
{
	if (geteuid() == 0)
		GTEST_SKIP() << "root writes into any directory";
	Workspace ws;
	ws.put("net", kNet);
	Context ctx = ws.context();
	ASSERT_EQ(set(ctx.get(), "net.lan.proto=dhcp"), UCI_OK);
	// The mode is changed after the edit, and 0555 still allows reading. The re-read inside commit
	// therefore works, and what fails is creating a new file beside the old one.
	chmod(ws.conf.c_str(), 0555);
	uci_ptr ptr = record("net");
	ASSERT_EQ(uci_lookup_ptr(ctx.get(), &ptr, nullptr, true), UCI_OK);
	EXPECT_EQ(uci_commit(ctx.get(), &ptr.p, false), UCI_ERR_IO);
	// Write permission is given back before the checks, as the files in this directory could not
	// be deleted without it.
	chmod(ws.conf.c_str(), 0755);
	EXPECT_EQ(ws.config("net"), kNet);
	EXPECT_EQ(ws.changes("net"), "net.lan.proto=dhcp\n");
}

TEST(LibuciHistory, CommitKeepsModeAndFollowsSymlinks)
{
	Workspace ws;
	std::string real_dir = ws.dir / "real";
	mkdir(real_dir.c_str(), 0755);
	write_file(real_dir + "/net", kNet);
	// The mode is set by a separate call because the mode of a newly created file depends on the
	// umask.
	chmod((real_dir + "/net").c_str(), 0640);
	// A relative link target is resolved from the directory that holds the link, so ../real/net
	// starts from the configuration directory and not from the working directory.
	ASSERT_EQ(symlink("../real/net", (ws.conf + "/net").c_str()), 0);

	Context ctx = ws.context();
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx.get(), "net", &p), UCI_OK);
	ASSERT_EQ(set(ctx.get(), "net.wan.proto=static"), UCI_OK);
	ASSERT_EQ(uci_commit(ctx.get(), &p, false), UCI_OK);

	struct stat st;
	ASSERT_EQ(lstat((ws.conf + "/net").c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
	// The new content must have gone to the file behind the link, with its 0640 mode carried over.
	// Neither directory may hold a leftover temporary file.
	ASSERT_EQ(stat((real_dir + "/net").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_NE(read_file(real_dir + "/net").find("option 'proto' 'static'"), std::string::npos);
	EXPECT_EQ(entries(real_dir), std::vector<std::string>{"net"});
	EXPECT_EQ(entries(ws.conf), std::vector<std::string>{"net"});
}

TEST(LibuciHistory, TwoContextsCommittingOneAfterTheOtherBothLand)
{
	Workspace ws;
	ws.put("net", kNet);
	std::string save_b = ws.dir / "save-b";
	Context a = ws.context();
	// The second context has a save directory of its own, so neither context can learn of the
	// other's change through a shared save file.
	Context b = make_context(ws.conf, save_b);
	uci_package *pa = nullptr, *pb = nullptr;
	ASSERT_EQ(uci_load(a.get(), "net", &pa), UCI_OK);
	ASSERT_EQ(uci_load(b.get(), "net", &pb), UCI_OK);
	ASSERT_EQ(set(a.get(), "net.lan.mtu=1400"), UCI_OK);
	ASSERT_EQ(set(b.get(), "net.wan.mtu=1500"), UCI_OK);
	ASSERT_EQ(uci_commit(a.get(), &pa, false), UCI_OK);
	// Context b loaded the file before a committed, so its tree lacks the mtu of lan. The commit
	// has to read the file again and apply b's own change on top; writing b's old tree would undo
	// what a had just committed.
	ASSERT_EQ(uci_commit(b.get(), &pb, false), UCI_OK);
	EXPECT_EQ(dump(pb), "interface lan\n  proto=static\n  dns=[1.1.1.1]\n  mtu=1400\ninterface wan\n  proto=dhcp\n  mtu=1500\n");
	EXPECT_EQ(load_dump(ws, "net"), dump(pb));
}

TEST(LibuciHistory, OverlaysApplyBeforeTheSaveFileAndOnlyOnce)
{
	Workspace ws;
	ws.put("net", kNet);
	std::string state = ws.dir / "state";
	mkdir(state.c_str(), 0755);
	write_file(state + "/net", "net.lan.mtu=1400\n|net.lan.dns=9.9.9.9\nnet.wan.up=1\n");
	write_file(ws.save + "/net", "net.lan.mtu=1500\n");

	Context ctx = ws.context();
	ASSERT_EQ(uci_add_history_path(ctx.get(), state.c_str()), UCI_OK);
	ASSERT_EQ(uci_add_history_path(ctx.get(), state.c_str()), UCI_OK);
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx.get(), "net", &p), UCI_OK);
	// Both files set the mtu of lan, the overlay to 1400 and the save file to 1500. The later one
	// wins, so 1500 shows that the save file is applied last.
	EXPECT_EQ(dump(p), "interface lan\n  proto=static\n  dns=[1.1.1.1|9.9.9.9]\n  mtu=1500\ninterface wan\n  proto=dhcp\n  up=1\n");
	ASSERT_EQ(uci_commit(ctx.get(), &p, false), UCI_OK);
	EXPECT_EQ(read_file(state + "/net"), "net.lan.mtu=1400\n|net.lan.dns=9.9.9.9\nnet.wan.up=1\n") << "overlays are never written";
	EXPECT_EQ(ws.changes("net"), "");
}

TEST(LibuciHistory, SaveDirectoryAlsoListedAsOverlayAppliesOnce)
{
	/* The daemon reads saved changes from a directory that is also its save
	   directory, once spelled with a trailing slash. */
	Workspace ws;
	ws.put("net", kNet);
	std::string state = ws.dir / "state";
	// The two spellings differ by the trailing slash, so comparing the strings as given would take
	// them for two directories. On the first call the directory does not exist yet; uci_save
	// creates it.
	auto open = [&] {
		Context ctx = ws.context();
		uci_add_history_path(ctx.get(), state.c_str());
		uci_set_savedir(ctx.get(), (state + "/").c_str());
		return ctx;
	};
	{
		Context ctx = open();
		uci_package *p = nullptr;
		ASSERT_EQ(uci_load(ctx.get(), "net", &p), UCI_OK);
		// A list item is used because applying it twice would give a tree that differs from
		// applying it once.
		ASSERT_EQ(add_list(ctx.get(), "net.lan.dns=2.2.2.2"), UCI_OK);
		ASSERT_EQ(uci_save(ctx.get(), p), UCI_OK);
		struct stat st;
		ASSERT_EQ(stat(state.c_str(), &st), 0) << "the save directory is made on demand";
		EXPECT_EQ(st.st_mode & 0777, 0700u & ~static_cast<unsigned>(umask(umask(0))));
	}
	const char tree[] = "interface lan\n  proto=static\n  dns=[1.1.1.1|2.2.2.2]\ninterface wan\n  proto=dhcp\n";
	Context ctx = open();
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx.get(), "net", &p), UCI_OK);
	EXPECT_EQ(dump(p), tree);
	ASSERT_EQ(uci_commit(ctx.get(), &p, false), UCI_OK);
	EXPECT_EQ(read_file(state + "/net"), "");
	// load_dump uses the workspace's own save directory and no overlay, so the new dns item can
	// come from nowhere but the committed configuration file.
	EXPECT_EQ(load_dump(ws, "net"), tree);
}

TEST(LibuciHistory, CommitWithoutSaveFileOrWithOverwrite)
{
	Workspace ws;
	ws.put("net", kNet);

	/* Loaded by path: uci_save writes the file itself, the pointer stays. */
	std::string path = ws.conf + "/net";
	{
		Context ctx = ws.context();
		uci_package *p = nullptr;
		ASSERT_EQ(uci_load(ctx.get(), path.c_str(), &p), UCI_OK);
		uci_ptr ptr = record("net", "wan", "proto", "none");
		ASSERT_EQ(uci_lookup_ptr(ctx.get(), &ptr, nullptr, true), UCI_OK);
		ASSERT_EQ(uci_set(ctx.get(), &ptr), UCI_OK);
		uci_package *same = p;
		ASSERT_EQ(uci_save(ctx.get(), p), UCI_OK);
		EXPECT_EQ(p, same);
		EXPECT_FALSE(exists(ws.save + "/net"));
	}
	EXPECT_EQ(load_dump(ws, "net"), "interface lan\n  proto=static\n  dns=[1.1.1.1]\ninterface wan\n  proto=none\n");

	/* An imported package has no path: it needs overwrite, then goes to
	   the configuration directory. */
	{
		Context ctx = ws.context();
		uci_package *p = nullptr;
		ASSERT_EQ(import_text(ctx.get(), "config t x\n", &p, "fresh"), UCI_OK);
		// Without a path there is no file to read again, so a plain commit is refused. With
		// overwrite, the file name comes from the package name given at import, here fresh.
		EXPECT_EQ(uci_commit(ctx.get(), &p, false), UCI_ERR_INVAL);
		EXPECT_EQ(uci_commit(ctx.get(), &p, true), UCI_OK);
		EXPECT_EQ(ws.config("fresh"), "\nconfig 't' 'x'\n\n");
		EXPECT_EQ(uci_commit(ctx.get(), nullptr, false), UCI_ERR_INVAL);
		uci_package *none = nullptr;
		EXPECT_EQ(uci_commit(ctx.get(), &none, false), UCI_ERR_INVAL);
	}

	/* With overwrite on a package that keeps a save file: saved changes are
	   applied on top of the package as it is, and the save file emptied. */
	{
		Context ctx = ws.context();
		uci_package *p = nullptr;
		ASSERT_EQ(uci_load(ctx.get(), "net", &p), UCI_OK);
		uci_package *before = p;
		ASSERT_EQ(uci_commit(ctx.get(), &p, true), UCI_OK);
		// With overwrite the file is not read into a new package, so the pointer stays valid.
		EXPECT_EQ(p, before);
		// The line is written after the load, so the package in memory does not know the mtu yet.
		// Commit must read the save file itself, or emptying it would lose the change.
		write_file(ws.save + "/net", "net.lan.mtu=9000\n");
		ASSERT_EQ(uci_commit(ctx.get(), &p, true), UCI_OK);
		EXPECT_EQ(ws.changes("net"), "");
	}
	EXPECT_EQ(load_dump(ws, "net"), "interface lan\n  proto=static\n  dns=[1.1.1.1]\n  mtu=9000\ninterface wan\n  proto=none\n");
}

TEST(LibuciHistory, SaveIntoSomethingThatIsNoDirectory)
{
	Workspace ws;
	ws.put("net", kNet);
	std::string file = ws.dir / "plainfile";
	write_file(file, "");
	// A plain file stands where the save directory should be, so no save file can be made beneath
	// it.
	Context ctx = make_context(ws.conf, file);
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx.get(), "net", &p), UCI_OK);
	ASSERT_EQ(set(ctx.get(), "net.lan.proto=dhcp"), UCI_OK);
	EXPECT_EQ(uci_save(ctx.get(), p), UCI_ERR_IO);
	EXPECT_EQ(uci_save(ctx.get(), nullptr), UCI_ERR_INVAL);
	// Just the last directory of the path is made on demand. Here its parent is missing as well,
	// so the save fails.
	uci_set_savedir(ctx.get(), (ws.dir / "missing/deeper").c_str());
	EXPECT_EQ(uci_save(ctx.get(), p), UCI_ERR_IO);
	uci_set_savedir(ctx.get(), ws.save.c_str());
	EXPECT_EQ(uci_save(ctx.get(), p), UCI_OK) << "pending changes survive a failed save";
	EXPECT_EQ(ws.changes("net"), "net.lan.proto=dhcp\n");
}

TEST(LibuciHistory, ConcurrentCommitsFromTwoProcessesAllLand)
{
	/* Each commit re-reads the file under its lock; a lock taken on a file
	   that another commit has just replaced must not count. */
	Workspace ws;
	ws.put("net", kNet);
	const int rounds = 25;
	// Each round starts with a new context, so it loads, edits and commits from scratch. Each
	// process has its own save directory and the option names differ (a0 to a24, b0 to b24), which
	// leaves the configuration file as the one thing they compete for.
	auto work = [&](const char *who) {
		int failures = 0;
		std::string save = ws.dir / (std::string("save-") + who);
		for (int i = 0; i < rounds; i++) {
			Context ctx = make_context(ws.conf, save);
			std::string path = "net.lan." + std::string(who) + std::to_string(i) + "=1";
			uci_ptr ptr;
			if (uci_lookup_ptr(ctx.get(), &ptr, path.data(), true) != UCI_OK || uci_set(ctx.get(), &ptr) != UCI_OK ||
			    uci_commit(ctx.get(), &ptr.p, false) != UCI_OK)
				failures++;
		}
		return failures;
	};
	pid_t child = fork();
	ASSERT_GE(child, 0);
	// _exit ends the child without running destructors or exit handlers, so it cannot clean up the
	// workspace the parent still uses. At most 25 failures are counted, which fits into the eight
	// bits of an exit status.
	if (child == 0)
		_exit(work("b"));
	EXPECT_EQ(work("a"), 0);
	int status = 0;
	// The check of the parent's own work does not end the test, so the child is waited for even if
	// that work failed. The final load must come after this wait, or the child's last commits
	// could be missing.
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);

	Context ctx = ws.context();
	uci_ptr ptr = record("net", "lan");
	ASSERT_EQ(uci_lookup_ptr(ctx.get(), &ptr, nullptr, true), UCI_OK);
	ASSERT_TRUE(complete(ptr));
	for (const char *who : {"a", "b"}) {
		for (int i = 0; i < rounds; i++) {
			std::string name = who + std::to_string(i);
			EXPECT_NE(find_option_named(ptr.s, name), nullptr) << name << " was lost";
		}
	}
}
