/* commands.cpp: the commands of the `uci` tool over our UCI library */
#include "tool.hpp"
#include "batch_reader.hpp"

#include <uci_ext.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>
#include <unordered_map>

namespace {

/* ---- messages ---- */

int report_error(tool_session &s, int code)
{
	s.ctx->err = code;
	if (!s.opt.quiet)
		uci_perror(s.ctx, s.opt.progname);
	return status_error;
}

/* The library left its error in the context. */
int report_library_error(tool_session &s)
{
	return report_error(s, s.ctx->err);
}

/* ---- text forms ---- */

std::string quoted(const char *text)
{
	std::string out = "'";
	for (const char *c = text; *c; c++) {
		if (*c == '\'')
			out += "'\\''";
		else
			out += *c;
	}
	out += '\'';
	return out;
}

/* A list item printed by get: bare unless a blank would split it. */
std::string get_item(const char *text)
{
	return strpbrk(text, " \t\r\n") ? quoted(text) : std::string(text);
}

std::string option_value(const tool_options &opt, const uci_option *o, bool for_show)
{
	if (o->type == UCI_TYPE_STRING)
		return for_show ? quoted(o->v.string) : std::string(o->v.string);
	std::string out;
	bool first = true;
	uci_element *item;
	uci_foreach_element(&o->v.list, item) {
		if (!first)
			out += opt.separator;
		first = false;
		out += for_show ? quoted(item->name) : get_item(item->name);
	}
	return out;
}

/* How show names a section of a whole package: anonymous ones by type and
   index, the number of sections of that type before it, unless -X asks for
   real names. */
std::string section_ref(const tool_options &opt, const uci_section *s, int index)
{
	if (!s->anonymous || opt.real_names)
		return s->e.name;
	/* Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) about the
	   operator+ chain. */
	std::string ref = "@";
	ref += s->type;
	ref += '[';
	ref += std::to_string(index);
	ref += ']';
	return ref;
}

void show_option(const tool_options &opt, const char *pkg, const std::string &ref, const uci_option *o)
{
	printf("%s.%s.%s=%s\n", pkg, ref.c_str(), o->e.name, option_value(opt, o, true).c_str());
}

void show_section(const tool_options &opt, const uci_section *s, const std::string &ref)
{
	const char *pkg = s->package->e.name;
	printf("%s.%s=%s\n", pkg, ref.c_str(), s->type);
	uci_element *e;
	uci_foreach_element(&s->options, e)
		show_option(opt, pkg, ref, uci_to_option(e));
}

/* One walk, counting the sections of each type as it goes, so that a
   package of many unnamed sections takes time in proportion to its size. */
void show_package(const tool_options &opt, const uci_package *p)
{
	std::unordered_map<std::string_view, int> seen;
	uci_element *e;
	uci_foreach_element(&p->sections, e) {
		const uci_section *s = uci_to_section(e);
		show_section(opt, s, section_ref(opt, s, seen[s->type]++));
	}
}

/* ---- loading ---- */

/* A package from the override directory when that holds it, else from the
   configuration directory; one already loaded is used as it is. */
int load(tool_session &s, const std::string &name, uci_package **p)
{
	return uci_ext_load(s.ctx, s.opt.conf2dir.c_str(), name.c_str(), p);
}

/* Looks a tuple up; text is its writable copy, which ptr points into. */
int lookup(tool_session &s, const std::string &tuple, std::string &text, uci_ptr &ptr)
{
	text = tuple;
	return uci_ext_lookup_ptr(s.ctx, s.opt.conf2dir.c_str(), &ptr, text.data());
}

bool complete(const uci_ptr &ptr)
{
	return ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE;
}

/* Every package of the configuration directory, for the commands that take
   none; names with a '.' cannot be addressed in a tuple and are left out. */
bool all_packages(tool_session &s, std::vector<std::string> &names)
{
	char **list = nullptr;
	if (uci_list_configs(s.ctx, &list) != UCI_OK)
		return false;
	for (char **n = list; *n; n++) {
		if (!strchr(*n, '.'))
			names.emplace_back(*n);
	}
	free(list);
	if (names.empty()) {
		s.ctx->err = UCI_ERR_NOTFOUND;
		return false;
	}
	return true;
}

/* Runs fn for the named package or, without a name, for every package; a
   package that fails gets its message and the others still run. */
template <typename Fn>
int for_packages(tool_session &s, const std::vector<std::string> &args, Fn fn)
{
	std::vector<std::string> names;
	if (args.size() > 1)
		names.push_back(args[1]);
	else if (!all_packages(s, names))
		return report_library_error(s);
	int status = status_ok;
	for (const std::string &name : names) {
		if (fn(name) != status_ok)
			status = status_error;
	}
	return status;
}

/* ---- reading ---- */

int cmd_get(tool_session &s, const std::string &tuple)
{
	std::string text;
	uci_ptr ptr;
	if (lookup(s, tuple, text, ptr) != UCI_OK)
		return report_library_error(s);
	if (ptr.value)
		return status_error;
	if (!complete(ptr))
		return report_error(s, UCI_ERR_NOTFOUND);
	if (ptr.o)
		printf("%s\n", option_value(s.opt, ptr.o, false).c_str());
	else if (ptr.s)
		printf("%s\n", ptr.s->type);
	return status_ok;
}

int show_one(tool_session &s, const std::string &tuple)
{
	std::string text;
	uci_ptr ptr;
	if (lookup(s, tuple, text, ptr) != UCI_OK)
		return report_library_error(s);
	if (!complete(ptr))
		return report_error(s, UCI_ERR_NOTFOUND);
	if (ptr.o)
		show_option(s.opt, ptr.p->e.name, ptr.s->e.name, ptr.o);
	else if (ptr.s)
		show_section(s.opt, ptr.s, ptr.s->e.name);
	else
		show_package(s.opt, ptr.p);
	return status_ok;
}

void print_change(const uci_package *p, const uci_history *h)
{
	const char *pkg = p->e.name;
	std::string where = std::string(pkg) + "." + h->section;
	if (h->e.name)
		where += std::string(".") + h->e.name;
	const char *value = h->value ? h->value : "";
	switch (h->cmd) {
	case UCI_CMD_REMOVE:
		printf("-%s\n", where.c_str());
		break;
	case UCI_CMD_LIST_ADD:
		printf("%s+=%s\n", where.c_str(), quoted(value).c_str());
		break;
	default:
		printf("%s=%s\n", where.c_str(), quoted(value).c_str());
		break;
	}
}

int changes_one(tool_session &s, const std::string &name)
{
	uci_package *p;
	if (load(s, name, &p) != UCI_OK)
		return report_library_error(s);
	uci_element *e;
	uci_foreach_element(&p->saved_history, e)
		print_change(p, uci_to_history(e));
	return status_ok;
}

int export_one(tool_session &s, const std::string &name)
{
	uci_package *p;
	if (load(s, name, &p) != UCI_OK || uci_export(s.ctx, stdout, p, true) != UCI_OK)
		return report_library_error(s);
	return status_ok;
}

/* ---- changes ---- */

/* The change goes to the save file at once (or, for a package given by
   path, into its file). */
int save(tool_session &s, uci_package *p)
{
	return uci_save(s.ctx, p) == UCI_OK ? status_ok : report_library_error(s);
}

int cmd_set(tool_session &s, const std::string &tuple, int (*edit)(uci_context *, uci_ptr *))
{
	std::string text;
	uci_ptr ptr;
	if (lookup(s, tuple, text, ptr) != UCI_OK)
		return report_library_error(s);
	if (!ptr.value)
		return report_error(s, UCI_ERR_INVAL);
	if (edit(s.ctx, &ptr) != UCI_OK)
		return report_library_error(s);
	return save(s, ptr.p);
}

/* Replaces a list option by the items kept, as a removal followed by list
   additions: the forms every reader of change files knows. */
int rewrite_list(tool_session &s, uci_ptr &ptr, const std::vector<std::string> &keep)
{
	const std::string pkg = ptr.p->e.name, sec = ptr.s->e.name, opt = ptr.o->e.name;
	if (uci_delete(s.ctx, &ptr) != UCI_OK)
		return report_library_error(s);
	for (const std::string &item : keep) {
		uci_ptr add;
		memset(&add, 0, sizeof add);
		add.package = pkg.c_str();
		add.section = sec.c_str();
		add.option = opt.c_str();
		add.value = item.c_str();
		if (uci_add_list(s.ctx, &add) != UCI_OK)
			return report_library_error(s);
	}
	return save(s, ptr.p);
}

std::vector<std::string> list_items(const uci_option *o)
{
	std::vector<std::string> items;
	uci_element *e;
	uci_foreach_element(&o->v.list, e)
		items.emplace_back(e->name);
	return items;
}

int cmd_del_list(tool_session &s, const std::string &tuple)
{
	std::string text;
	uci_ptr ptr;
	if (lookup(s, tuple, text, ptr) != UCI_OK)
		return report_library_error(s);
	if (!ptr.value || !ptr.option)
		return report_error(s, UCI_ERR_INVAL);
	if (!ptr.s)
		return report_error(s, UCI_ERR_NOTFOUND);
	if (!ptr.o || ptr.o->type != UCI_TYPE_LIST)
		return status_ok;
	std::vector<std::string> keep;
	for (std::string &item : list_items(ptr.o)) {
		if (item != ptr.value)
			keep.push_back(std::move(item));
	}
	if (keep.size() == list_items(ptr.o).size())
		return status_ok;
	return rewrite_list(s, ptr, keep);
}

bool parse_index(const char *text, long *index)
{
	char *end;
	errno = 0;
	*index = strtol(text, &end, 10);
	return *text && !*end && errno == 0;
}

int cmd_delete(tool_session &s, const std::string &tuple)
{
	std::string text;
	uci_ptr ptr;
	if (lookup(s, tuple, text, ptr) != UCI_OK)
		return report_library_error(s);
	long index = 0;
	if (ptr.value && !parse_index(ptr.value, &index))
		return status_error;
	if (ptr.value && ptr.o && ptr.o->type == UCI_TYPE_LIST) {
		std::vector<std::string> items = list_items(ptr.o);
		if (index < 0 || static_cast<size_t>(index) >= items.size())
			return status_ok;
		items.erase(items.begin() + index);
		return rewrite_list(s, ptr, items);
	}
	if (uci_delete(s.ctx, &ptr) != UCI_OK)
		return report_library_error(s);
	return save(s, ptr.p);
}

int cmd_rename(tool_session &s, const std::string &tuple)
{
	std::string text;
	uci_ptr ptr;
	if (lookup(s, tuple, text, ptr) != UCI_OK)
		return report_library_error(s);
	if (!ptr.section)
		return report_error(s, UCI_ERR_INVAL);
	if (!complete(ptr))
		return report_error(s, UCI_ERR_NOTFOUND);
	if (!ptr.value)
		return report_error(s, UCI_ERR_INVAL);
	if (uci_rename(s.ctx, &ptr) != UCI_OK)
		return report_library_error(s);
	return save(s, ptr.p);
}

int cmd_reorder(tool_session &s, const std::string &tuple)
{
	std::string text;
	uci_ptr ptr;
	if (lookup(s, tuple, text, ptr) != UCI_OK)
		return report_library_error(s);
	if (!ptr.s || !ptr.value)
		return report_error(s, UCI_ERR_NOTFOUND);
	/* Text that is no number counts as 0, a negative position as the first. */
	long pos = strtol(ptr.value, nullptr, 10);
	if (pos < 0)
		pos = 0;
	if (pos > INT_MAX)
		pos = INT_MAX;   /* past the end either way */
	if (uci_reorder_section(s.ctx, ptr.s, static_cast<int>(pos)) != UCI_OK)
		return report_library_error(s);
	return save(s, ptr.p);
}

/* add exits with the library's error number, as scripts of the tool expect. */
int add_failed(tool_session &s, int code)
{
	report_error(s, code);
	return code;
}

int cmd_add(tool_session &s, const std::string &pkg, const std::string &type)
{
	std::string text;
	uci_ptr ptr;
	if (lookup(s, pkg, text, ptr) != UCI_OK)
		return add_failed(s, s.ctx->err);
	if (ptr.section || ptr.value)
		return add_failed(s, UCI_ERR_INVAL);
	uci_section *sec;
	if (uci_add_section(s.ctx, ptr.p, type.c_str(), &sec) != UCI_OK)
		return add_failed(s, s.ctx->err);
	printf("%s\n", sec->e.name);
	if (uci_save(s.ctx, ptr.p) != UCI_OK)
		return add_failed(s, s.ctx->err);
	return status_ok;
}

int cmd_revert(tool_session &s, const std::string &tuple)
{
	std::string text;
	uci_ptr ptr;
	if (lookup(s, tuple, text, ptr) != UCI_OK)
		return report_library_error(s);
	if (ptr.value)
		return status_error;
	if (uci_revert(s.ctx, &ptr) != UCI_OK)
		return report_library_error(s);
	return status_ok;
}

/* The changes of read-only change directories (-p) stay out of the file. */
int commit_one(tool_session &s, const std::string &name)
{
	uci_package *p;
	if (load(s, name, &p) != UCI_OK || uci_ext_commit(s.ctx, &p) != UCI_OK)
		return report_library_error(s);
	return status_ok;
}

int cmd_commit(tool_session &s, const std::vector<std::string> &args)
{
	if (s.opt.commit_off)
		return status_ok;
	return for_packages(s, args, [&](const std::string &name) { return commit_one(s, name); });
}

/* Writes an imported package, which has no file yet, where a load would
   read it, in place of the old file. */
int write_imported(tool_session &s, uci_package *p)
{
	if (!p->path) {
		std::string path = uci_ext_package_dir(s.ctx, s.opt.conf2dir.c_str(), p->e.name);
		path += '/';
		path += p->e.name;
		/* The package frees its path. */
		if (!(p->path = strdup(path.c_str())))
			return report_error(s, UCI_ERR_MEM);
	}
	if (uci_commit(s.ctx, &p, true) != UCI_OK)
		return report_library_error(s);
	return status_ok;
}

int cmd_import(tool_session &s, const std::vector<std::string> &args)
{
	const char *name = args.size() > 1 ? args[1].c_str() : nullptr;
	uci_package *p = nullptr;
	if (s.opt.merge) {
		int r = load(s, name, &p);
		if (r != UCI_OK && r != UCI_ERR_NOTFOUND)
			return report_library_error(s);
		if (r == UCI_OK) {
			if (uci_import(s.ctx, s.opt.input, name, &p, true) != UCI_OK)
				return report_library_error(s);
			return save(s, p);
		}
		p = nullptr;
	}
	if (uci_import(s.ctx, s.opt.input, name, &p, name != nullptr) != UCI_OK)
		return report_library_error(s);
	if (name)
		return write_imported(s, p);
	/* Every package of the stream; nothing else is loaded at this point. */
	std::vector<uci_package *> imported;
	uci_element *e;
	uci_foreach_element(&s.ctx->root, e)
		imported.push_back(uci_to_package(e));
	int status = status_ok;
	for (uci_package *pkg : imported) {
		if (write_imported(s, pkg) != status_ok)
			status = status_error;
	}
	return status;
}

/* ---- batch ---- */

bool read_all(FILE *in, std::string &out)
{
	char chunk[8192];
	size_t n;
	while ((n = fread(chunk, 1, sizeof chunk, in)) > 0)
		out.append(chunk, n);
	return !ferror(in);
}

bool is_word(const std::string &word, const char *name)
{
	return strcasecmp(word.c_str(), name) == 0;
}

void batch_message(const tool_session &s, const char *text)
{
	if (!s.opt.quiet)
		fprintf(stderr, "%s\n", text);
}

/* Exits 0 whatever its commands did, each failure having said so: scripts
   that begin by deleting what may not be there count on it. Only input that
   cannot be read fails the batch. */
int cmd_batch(tool_session &s)
{
	std::string input;
	if (!read_all(s.opt.input, input))
		return report_error(s, UCI_ERR_IO);
	batch_reader reader(input);
	batch_command cmd;
	batch_error err;
	s.in_batch = true;
	for (;;) {
		batch_step step = reader.next(cmd, err);
		if (step == batch_step::end)
			break;
		if (step == batch_step::error) {
			if (!s.opt.quiet)
				fprintf(stderr, "%s: Parse error (%s) at line %d, byte %d\n", s.opt.progname,
				        err.reason, err.line, err.byte);
			continue;
		}
		if (is_word(cmd.words[0], "exit"))
			break;
		if (cmd.words.size() > 3)
			batch_message(s, "Too many arguments");
		else if (is_word(cmd.words[0], "batch") || is_word(cmd.words[0], "help") ||
		         run_command(s, cmd.words) == status_usage)
			batch_message(s, "Unknown command");
		fflush(stdout);
		s.forget_packages();
	}
	s.in_batch = false;
	return status_ok;
}

/* ---- the command table ---- */

struct command {
	const char *name;
	int min_args, max_args;
};

const command commands[] = {
	{"get", 1, 1},      {"set", 1, 1},     {"add", 2, 2},      {"add_list", 1, 1},
	{"del_list", 1, 1}, {"delete", 1, 1},  {"del", 1, 1},      {"rename", 1, 1},
	{"ren", 1, 1},      {"reorder", 1, 1}, {"revert", 1, 1},   {"commit", 0, 1},
	{"changes", 0, 1},  {"show", 0, 1},    {"export", 0, 1},   {"import", 0, 1},
	{"batch", 0, 0},
};

const command *find_command(const std::string &word, size_t nargs)
{
	for (const command &c : commands) {
		if (is_word(word, c.name))
			return nargs >= size_t(c.min_args) && nargs <= size_t(c.max_args) ? &c : nullptr;
	}
	return nullptr;
}

} /* namespace */

tool_session::tool_session(const tool_options &o) : opt(o)
{
	ctx = uci_alloc_context();
	if (!ctx)
		return;
	bool ok = true;
	if (opt.confdir)
		ok = ok && uci_set_confdir(ctx, opt.confdir) == UCI_OK;
	if (opt.savedir)
		ok = ok && uci_set_savedir(ctx, opt.savedir) == UCI_OK;
	for (const std::string &dir : opt.overlays)
		ok = ok && uci_add_history_path(ctx, dir.c_str()) == UCI_OK;
	int flags = ctx->flags;
	if (!opt.strict)
		flags = (flags & ~UCI_FLAG_STRICT) | UCI_FLAG_PERROR;
	if (opt.export_names)
		flags |= UCI_FLAG_EXPORT_NAME;
	ctx->flags = static_cast<uci_flags>(flags);
	if (!ok) {
		uci_free_context(ctx);
		ctx = nullptr;
	}
}

tool_session::~tool_session()
{
	uci_free_context(ctx);
}

void tool_session::forget_packages()
{
	while (!uci_list_empty(&ctx->root))
		uci_unload(ctx, uci_to_package(list_to_element(ctx->root.next)));
}

int run_command(tool_session &s, const std::vector<std::string> &words)
{
	const command *c = find_command(words[0], words.size() - 1);
	if (!c)
		return status_usage;
	const std::string name = c->name;
	const std::string arg = words.size() > 1 ? words[1] : std::string();

	if (name == "import" && s.opt.merge && words.size() < 2)
		return status_usage;
	/* In batch mode the input is the batch itself, already read to its end:
	   an import would read nothing and empty the package. */
	if (name == "import" && s.in_batch)
		return status_usage;
	if (name == "get")
		return cmd_get(s, arg);
	if (name == "show")
		return for_packages(s, words, [&](const std::string &t) { return show_one(s, t); });
	if (name == "changes")
		return for_packages(s, words, [&](const std::string &n) { return changes_one(s, n); });
	if (name == "export")
		return for_packages(s, words, [&](const std::string &n) { return export_one(s, n); });
	if (name == "set")
		return cmd_set(s, arg, uci_ext_set);
	if (name == "add_list")
		return cmd_set(s, arg, uci_add_list);
	if (name == "del_list")
		return cmd_del_list(s, arg);
	if (name == "delete" || name == "del")
		return cmd_delete(s, arg);
	if (name == "rename" || name == "ren")
		return cmd_rename(s, arg);
	if (name == "reorder")
		return cmd_reorder(s, arg);
	if (name == "add")
		return cmd_add(s, arg, words[2]);
	if (name == "revert")
		return cmd_revert(s, arg);
	if (name == "commit")
		return cmd_commit(s, words);
	if (name == "import")
		return cmd_import(s, words);
	if (s.in_batch)
		return status_usage;
	return cmd_batch(s);
}
