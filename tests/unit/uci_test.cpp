/* uci_test.cpp: the ucix_ configuration layer on real packages in temporary directories */
#include "uci.hpp"
#include "test_files.hpp"

#include <uci.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/* The test links with --wrap=malloc and --wrap=calloc, so those calls from
   the layer and the library pass through here. Setting fail_alloc_at to n
   makes the n-th call from then on fail, once. */
static int fail_alloc_at;

// Counts down one step per wrapped call while the counter is positive and reports true on the step
// that reaches 0. With fail_alloc_at = 3 the calls leave 2, 1 and 0, and just the third fails. The
// first half of the && keeps a spent or unset counter at 0, so a test can read 0 afterwards as
// proof that the failure took place.
static bool alloc_fails()
{
	return fail_alloc_at > 0 && --fail_alloc_at == 0;
}

// The linker's --wrap option sends references to malloc to __wrap_malloc and resolves
// __real_malloc to the allocator itself. The names are matched as plain symbols, so these
// declarations and the two wrappers need C linkage.
extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_calloc(size_t n, size_t size);
extern "C" void *__wrap_malloc(size_t size)
{
	return alloc_fails() ? nullptr : __real_malloc(size);
}
extern "C" void *__wrap_calloc(size_t n, size_t size)
{
	return alloc_fails() ? nullptr : __real_calloc(n, size);
}

namespace {

using tsup::exists;
using tsup::read_file;

/* Runs fn with file descriptor 1 sent to a temporary file and returns what
   was written there; log_printf writes to standard output until log_start(1). */
std::string capture_stdout(const std::function<void()> &fn)
{
	tsup::FdCapture out(STDOUT_FILENO);
	// Without a capture fn is not run, so variables it would have set keep the values the caller
	// gave them. The added failure still marks the test as failed.
	if (!out.ok()) {
		ADD_FAILURE() << "tmpfile: " << strerror(errno);
		return {};
	}
	fn();
	return out.text();
}

// unique_ptr calls its deleter for non-null pointers only, so a failed opening held in a Ctx does
// not reach ucix_cleanup.
struct CtxCloser {
	void operator()(uci_context *ctx) const { ucix_cleanup(ctx); }
};
using Ctx = std::unique_ptr<uci_context, CtxCloser>;

/* A caller-owned list as the layer expects it: the head starts linked to
   itself, and every node and value is freed here. */
struct StringList {
	// Both links hold the address of this very head, which is what an empty circular list looks
	// like: a walk from head.next stops at once.
	ucix_list_link head{&head, &head};

	StringList() = default;
	// A copied head would still point at the nodes of the first list, whose ends link back to the
	// first head, and both destructors would free the same nodes.
	StringList(const StringList &) = delete;
	StringList &operator=(const StringList &) = delete;
	~StringList()
	{
		ucix_list_link *l = head.next;
		while (l != &head) {
			// The link is read before the node is freed; reading it afterwards would touch
			// released memory.
			ucix_list_link *next = l->next;
			// The downcast holds for nodes only. The head is a bare link without a value, so the
			// loop condition must rule it out before the cast.
			auto *node = static_cast<ucix_list_node *>(l);
			free(node->value);
			free(node);
			l = next;
		}
	}

	/* A node the caller already had, at the back. */
	void push_back(const char *value)
	{
		// Nodes come from malloc and strdup because the destructor releases them with free, the
		// same way as the nodes the layer adds. This malloc also passes through the wrapper, so a
		// list has to be filled before fail_alloc_at is set.
		auto *node = static_cast<ucix_list_node *>(malloc(sizeof(ucix_list_node)));
		node->value = strdup(value);
		node->next = &head;
		node->prev = head.prev;
		// The old last element is linked to the new node before head.prev moves on. In an empty
		// list head.prev is the head itself, so this same line sets head.next and no special case
		// is needed.
		head.prev->next = node;
		head.prev = node;
	}

	/* The values read forwards; checks that every back link matches. */
	std::vector<std::string> values() const
	{
		std::vector<std::string> out;
		// The first node must point back at the head, so the head counts as the predecessor at the
		// start.
		const ucix_list_link *prev = &head;
		for (const ucix_list_link *l = head.next; l != &head; l = l->next) {
			EXPECT_EQ(l->prev, prev) << "broken back link after " << out.size() << " nodes";
			const char *v = static_cast<const ucix_list_node *>(l)->value;
			EXPECT_NE(v, nullptr);
			// EXPECT_NE does not stop the function, and building a std::string from a null pointer
			// is undefined, so a null value is shown as a marker text instead.
			out.push_back(v ? v : "(null)");
			prev = l;
			// A damaged list may run in a circle that misses the head; the bound turns an endless
			// loop into a failure.
			if (out.size() > 1000) {
				ADD_FAILURE() << "list does not come back to its head";
				break;
			}
		}
		// Closes the ring check: the head must point back at the last node seen, or at itself when
		// the list is empty.
		EXPECT_EQ(head.prev, prev);
		return out;
	}
};

using Names = std::vector<std::string>;

// The tests rely on these names, values and their order. The dns list has three items so that a
// reversed order shows, section b1 of type B stands between the two sections of type A so that a
// walk has something to skip, and the numbers section has one option for each parsing case.
const char layer_package[] = R"(config settings main
	option name 'value'
	option other 'second'
	option empty ''
	list dns 'one'
	list dns 'two'
	list dns 'three'
	list single 'only'
	list blank ''

config numbers num
	option plain '42'
	option spaced '  42'
	option plus '+42'
	option minus '-5'
	option trailing '12abc'
	option octal '010'
	option hex '0x10'
	option letters 'abc'
	option empty ''
	option huge '99999999999'
	option tiny '-99999999999'
	list listed '7'

config A a1
	option val 'first'

config B b1
	option val 'second'

config A a2
	option val 'third'
)";

// Has one option to leave alone, one to delete and one to change, plus a whole section to delete,
// so one load can show each kind of edit next to something that must stay as it was.
const char edit_package[] = R"(config settings main
	option keep 'kept'
	option drop 'gone'
	option change 'old'

config extra extra
	option x '1'
)";

/* Each test gets a fresh directory with a configuration directory (also the
   library's default through UCI_CONFDIR) and a save directory of its own. */
class UciLayer : public testing::Test {
protected:
	tsup::TempDir dir;
	std::string root, confdir, savedir;

	void SetUp() override
	{
		// A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with
		// half-made directories; TearDown still runs.
		ASSERT_FALSE(dir.path().empty());
		root = dir.path();
		confdir = root + "/config";
		savedir = root + "/save";
		ASSERT_EQ(mkdir(confdir.c_str(), 0700), 0);
		ASSERT_EQ(mkdir(savedir.c_str(), 0700), 0);
		ASSERT_EQ(setenv("UCI_CONFDIR", confdir.c_str(), 1), 0);
		write_package("layer", layer_package);
	}

	void TearDown() override
	{
		// The variable belongs to the process and not to the fixture, so it would otherwise carry
		// this test's path into whatever runs next.
		unsetenv("UCI_CONFDIR");
	}

	void write_package(const std::string &name, const std::string &text)
	{
		// ASSERT_TRUE returns from this helper alone. The calling test goes on, marked as failed,
		// and usually stops at its own check of the context.
		ASSERT_TRUE(tsup::write_file(confdir + "/" + name, text)) << name;
	}

	/* Package names that reach shared directories (/var/state for reading,
	   /tmp/.uci for ucix_save) carry the process id, so parallel runs never
	   meet. */
	static std::string private_name(const char *what)
	{
		// In process 1234, private_name("commit") gives "tessaryd-test-1234-commit".
		return "tessaryd-test-" + std::to_string(getpid()) + "-" + what;
	}

	// The result is empty when the package cannot be opened, so callers assert it before using
	// get().
	Ctx open_layer() { return Ctx(ucix_init_path(confdir.c_str(), "layer")); }

	/* A ucix_init context whose saves go to this test's directory instead of
	   /var/state/. */
	Ctx init_private(const std::string &name)
	{
		Ctx ctx(ucix_init(name.c_str()));
		if (ctx) {
			// EXPECT is needed here because the ASSERT macros return without a value and so do not
			// compile in a function that returns a Ctx.
			EXPECT_EQ(uci_set_savedir(ctx.get(), savedir.c_str()), UCI_OK);
		}
		return ctx;
	}
};

TEST_F(UciLayer, GetOptionReadsStringsAndSectionTypes)
{
	// A null want means the layer must return null, while "" means it must return an existing but
	// empty text; the two outcomes are checked apart below.
	struct Case {
		const char *name, *package, *section, *option, *want;
	} cases[] = {
		{"option holding a string", "layer", "main", "name", "value"},
		{"option holding the empty text", "layer", "main", "empty", ""},
		{"null option gives the section type", "layer", "main", nullptr, "settings"},
		{"null section gives null", "layer", nullptr, nullptr, nullptr},
		{"null section with an option gives null", "layer", nullptr, "name", nullptr},
		{"list option gives null", "layer", "main", "dns", nullptr},
		{"missing option", "layer", "main", "nope", nullptr},
		{"missing section", "layer", "nope", "name", nullptr},
		{"missing package", "nopackage", "main", "name", nullptr},
	};
	Ctx ctx = open_layer();
	ASSERT_TRUE(ctx);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const char *got = ucix_get_option(ctx.get(), c.package, c.section, c.option);
		if (c.want) {
			EXPECT_STREQ(got, c.want);
		} else {
			// The streamed operand is evaluated only when the check fails, and then got is not
			// null, so printing it is valid.
			EXPECT_EQ(got, nullptr) << got;
		}
	}
}

TEST_F(UciLayer, GetOptionIntReadsBaseTenWithStrtolRules)
{
	// Parsing stops at the first character that is no decimal digit: "12abc" gives 12, and "0x10"
	// gives 0 because the x ends the number after its first digit. The value 99999999999 fits a
	// 64-bit long but not an int, so expecting INT_MAX demands a clamp and not a cut-off of the
	// upper bits.
	struct Case {
		const char *name, *section, *option;
		int want;
	} cases[] = {
		{"plain number", "num", "plain", 42},
		{"leading white space", "num", "spaced", 42},
		{"plus sign", "num", "plus", 42},
		{"minus sign", "num", "minus", -5},
		{"digits then letters", "num", "trailing", 12},
		{"a leading zero is no octal", "num", "octal", 10},
		{"0x is no hexadecimal", "num", "hex", 0},
		{"letters only give 0", "num", "letters", 0},
		{"empty text gives 0", "num", "empty", 0},
		{"above int range", "num", "huge", INT_MAX},
		{"below int range", "num", "tiny", INT_MIN},
		{"list option gives the default", "num", "listed", 77},
		{"missing option gives the default", "num", "nope", 77},
		{"missing section gives the default", "nope", "plain", 77},
	};
	Ctx ctx = open_layer();
	ASSERT_TRUE(ctx);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The default 77 differs from every parsed value in the table, so a 0 from unreadable text
		// cannot be confused with a fallback to the default.
		EXPECT_EQ(ucix_get_option_int(ctx.get(), "layer", c.section, c.option, 77), c.want);
	}
}

TEST_F(UciLayer, TextOfOneReadSurvivesTheNextRead)
{
	Ctx ctx = open_layer();
	ASSERT_TRUE(ctx);
	// Both pointers are kept across later lookups, the last of which finds nothing. If the layer
	// returned one shared buffer, first would read "second" by the time it is compared.
	const char *first = ucix_get_option(ctx.get(), "layer", "main", "name");
	const char *second = ucix_get_option(ctx.get(), "layer", "main", "other");
	EXPECT_EQ(ucix_get_option(ctx.get(), "layer", "nope", nullptr), nullptr);
	EXPECT_STREQ(first, "value");
	EXPECT_STREQ(second, "second");
}

TEST_F(UciLayer, PackageThatCannotBeLoadedIsLoggedAndGivesNull)
{
	const std::string missing = private_name("missing");
	const std::string corrupt = private_name("corrupt");
	// A hyphen is not valid in an option name, so the parser rejects the file although it exists
	// and can be read.
	write_package(corrupt, "config settings main\n\toption bad-name 'x'\n");
	// This directory exists but holds no package, while "layer" does exist in the default one. The
	// opening must therefore fail, which shows that a given directory is not silently replaced by
	// the default.
	const std::string other = root + "/elsewhere";
	ASSERT_EQ(mkdir(other.c_str(), 0700), 0);

	struct Case {
		const char *name;
		std::function<uci_context *()> open;
		std::string log;
	} cases[] = {
		{"ucix_init without a file", [&] { return ucix_init(missing.c_str()); },
		 confdir + "/" + missing + " is missing or corrupt\n"},
		{"ucix_init with a parse error", [&] { return ucix_init(corrupt.c_str()); },
		 confdir + "/" + corrupt + " is missing or corrupt\n"},
		{"ucix_init_path in a given directory",
		 [&] { return ucix_init_path(other.c_str(), "layer"); },
		 other + "/layer is missing or corrupt\n"},
		{"ucix_init_path in the default directory",
		 [&] { return ucix_init_path(nullptr, missing.c_str()); },
		 confdir + "/" + missing + " is missing or corrupt\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		uci_context *ctx = nullptr;
		std::string out = capture_stdout([&] { ctx = c.open(); });
		EXPECT_EQ(ctx, nullptr);
		// The pointer is null when the check above holds, so this also requires ucix_cleanup to
		// accept null.
		ucix_cleanup(ctx);
		// Comparing the whole output demands exactly one log line, with the directory that was
		// really searched.
		EXPECT_EQ(out, c.log);
	}
}

TEST_F(UciLayer, OpeningSurvivesEveryFailingAllocation)
{
	/* Fail each allocation of an opening in turn until one goes through. A
	   context that cannot be allocated gives null with nothing logged; a
	   load that fails for want of memory is logged as any failed load; a
	   context that comes back holds the whole package. */
	const std::string name = private_name("oom");
	write_package(name, layer_package);
	struct Case {
		const char *name;
		std::function<uci_context *()> open;
	} cases[] = {
		{"ucix_init", [&] { return ucix_init(name.c_str()); }},
		{"ucix_init_path", [&] { return ucix_init_path(confdir.c_str(), name.c_str()); }},
	};
	const std::string logged = confdir + "/" + name + " is missing or corrupt\n";
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		bool no_context_seen = false;
		// n has no upper end of its own: the loop leaves only after a run that returned a context
		// without any refused allocation. The bound of 1000 below catches an opening that never
		// gets there.
		for (int n = 1;; n++) {
			SCOPED_TRACE("failing allocation " + std::to_string(n));
			ASSERT_LT(n, 1000) << "opening never succeeds";
			uci_context *raw = nullptr;
			std::string out = capture_stdout([&] {
				fail_alloc_at = n;
				raw = c.open();
			});
			// Zero means the chosen allocation was reached and refused; a positive rest means the
			// countdown had not run out. It has to be read before the reset on the next line,
			// which also keeps the checks that follow from being hit by the failure.
			bool failed = fail_alloc_at == 0;
			fail_alloc_at = 0;
			Ctx ctx(raw);
			if (ctx) {
				// A context may come back even though an allocation was refused along the way.
				// Such a run must pass the same checks for a complete package, but the search then
				// continues with the next n.
				EXPECT_EQ(out, "");
				EXPECT_STREQ(ucix_get_option(ctx.get(), name.c_str(), "main", "name"), "value");
				EXPECT_EQ(ucix_get_option_int(ctx.get(), name.c_str(), "num", "plain", 0), 42);
				StringList dns;
				EXPECT_EQ(ucix_get_option_list(ctx.get(), name.c_str(), "main", "dns", &dns.head), 0);
				// The extra parentheses keep the preprocessor from splitting the braced list into
				// several macro arguments at its commas.
				EXPECT_EQ(dns.values(), (Names{"three", "two", "one"}));
				if (!failed)
					break;
			} else if (out.empty()) {
				no_context_seen = true;
			} else {
				EXPECT_EQ(out, logged);
			}
		}
		// Without this, an opening that never reported a failed context allocation silently would
		// pass unnoticed, since both null outcomes are accepted inside the loop.
		EXPECT_TRUE(no_context_seen);
	}
}

TEST_F(UciLayer, InitPathWithNullDirectoryReadsDefaultAndLeavesSavedPackage)
{
	const std::string saved = private_name("saved");
	write_package(saved, edit_package);
	Ctx init = init_private(saved);
	ASSERT_TRUE(init);

	// Opened while the first context is still alive, because the point is whether a second opening
	// disturbs what the saves refer to.
	Ctx other(ucix_init_path(nullptr, "layer"));
	ASSERT_TRUE(other);
	EXPECT_STREQ(ucix_get_option(other.get(), "layer", "main", "name"), "value");

	/* The saves still write the package of ucix_init, not "layer". */
	ASSERT_EQ(ucix_add_option(init.get(), saved.c_str(), "main", "change", "new"), 0);
	ASSERT_EQ(ucix_save_state(init.get()), 0);
	// A save file holds one line per change in the form package.section.option=value, so the
	// package name at its start tells which package was written.
	EXPECT_EQ(read_file(savedir + "/" + saved), saved + ".main.change=new\n");
}

TEST_F(UciLayer, GetOptionListPutsValuesInFrontLastFirst)
{
	// The items are read in file order and each goes directly behind the head: one, then two, then
	// three leaves "three two one", with the caller's nodes after them. An empty item still gets a
	// node, holding "".
	struct Case {
		const char *name, *option;
		Names before, want;
	} cases[] = {
		{"three values into an empty list", "dns", {}, {"three", "two", "one"}},
		{"old nodes follow the new ones", "dns", {"old1", "old2"},
		 {"three", "two", "one", "old1", "old2"}},
		{"a list of one", "single", {"x"}, {"only", "x"}},
		{"a value without text", "blank", {}, {""}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		StringList list;
		for (const std::string &v : c.before)
			list.push_back(v.c_str());
		{
			Ctx ctx = open_layer();
			ASSERT_TRUE(ctx);
			EXPECT_EQ(ucix_get_option_list(ctx.get(), "layer", "main", c.option, &list.head), 0);
		}
		/* Read after the context is gone: the nodes hold copies. */
		EXPECT_EQ(list.values(), c.want);
	}
}

TEST_F(UciLayer, GetOptionListRepeatedCallsStackInFront)
{
	Ctx ctx = open_layer();
	ASSERT_TRUE(ctx);
	StringList list;
	EXPECT_EQ(ucix_get_option_list(ctx.get(), "layer", "main", "dns", &list.head), 0);
	EXPECT_EQ(ucix_get_option_list(ctx.get(), "layer", "main", "single", &list.head), 0);
	// The first call leaves "three two one"; the second puts "only" ahead of them and keeps the
	// earlier nodes.
	EXPECT_EQ(list.values(), (Names{"only", "three", "two", "one"}));
}

TEST_F(UciLayer, GetOptionListLeavesListAloneWhenNothingToAdd)
{
	// The result tells found from not found, and not whether values were added: a string option
	// exists, so it gives 0 with the list unchanged. A null option or section leaves no option to
	// find and gives 1.
	struct Case {
		const char *name, *package, *section, *option;
		int want;
	} cases[] = {
		{"option holding a string", "layer", "main", "name", 0},
		{"missing option", "layer", "main", "nope", 1},
		{"missing section", "layer", "nope", "dns", 1},
		{"null option names the section", "layer", "main", nullptr, 1},
		{"null section names the package", "layer", nullptr, nullptr, 1},
		{"missing package", "nopackage", "main", "dns", 1},
	};
	Ctx ctx = open_layer();
	ASSERT_TRUE(ctx);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		StringList list;
		// A node already in the list makes a reset of the head visible, which an empty list would
		// hide.
		list.push_back("kept");
		EXPECT_EQ(ucix_get_option_list(ctx.get(), c.package, c.section, c.option, &list.head),
		          c.want);
		EXPECT_EQ(list.values(), Names{"kept"});
	}
}

TEST_F(UciLayer, GetOptionListOnEmptyListAddsNothing)
{
	Ctx ctx = open_layer();
	ASSERT_TRUE(ctx);
	/* No file can hold a list without items, so the loaded one is emptied in
	   memory for the call and given its items back afterwards. */
	uci_ptr rec{};
	rec.package = "layer";
	rec.section = "main";
	rec.option = "dns";
	// With a null string the lookup takes the address from the fields set above. On success rec.o
	// points at the option inside the context, so changes made through it are seen by the layer.
	ASSERT_EQ(uci_lookup_ptr(ctx.get(), &rec, nullptr, true), UCI_OK);
	ASSERT_NE(rec.o, nullptr);
	ASSERT_EQ(rec.o->type, UCI_TYPE_LIST);
	uci_list *items = &rec.o->v.list;
	// Saving the two links of the list head is enough. The item nodes are not touched and still
	// point at this head, so writing the links back restores the whole list.
	uci_list saved = *items;
	items->next = items->prev = items;

	StringList list;
	list.push_back("kept");
	// The result is kept and checked only after the items are back; a fatal check in between would
	// leave the context without them when it is released.
	int ret = ucix_get_option_list(ctx.get(), "layer", "main", "dns", &list.head);
	*items = saved;
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(list.values(), Names{"kept"});
}

TEST_F(UciLayer, GetOptionListKeepsListWholeWhenAllocationFails)
{
	/* Fail the n-th allocation for growing n: whatever was linked before the
	   failure must be a whole list holding the first values of the option. */
	const Names all = {"three", "two", "one", "old"};
	std::vector<size_t> added;
	// The upper bound must be larger than the number of allocations one call makes, since the
	// check after the loop expects the last run to add all three values. A layer that allocates
	// more may need a higher bound.
	for (int n = 1; n <= 12; n++) {
		SCOPED_TRACE("failing allocation " + std::to_string(n));
		Ctx ctx = open_layer();
		ASSERT_TRUE(ctx);
		StringList list;
		// Added before the failure is armed, because push_back allocates through the same wrapper.
		list.push_back("old");
		fail_alloc_at = n;
		int ret = ucix_get_option_list(ctx.get(), "layer", "main", "dns", &list.head);
		bool failed = fail_alloc_at == 0;
		fail_alloc_at = 0;

		Names got = list.values();
		ASSERT_GE(got.size(), 1u);
		ASSERT_LE(got.size(), all.size());
		// The "old" node is always expected, so the rest are new. With fresh = 2 the expected list
		// starts three places before the end of all, giving "two one old"; with fresh = 0 it is
		// just "old".
		size_t fresh = got.size() - 1;
		/* Values come in option order, each put in front: the survivors of
		   "one two three" read from the last one kept. */
		Names want(all.end() - 1 - static_cast<long>(fresh), all.end());
		EXPECT_EQ(got, want);
		// The full count is demanded only of a run that reported success and met no refused
		// allocation; after a failure the test asks just for a well-formed list.
		if (ret == 0 && !failed) {
			EXPECT_EQ(fresh, 3u);
		}
		added.push_back(fresh);
	}
	/* Some failure landed inside the value loop, and the last run went through. */
	EXPECT_NE(std::find_if(added.begin(), added.end(), [](size_t k) { return k == 1 || k == 2; }),
	          added.end());
	EXPECT_EQ(added.back(), 3u);
}

TEST_F(UciLayer, AddOptionWritesTextAndNumbers)
{
	Ctx ctx = open_layer();
	ASSERT_TRUE(ctx);
	EXPECT_EQ(ucix_add_option(ctx.get(), "layer", "main", "name", "changed"), 0);
	EXPECT_STREQ(ucix_get_option(ctx.get(), "layer", "main", "name"), "changed");
	// A null value must create the option with empty text, not leave it out.
	EXPECT_EQ(ucix_add_option(ctx.get(), "layer", "main", "fresh", nullptr), 0);
	EXPECT_STREQ(ucix_get_option(ctx.get(), "layer", "main", "fresh"), "");

	// INT_MIN gives the longest text an int can have, 11 characters, so these rows also cover the
	// space the layer needs for the digits and the sign.
	struct Case {
		int value;
		const char *text;
	} cases[] = {{0, "0"}, {-5, "-5"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		ucix_add_option_int(ctx.get(), "layer", "num", "written", c.value);
		EXPECT_STREQ(ucix_get_option(ctx.get(), "layer", "num", "written"), c.text);
		// The default 1 is none of the written values, so a read that fell back to it would not
		// pass.
		EXPECT_EQ(ucix_get_option_int(ctx.get(), "layer", "num", "written", 1), c.value);
	}
}

TEST_F(UciLayer, EditsPassTheLibraryCodesOn)
{
	using Edit = std::function<int(uci_context *)>;
	// The rows share one context and run in order, so edits add up. The three that succeed come
	// last and delete or add things the earlier rows do not need; the checks after the loop look
	// at their combined result.
	struct Case {
		const char *name;
		Edit edit;
		int want;
	} cases[] = {
		{"set in a missing section",
		 [](uci_context *c) { return ucix_add_option(c, "layer", "nosec", "o", "v"); },
		 UCI_ERR_INVAL},
		{"set in a missing package",
		 [](uci_context *c) { return ucix_add_option(c, "nopackage", "main", "o", "v"); },
		 UCI_ERR_NOTFOUND},
		{"new section in a missing package",
		 [](uci_context *c) { return ucix_add_section(c, "nopackage", "s", "t"); },
		 UCI_ERR_NOTFOUND},
		{"delete a missing option",
		 [](uci_context *c) { return ucix_del(c, "layer", "main", "nope"); }, UCI_ERR_NOTFOUND},
		{"delete a missing section",
		 [](uci_context *c) { return ucix_del(c, "layer", "nosec", nullptr); },
		 UCI_ERR_NOTFOUND},
		{"revert in a missing package",
		 [](uci_context *c) { return ucix_revert(c, "nopackage", "main", nullptr); },
		 UCI_ERR_NOTFOUND},
		{"commit of a missing package gives 1",
		 [](uci_context *c) { return ucix_commit(c, "nopackage"); }, 1},
		{"new section", [](uci_context *c) { return ucix_add_section(c, "layer", "s", "t"); }, 0},
		{"delete an option", [](uci_context *c) { return ucix_del(c, "layer", "main", "name"); },
		 0},
		{"delete a section", [](uci_context *c) { return ucix_del(c, "layer", "num", nullptr); },
		 0},
	};
	Ctx ctx = open_layer();
	ASSERT_TRUE(ctx);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.edit(ctx.get()), c.want);
	}
	EXPECT_STREQ(ucix_get_option(ctx.get(), "layer", "s", nullptr), "t");
	EXPECT_EQ(ucix_get_option(ctx.get(), "layer", "main", "name"), nullptr);
	EXPECT_EQ(ucix_get_option(ctx.get(), "layer", "num", nullptr), nullptr);
	// A neighbour of the deleted option is still there, so the deletion took one option and not
	// its section.
	EXPECT_STREQ(ucix_get_option(ctx.get(), "layer", "main", "other"), "second");
}

// Travels through the walk as the void pointer of the callback. The context and package are for
// callbacks that read through the layer; the two lists collect results, and collect_name fills
// only names.
struct Walk {
	uci_context *ctx;
	const char *package;
	Names names;
	Names reads;
};

void collect_name(const char *name, void *priv)
{
	static_cast<Walk *>(priv)->names.push_back(name);
}

TEST_F(UciLayer, SectionWalkCallsBackForOneTypeInOrder)
{
	struct Case {
		const char *name, *package, *type;
		Names want;
	} cases[] = {
		{"type A, first and third", "layer", "A", {"a1", "a2"}},
		{"type B", "layer", "B", {"b1"}},
		{"letter case counts", "layer", "a", {}},
		{"type no section has", "layer", "C", {}},
		{"missing package", "nopackage", "A", {}},
	};
	Ctx ctx = open_layer();
	ASSERT_TRUE(ctx);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Walk walk{ctx.get(), c.package, {}, {}};
		ucix_for_each_section_type(ctx.get(), c.package, c.type, collect_name, &walk);
		EXPECT_EQ(walk.names, c.want);
	}
}

// Reads a string, a list and a number while the walk that called it is still under way, so lookups
// in the same context must not disturb the walk.
void read_zone(const char *name, void *priv)
{
	auto *walk = static_cast<Walk *>(priv);
	walk->names.push_back(name);
	const char *zone = ucix_get_option(walk->ctx, walk->package, name, "name");
	std::string line = zone ? zone : "(null)";
	StringList networks;
	// Zero is expected for each zone, so every zone in the sample needs a network option.
	EXPECT_EQ(ucix_get_option_list(walk->ctx, walk->package, name, "network", &networks.head), 0);
	for (const std::string &n : networks.values())
		line += " " + n;
	line += " masq=" + std::to_string(ucix_get_option_int(walk->ctx, walk->package, name, "masq", 0));
	// One line per zone: name, networks in the layer's reversed order, then masq. A zone wan with
	// networks wan and wan6 gives "wan wan6 wan masq=1".
	walk->reads.push_back(line);
}

TEST_F(UciLayer, SectionWalkCallbackMayReadThroughTheLayer)
{
	const std::string sample = read_file(std::string(TESSARYD_UCI_DATA) + "/firewall");
	// Stops here when the sample cannot be read, instead of failing later over an empty package.
	ASSERT_FALSE(sample.empty());
	write_package("firewall", sample);
	Ctx ctx(ucix_init_path(confdir.c_str(), "firewall"));
	ASSERT_TRUE(ctx);

	Walk walk{ctx.get(), "firewall", {}, {}};
	ucix_for_each_section_type(ctx.get(), "firewall", "zone", read_zone, &walk);
	EXPECT_EQ(walk.reads, (Names{"lan lan masq=0", "wan wan6 wan masq=1"}));
	/* Anonymous sections are handed over under names the layer resolves. */
	ASSERT_EQ(walk.names.size(), 2u);
	for (const std::string &n : walk.names)
		EXPECT_STREQ(ucix_get_option(ctx.get(), "firewall", n.c_str(), nullptr), "zone");
}

TEST_F(UciLayer, SavedAndCommittedEditsReachTheFile)
{
	const std::string name = private_name("commit");
	const char *pkg = name.c_str();
	write_package(name, edit_package);
	{
		// This context ends with the block, so the checks below cannot be answered from its memory
		// and have to come from the file.
		Ctx ctx = init_private(name);
		ASSERT_TRUE(ctx);
		ASSERT_EQ(ucix_add_option(ctx.get(), pkg, "main", "change", "new"), 0);
		ucix_add_option_int(ctx.get(), pkg, "main", "port", 8080);
		ASSERT_EQ(ucix_add_option(ctx.get(), pkg, "main", "blank", nullptr), 0);
		// The section must exist before the option is set in it; setting an option in a section
		// that does not exist gives UCI_ERR_INVAL.
		ASSERT_EQ(ucix_add_section(ctx.get(), pkg, "fresh", "kind"), 0);
		ASSERT_EQ(ucix_add_option(ctx.get(), pkg, "fresh", "o", "v"), 0);
		ASSERT_EQ(ucix_del(ctx.get(), pkg, "main", "drop"), 0);
		ASSERT_EQ(ucix_del(ctx.get(), pkg, "extra", nullptr), 0);
		ASSERT_EQ(ucix_save_state(ctx.get()), 0);
		ASSERT_EQ(ucix_commit(ctx.get(), pkg), 0);
	}
	/* A fresh context with no saved changes for the package reads the file. */
	Ctx fresh(ucix_init_path(confdir.c_str(), pkg));
	ASSERT_TRUE(fresh);
	uci_context *c = fresh.get();
	EXPECT_STREQ(ucix_get_option(c, pkg, "main", "keep"), "kept");
	EXPECT_STREQ(ucix_get_option(c, pkg, "main", "change"), "new");
	EXPECT_EQ(ucix_get_option_int(c, pkg, "main", "port", 0), 8080);
	EXPECT_STREQ(ucix_get_option(c, pkg, "main", "blank"), "");
	EXPECT_EQ(ucix_get_option(c, pkg, "main", "drop"), nullptr);
	EXPECT_STREQ(ucix_get_option(c, pkg, "fresh", nullptr), "kind");
	EXPECT_STREQ(ucix_get_option(c, pkg, "fresh", "o"), "v");
	EXPECT_EQ(ucix_get_option(c, pkg, "extra", nullptr), nullptr);
}

TEST_F(UciLayer, RevertAfterSaveDropsTheSavedChange)
{
	const std::string name = private_name("revert");
	const char *pkg = name.c_str();
	const std::string savefile = savedir + "/" + name;
	write_package(name, edit_package);
	Ctx ctx = init_private(name);
	ASSERT_TRUE(ctx);
	ASSERT_EQ(ucix_add_option(ctx.get(), pkg, "main", "change", "new"), 0);
	ASSERT_EQ(ucix_save_state(ctx.get()), 0);
	// Makes sure the change really is in the save file, as otherwise the check for an empty file
	// after the revert would prove nothing.
	ASSERT_EQ(read_file(savefile), name + ".main.change=new\n");

	EXPECT_EQ(ucix_revert(ctx.get(), pkg, "main", "change"), 0);
	EXPECT_STREQ(ucix_get_option(ctx.get(), pkg, "main", "change"), "old");
	EXPECT_EQ(read_file(savefile), "");

	/* The revert loaded the package anew; the saves write the new one. */
	ASSERT_EQ(ucix_add_option(ctx.get(), pkg, "main", "keep", "again"), 0);
	EXPECT_EQ(ucix_save_state(ctx.get()), 0);
	// Only the new edit may appear: a line for "change" here would mean that the revert had left
	// the old edit pending.
	EXPECT_EQ(read_file(savefile), name + ".main.keep=again\n");
}

TEST_F(UciLayer, SaveAfterCommitWritesThePackageTheCommitLoaded)
{
	const std::string name = private_name("recommit");
	const char *pkg = name.c_str();
	write_package(name, edit_package);
	Ctx ctx = init_private(name);
	ASSERT_TRUE(ctx);
	ASSERT_EQ(ucix_add_option(ctx.get(), pkg, "main", "change", "new"), 0);
	ASSERT_EQ(ucix_commit(ctx.get(), pkg), 0);

	ASSERT_EQ(ucix_add_option(ctx.get(), pkg, "main", "keep", "again"), 0);
	EXPECT_EQ(ucix_save_state(ctx.get()), 0);
	// The committed edit must not turn up again as a saved change; only the one made after the
	// commit is still outstanding.
	EXPECT_EQ(read_file(savedir + "/" + name), name + ".main.keep=again\n");
	EXPECT_STREQ(ucix_get_option(ctx.get(), pkg, "main", "change"), "new");
}

TEST_F(UciLayer, SavesWithoutLivePackageGiveInval)
{
	const std::string name = private_name("stale");
	write_package(name, edit_package);
	struct Case {
		const char *name;
		bool init_then_release;
	} cases[] = {
		{"no ucix_init yet", false},
		{"ucix_init context released", true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.init_then_release) {
			// The context is released at the end of this block with an edit still pending. A save
			// that kept using its package would have something to write, and the checks for files
			// below would find it.
			Ctx gone = init_private(name);
			ASSERT_TRUE(gone);
			ASSERT_EQ(ucix_add_option(gone.get(), name.c_str(), "main", "change", "lost"), 0);
		}
		Ctx other = open_layer();
		ASSERT_TRUE(other);
		/* Keep the saves of this context inside the test directory. */
		ASSERT_EQ(uci_set_savedir(other.get(), savedir.c_str()), UCI_OK);
		// This context has a package of its own, but it was opened by ucix_init_path, which does
		// not make it the target of the saves.
		EXPECT_EQ(ucix_save_state(other.get()), UCI_ERR_INVAL);
		EXPECT_EQ(ucix_save(other.get()), UCI_ERR_INVAL);
		EXPECT_FALSE(exists(savedir + "/" + name));
		EXPECT_FALSE(exists(std::string("/tmp/.uci/") + name));
	}
}

/* Removes one file at scope exit, so a failed check leaves nothing behind. */
struct RemoveAtExit {
	std::string path;
	// The result of unlink is ignored on purpose: when nothing was saved there is no file and the
	// call simply fails.
	~RemoveAtExit() { unlink(path.c_str()); }
};

TEST_F(UciLayer, SaveAndSaveStateBothWriteUnderTmpUci)
{
	const char shared[] = "/tmp/.uci";
	struct stat st;
	// Skips only when the path exists and cannot be used. When it does not exist the test goes on
	// and leaves creating it to the save.
	if (stat(shared, &st) == 0 && (!S_ISDIR(st.st_mode) || access(shared, W_OK | X_OK) != 0))
		GTEST_SKIP() << shared << " exists and is not a directory this user can write";

	const std::string name = private_name("tmpuci");
	const char *pkg = name.c_str();
	write_package(name, edit_package);
	// Declared before the context, so it is destroyed after it and removes the file once the
	// context is gone.
	RemoveAtExit guard{std::string(shared) + "/" + name};
	// Uses ucix_init directly and not init_private, because the directories the layer picks by
	// itself are what is being tested.
	Ctx ctx(ucix_init(pkg));
	ASSERT_TRUE(ctx);

	ASSERT_EQ(ucix_add_option(ctx.get(), pkg, "main", "change", "one"), 0);
	EXPECT_EQ(ucix_save(ctx.get()), 0);
	ASSERT_EQ(ucix_add_option(ctx.get(), pkg, "main", "keep", "two"), 0);
	EXPECT_EQ(ucix_save_state(ctx.get()), 0);

	// The second save adds its line after the first, and the first edit is not written again, so a
	// saved change no longer counts as pending.
	EXPECT_EQ(read_file(guard.path), name + ".main.change=one\n" + name + ".main.keep=two\n");
	EXPECT_FALSE(exists("/var/state/" + name));
}

} // namespace
