/* libuci_edit_test.cpp: the UCI library's edits and the changes they record */
#include "libuci_test_util.hpp"

#include <uci_ext.h>

#include <string>

using namespace libuci_test;

namespace {

// Each test loads this text as package net, runs edits through the library, then compares the tree
// in memory, the text that reached the save file and, in the table tests, the configuration file,
// which must stay as written here. It holds two named sections and one nameless route, so rows can
// address entries by name, by index or by a generated name. It also has both plain options and a
// list, because edits treat those differently.
const char kNet[] = "config interface lan\n"
		    "\toption proto static\n"
		    "\tlist dns 1.1.1.1\n"
		    "\toption mtu 1500\n"
		    "config interface wan\n"
		    "\toption proto dhcp\n"
		    "config route\n"
		    "\toption target 0.0.0.0\n";

// What dump() gives for kNet when nothing changed, which is also the expected tree for refused
// edits. List items stand in brackets, and ~ marks a section whose name was generated: renaming
// the route to default_route makes the mark go away.
const char kNetTree[] = "interface lan\n"
			"  proto=static\n"
			"  dns=[1.1.1.1]\n"
			"  mtu=1500\n"
			"interface wan\n"
			"  proto=dhcp\n"
			"route ~cfg047905\n"
			"  target=0.0.0.0\n";

/* A package loaded by name, so that edits are recorded; changes() saves
   them and returns what reached the save file. */
struct Loaded {
	// Declared before ctx, so it is destroyed after it: the context goes first and the directories
	// it was pointed at go last.
	Workspace ws;
	Context ctx;
	// Belongs to the context and is valid only as long as ctx lives, so nothing here frees it.
	uci_package *p = nullptr;
	// The text has to be on disk before the load. EXPECT is used because the ASSERT macros return
	// from the function and cannot stand in a constructor, so a failed load is reported but the
	// test body still runs.
	explicit Loaded(const char *text = kNet)
	{
		ws.put("net", text);
		ctx = ws.context();
		EXPECT_EQ(uci_load(ctx.get(), "net", &p), UCI_OK);
	}
	// Call this after the edits under test, since the save is what writes them out. The result is
	// the exact text, one change per line in the order the edits were made, and empty when nothing
	// was recorded.
	std::string changes()
	{
		EXPECT_EQ(uci_save(ctx.get(), p), UCI_OK);
		return ws.changes("net");
	}
	// The operation is a parameter, so one table can mix uci_set, uci_delete, uci_add_list and
	// uci_rename.
	int run(int (*op)(uci_context *, uci_ptr *), const char *path)
	{
		return edit_path(ctx.get(), op, path);
	}
};

// One row: an edit given as text, the code it returns and both of its effects, in memory and in
// the save file.
struct EditCase {
	const char *name;
	int (*op)(uci_context *, uci_ptr *);
	const char *path;
	int code;
	const char *tree;     /* null: unchanged */
	// The exact save file text. A plain line sets, - deletes, | appends to a list and @ renames;
	// an empty string means nothing was recorded, which also holds for some edits that succeed.
	const char *changes;
};

// Gives each row its own workspace, context and freshly loaded package, so a row never sees the
// edits of the one before it and rows can be added in any order.
void run_cases(const EditCase *cases, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		const EditCase &c = cases[i];
		SCOPED_TRACE(c.name);
		Loaded l;
		EXPECT_EQ(l.run(c.op, c.path), c.code);
		// A null tree stands for kNetTree, so rows for refused or ineffective edits need not
		// repeat it.
		EXPECT_EQ(dump(l.p), c.tree ? c.tree : kNetTree);
		EXPECT_EQ(l.changes(), c.changes);
		// Saving writes to the save directory only. The configuration file would change at a
		// commit, and none is made here.
		EXPECT_EQ(l.ws.config("net"), kNet) << "an edit touched the file";
	}
}

} /* namespace */

// Setting an existing option drops the old entry and appends the new one: proto, dns, mtu becomes
// dns, mtu, proto after net.lan.proto=dhcp. A section keeps its place and its options when only
// its type changes.
TEST(LibuciEdit, Set)
{
	// The @route[-1] row counts from the end and finds the last route, yet the change is recorded
	// under the generated name cfg047905, not under the index that was asked for.
	const EditCase cases[] = {
		{"new option", uci_set, "net.wan.mtu=1400", UCI_OK,
		 "interface lan\n  proto=static\n  dns=[1.1.1.1]\n  mtu=1500\ninterface wan\n  proto=dhcp\n  mtu=1400\nroute ~cfg047905\n  target=0.0.0.0\n",
		 "net.wan.mtu=1400\n"},
		{"changed option moves to the end", uci_set, "net.lan.proto=dhcp", UCI_OK,
		 "interface lan\n  dns=[1.1.1.1]\n  mtu=1500\n  proto=dhcp\ninterface wan\n  proto=dhcp\nroute ~cfg047905\n  target=0.0.0.0\n",
		 "net.lan.proto=dhcp\n"},
		{"same value records nothing", uci_set, "net.lan.proto=static", UCI_OK, nullptr, ""},
		{"string replaces a list", uci_set, "net.lan.dns=9.9.9.9", UCI_OK,
		 "interface lan\n  proto=static\n  mtu=1500\n  dns=9.9.9.9\ninterface wan\n  proto=dhcp\nroute ~cfg047905\n  target=0.0.0.0\n",
		 "net.lan.dns=9.9.9.9\n"},
		{"empty value sets the empty text", uci_set, "net.wan.proto=", UCI_OK,
		 "interface lan\n  proto=static\n  dns=[1.1.1.1]\n  mtu=1500\ninterface wan\n  proto=\nroute ~cfg047905\n  target=0.0.0.0\n",
		 "net.wan.proto=\n"},
		{"value kept raw", uci_set, "net.wan.note=it's a = b # c ", UCI_OK,
		 "interface lan\n  proto=static\n  dns=[1.1.1.1]\n  mtu=1500\ninterface wan\n  proto=dhcp\n  note=it's a = b # c \nroute ~cfg047905\n  target=0.0.0.0\n",
		 "net.wan.note=it's a = b # c \n"},
		{"tab allowed", uci_set, "net.wan.note=a\tb", UCI_OK,
		 "interface lan\n  proto=static\n  dns=[1.1.1.1]\n  mtu=1500\ninterface wan\n  proto=dhcp\n  note=a\tb\nroute ~cfg047905\n  target=0.0.0.0\n",
		 "net.wan.note=a\tb\n"},
		{"new named section", uci_set, "net.guest=interface", UCI_OK,
		 "interface lan\n  proto=static\n  dns=[1.1.1.1]\n  mtu=1500\ninterface wan\n  proto=dhcp\nroute ~cfg047905\n  target=0.0.0.0\ninterface guest\n",
		 "net.guest=interface\n"},
		{"section type changed in place", uci_set, "net.lan=bridge", UCI_OK,
		 "bridge lan\n  proto=static\n  dns=[1.1.1.1]\n  mtu=1500\ninterface wan\n  proto=dhcp\nroute ~cfg047905\n  target=0.0.0.0\n",
		 "net.lan=bridge\n"},
		{"same section type still recorded", uci_set, "net.lan=interface", UCI_OK, nullptr, "net.lan=interface\n"},
		{"through the extended form", uci_set, "net.@route[-1].metric=5", UCI_OK,
		 "interface lan\n  proto=static\n  dns=[1.1.1.1]\n  mtu=1500\ninterface wan\n  proto=dhcp\nroute ~cfg047905\n  target=0.0.0.0\n  metric=5\n",
		 "net.cfg047905.metric=5\n"},
		{"section with empty value", uci_set, "net.lan=", UCI_ERR_INVAL, nullptr, ""},
		{"section with a bad type", uci_set, "net.lan=a b", UCI_ERR_INVAL, nullptr, ""},
		{"option in a missing section", uci_set, "net.nosuch.x=1", UCI_ERR_INVAL, nullptr, ""},
		{"section out of range", uci_set, "net.@route[3]=route", UCI_ERR_INVAL, nullptr, ""},
		{"no value", uci_set, "net.lan.proto", UCI_ERR_INVAL, nullptr, ""},
		{"package only", uci_set, "net=x", UCI_ERR_INVAL, nullptr, ""},
		{"missing package", uci_set, "nosuch.a.b=c", UCI_ERR_NOTFOUND, nullptr, ""},
	};
	// The count comes from the array itself, so a new row needs no other change.
	run_cases(cases, sizeof cases / sizeof cases[0]);
}

/* The command and the Lua module set through uci_ext_set, where an empty
   value deletes; uci_set keeps the empty text (above). */
TEST(LibuciEdit, ExtSetEmptyValueDeletes)
{
	// Deleting what is not there succeeds and records nothing, unlike uci_delete, which returns
	// UCI_ERR_NOTFOUND. The exception is an option whose section is missing: that stays
	// UCI_ERR_INVAL. A real deletion is saved with the - prefix, not as an empty value.
	const EditCase cases[] = {
		{"option", uci_ext_set, "net.wan.proto=", UCI_OK,
		 "interface lan\n  proto=static\n  dns=[1.1.1.1]\n  mtu=1500\ninterface wan\nroute ~cfg047905\n  target=0.0.0.0\n",
		 "-net.wan.proto\n"},
		{"list", uci_ext_set, "net.lan.dns=", UCI_OK,
		 "interface lan\n  proto=static\n  mtu=1500\ninterface wan\n  proto=dhcp\nroute ~cfg047905\n  target=0.0.0.0\n",
		 "-net.lan.dns\n"},
		{"section", uci_ext_set, "net.@route[0]=", UCI_OK,
		 "interface lan\n  proto=static\n  dns=[1.1.1.1]\n  mtu=1500\ninterface wan\n  proto=dhcp\n",
		 "-net.cfg047905\n"},
		{"absent option", uci_ext_set, "net.wan.nosuch=", UCI_OK, nullptr, ""},
		{"absent section", uci_ext_set, "net.nosuch=", UCI_OK, nullptr, ""},
		{"out of range", uci_ext_set, "net.@route[5]=", UCI_OK, nullptr, ""},
		{"option in a missing section", uci_ext_set, "net.nosuch.x=", UCI_ERR_INVAL, nullptr, ""},
		{"package only", uci_ext_set, "net=", UCI_ERR_INVAL, nullptr, ""},
		{"no value", uci_ext_set, "net.lan.proto", UCI_ERR_INVAL, nullptr, ""},
		{"a value sets as uci_set does", uci_ext_set, "net.wan.mtu=1400", UCI_OK,
		 "interface lan\n  proto=static\n  dns=[1.1.1.1]\n  mtu=1500\ninterface wan\n  proto=dhcp\n  mtu=1400\nroute ~cfg047905\n  target=0.0.0.0\n",
		 "net.wan.mtu=1400\n"},
	};
	run_cases(cases, sizeof cases / sizeof cases[0]);
}

// These edits differ in what happens to the position of an entry: appending to a list and renaming
// keep it, while turning a string into a list moves the option to the end.
TEST(LibuciEdit, DeleteAddListRename)
{
	// For net.lan.proto=dhcp through uci_add_list, the old string becomes the first item, giving
	// [static|dhcp], but only the added item is recorded. Renaming a section to its own name is no
	// duplicate: it succeeds, leaves the tree alone and is still recorded.
	const EditCase cases[] = {
		{"delete an option", uci_delete, "net.lan.mtu", UCI_OK,
		 "interface lan\n  proto=static\n  dns=[1.1.1.1]\ninterface wan\n  proto=dhcp\nroute ~cfg047905\n  target=0.0.0.0\n",
		 "-net.lan.mtu\n"},
		{"delete a whole list", uci_delete, "net.lan.dns", UCI_OK,
		 "interface lan\n  proto=static\n  mtu=1500\ninterface wan\n  proto=dhcp\nroute ~cfg047905\n  target=0.0.0.0\n",
		 "-net.lan.dns\n"},
		{"delete a section, value ignored", uci_delete, "net.@route[0]=x", UCI_OK,
		 "interface lan\n  proto=static\n  dns=[1.1.1.1]\n  mtu=1500\ninterface wan\n  proto=dhcp\n",
		 "-net.cfg047905\n"},
		{"delete a missing option", uci_delete, "net.lan.nosuch", UCI_ERR_NOTFOUND, nullptr, ""},
		{"delete a missing section", uci_delete, "net.nosuch", UCI_ERR_NOTFOUND, nullptr, ""},
		{"delete a package", uci_delete, "net", UCI_ERR_INVAL, nullptr, ""},
		{"append to a list", uci_add_list, "net.lan.dns=2.2.2.2", UCI_OK,
		 "interface lan\n  proto=static\n  dns=[1.1.1.1|2.2.2.2]\n  mtu=1500\ninterface wan\n  proto=dhcp\nroute ~cfg047905\n  target=0.0.0.0\n",
		 "|net.lan.dns=2.2.2.2\n"},
		{"new list at the end", uci_add_list, "net.wan.dns=3.3.3.3", UCI_OK,
		 "interface lan\n  proto=static\n  dns=[1.1.1.1]\n  mtu=1500\ninterface wan\n  proto=dhcp\n  dns=[3.3.3.3]\nroute ~cfg047905\n  target=0.0.0.0\n",
		 "|net.wan.dns=3.3.3.3\n"},
		{"string becomes a list at the end", uci_add_list, "net.lan.proto=dhcp", UCI_OK,
		 "interface lan\n  dns=[1.1.1.1]\n  mtu=1500\n  proto=[static|dhcp]\ninterface wan\n  proto=dhcp\nroute ~cfg047905\n  target=0.0.0.0\n",
		 "|net.lan.proto=dhcp\n"},
		{"empty list item", uci_add_list, "net.lan.dns=", UCI_OK,
		 "interface lan\n  proto=static\n  dns=[1.1.1.1|]\n  mtu=1500\ninterface wan\n  proto=dhcp\nroute ~cfg047905\n  target=0.0.0.0\n",
		 "|net.lan.dns=\n"},
		{"list in a missing section", uci_add_list, "net.nosuch.dns=1", UCI_ERR_INVAL, nullptr, ""},
		{"list without a value", uci_add_list, "net.lan.dns", UCI_ERR_INVAL, nullptr, ""},
		{"list on a section", uci_add_list, "net.lan=x", UCI_ERR_INVAL, nullptr, ""},
		{"rename an option", uci_rename, "net.lan.mtu=size", UCI_OK,
		 "interface lan\n  proto=static\n  dns=[1.1.1.1]\n  size=1500\ninterface wan\n  proto=dhcp\nroute ~cfg047905\n  target=0.0.0.0\n",
		 "@net.lan.mtu=size\n"},
		{"rename an anonymous section", uci_rename, "net.@route[0]=default_route", UCI_OK,
		 "interface lan\n  proto=static\n  dns=[1.1.1.1]\n  mtu=1500\ninterface wan\n  proto=dhcp\nroute default_route\n  target=0.0.0.0\n",
		 "@net.cfg047905=default_route\n"},
		{"rename to a bad name", uci_rename, "net.lan=new-name", UCI_ERR_INVAL, nullptr, ""},
		{"rename without a name", uci_rename, "net.lan", UCI_ERR_INVAL, nullptr, ""},
		{"rename a missing option", uci_rename, "net.lan.nosuch=x", UCI_ERR_NOTFOUND, nullptr, ""},
		/* Two entries of one name could not be told apart. */
		{"rename onto another section", uci_rename, "net.lan=wan", UCI_ERR_DUPLICATE, nullptr, ""},
		{"rename onto another option", uci_rename, "net.lan.mtu=proto", UCI_ERR_DUPLICATE, nullptr, ""},
		{"rename to its own name", uci_rename, "net.lan=lan", UCI_OK,
		 "interface lan\n  proto=static\n  dns=[1.1.1.1]\n  mtu=1500\ninterface wan\n  proto=dhcp\nroute ~cfg047905\n  target=0.0.0.0\n",
		 "@net.lan=lan\n"},
	};
	run_cases(cases, sizeof cases / sizeof cases[0]);
}

// Callers may go on using a record after the edit, so its pointers have to follow the tree: to the
// new option after a set, and away from an entry that was deleted.
TEST(LibuciEdit, RecordsAreUsableAfterEdits)
{
	Loaded l;
	uci_ptr ptr = record("net", "lan", "proto", "dhcp");
	ASSERT_EQ(uci_set(l.ctx.get(), &ptr), UCI_OK) << "a filled record is looked up by the edit";
	ASSERT_NE(ptr.o, nullptr);
	// last names the deepest entry the record reaches, here the element embedded in the option.
	EXPECT_EQ(ptr.last, &ptr.o->e);
	EXPECT_STREQ(ptr.o->v.string, "dhcp");
	EXPECT_TRUE(complete(ptr));

	ptr = record("net", "lan", "mtu");
	ASSERT_EQ(uci_delete(l.ctx.get(), &ptr), UCI_OK);
	// The option is gone, so the pointer to it is cleared and last steps back to the section that
	// held it.
	EXPECT_EQ(ptr.o, nullptr);
	EXPECT_EQ(ptr.last, &ptr.s->e);

	ptr = record("net", "wan");
	ASSERT_EQ(uci_delete(l.ctx.get(), &ptr), UCI_OK);
	EXPECT_EQ(ptr.s, nullptr);
	// With the section deleted as well, the package is the deepest entry left.
	EXPECT_EQ(ptr.last, &l.p->e);
	EXPECT_EQ(l.changes(), "net.lan.proto=dhcp\n-net.lan.mtu\n-net.wan\n");
}

// The save file holds one change per line, so a value such as a, line feed, b would be read back
// as two lines. Such text and bad names are turned down before anything in the tree or the record
// of changes is touched.
TEST(LibuciEdit, UnstorableTextAndNamesAreRefused)
{
	struct Case {
		const char *name;
		int (*op)(uci_context *, uci_ptr *);
		const char *section;
		// Null makes the row address the section itself, so value is then a type or, for
		// uci_rename, a new name.
		const char *option;
		const char *value;
	};
	const Case cases[] = {
		{"line feed in a value", uci_set, "lan", "proto", "a\nb"},
		{"carriage return in a value", uci_set, "lan", "proto", "a\r"},
		{"escape character in a value", uci_set, "lan", "proto", "\x1b[0m"},
		{"line feed in a list item", uci_add_list, "lan", "dns", "1\n2"},
		{"line feed in a section type", uci_set, "lan", nullptr, "a\nb"},
		{"bad name for a new section", uci_set, "new-section", nullptr, "interface"},
		{"line feed in a new section name", uci_set, "a\nb", nullptr, "interface"},
		{"bad name for a new option", uci_set, "lan", "new.option", "1"},
		{"bad name for a new list", uci_add_list, "lan", "my list", "1"},
		{"line feed in a new name", uci_rename, "lan", nullptr, "x\ny"},
		{"null value", uci_set, "lan", "proto", nullptr},
	};
	// One package serves all rows, since none may alter it; the comparisons at the end would show
	// a change made by any of them.
	Loaded l;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		uci_ptr ptr = record("net", c.section, c.option, c.value);
		EXPECT_EQ(c.op(l.ctx.get(), &ptr), UCI_ERR_INVAL);
		// The code is left in the context too, where uci_perror finds it.
		EXPECT_EQ(l.ctx->err, UCI_ERR_INVAL);
	}
	/* A lookup string carrying such a value is refused at the lookup, and
	   the cleared record is refused by the edit. */
	std::string path = "net.lan.proto=a\nb";
	// Filled by the lookup, which takes writable text; that is why path is a std::string and not a
	// literal.
	uci_ptr ptr;
	EXPECT_EQ(uci_lookup_ptr(l.ctx.get(), &ptr, path.data(), true), UCI_ERR_PARSE);
	EXPECT_EQ(uci_set(l.ctx.get(), &ptr), UCI_ERR_INVAL);

	EXPECT_EQ(dump(l.p), kNetTree);
	// Nothing was recorded either, so refused edits leave no trace for a later save.
	EXPECT_EQ(l.changes(), "");
	EXPECT_TRUE(uci_validate_text("a\tb"));
	EXPECT_FALSE(uci_validate_text("a\nb"));
}

// Position counts among the other sections once the moved one is taken out: moving a to 2 leaves b
// c d and puts it after c, giving b c a d.
TEST(LibuciEdit, ReorderSection)
{
	struct Case {
		int pos;
		const char *order;
	};
	// With three other sections, 3 is already the last place; 4 and 10 are past the end and give
	// the same order.
	const Case cases[] = {
		{0, "a b c d "}, {1, "b a c d "}, {2, "b c a d "}, {3, "b c d a "}, {4, "b c d a "}, {10, "b c d a "},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.pos);
		Loaded l("config t a\nconfig t b\nconfig t c\nconfig t d\n");
		uci_ptr ptr = record("net", "a");
		// Reordering takes a section pointer, not a name, so the record is resolved first; ptr.s
		// is set only after this.
		ASSERT_EQ(uci_lookup_ptr(l.ctx.get(), &ptr, nullptr, true), UCI_OK);
		ASSERT_EQ(uci_reorder_section(l.ctx.get(), ptr.s, c.pos), UCI_OK);
		std::string order;
		uci_element *e;
		uci_foreach_element(&l.p->sections, e)
			order += std::string(e->name) + " ";
		EXPECT_EQ(order, c.order);
		// The position is recorded as it was passed, so 10 is saved as 10 although the section
		// landed at 3, and 0 is saved although nothing moved.
		EXPECT_EQ(l.changes(), "^net.a=" + std::to_string(c.pos) + "\n");
	}
	Loaded l;
	EXPECT_EQ(uci_reorder_section(l.ctx.get(), nullptr, 0), UCI_ERR_INVAL);
	// The first section in the list, a valid one, so that the negative position alone causes the
	// refusal.
	uci_section *s = uci_to_section(list_to_element(l.p->sections.next));
	EXPECT_EQ(uci_reorder_section(l.ctx.get(), s, -1), UCI_ERR_INVAL);
}

// A nameless section gets its generated name at once, which lets later edits address it before
// anything is saved.
TEST(LibuciEdit, AddSection)
{
	Loaded l;
	uci_section *s = nullptr;
	ASSERT_EQ(uci_add_section(l.ctx.get(), l.p, "interface", &s), UCI_OK);
	EXPECT_STREQ(s->e.name, "cfg066d96");
	EXPECT_STREQ(s->type, "interface");
	EXPECT_EQ(s->package, l.p);
	EXPECT_EQ(uci_add_section(l.ctx.get(), l.p, "bad type", &s), UCI_ERR_INVAL);
	EXPECT_EQ(uci_add_section(l.ctx.get(), nullptr, "interface", &s), UCI_ERR_INVAL);
	// Uses the name in place of s, so the edit has to find the new section by lookup.
	uci_ptr ptr = record("net", "cfg066d96", "proto", "none");
	ASSERT_EQ(uci_set(l.ctx.get(), &ptr), UCI_OK);
	// The + line comes first because the option line after it refers to the section it creates.
	EXPECT_EQ(l.changes(), "+net.cfg066d96=interface\nnet.cfg066d96.proto=none\n");
}

TEST(LibuciEdit, ErrorTexts)
{
	struct Case {
		int code;
		const char *text;
	};
	// UCI_ERR_LAST and -1 lie just outside the known codes at either end and get the fallback
	// text.
	const Case cases[] = {
		{UCI_OK, "Success"},
		{UCI_ERR_MEM, "Out of memory"},
		{UCI_ERR_INVAL, "Invalid argument"},
		{UCI_ERR_NOTFOUND, "Entry not found"},
		{UCI_ERR_IO, "I/O error"},
		{UCI_ERR_PARSE, "Parse error"},
		{UCI_ERR_DUPLICATE, "Duplicate entry"},
		{UCI_ERR_UNKNOWN, "Unknown error"},
		{UCI_ERR_LAST, "Unknown error"},
		{-1, "Unknown error"},
	};
	Context ctx(uci_alloc_context());
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		// The text is made from the code stored in the context, so setting it by hand covers codes
		// no call here would produce.
		ctx->err = c.code;
		EXPECT_EQ(error_text(ctx.get()), c.text);
	}

	/* uci_perror writes the same text and a newline to standard error. */
	tsup::FdCapture err(2);
	ASSERT_TRUE(err.ok());
	ctx->err = UCI_ERR_NOTFOUND;
	uci_perror(ctx.get(), "tool");
	// Without a prefix the separating colon is left out too.
	uci_perror(ctx.get(), nullptr);
	EXPECT_EQ(err.text(), "tool: Entry not found\nEntry not found\n");
}
