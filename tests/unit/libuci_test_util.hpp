/* libuci_test_util.hpp: temporary directories, files and tree dumps for the UCI library tests */
#pragma once

#include <uci.h>

#include "test_files.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace libuci_test {

inline std::string data_path(const std::string &rel)
{
	return std::string(LIBUCI_TEST_DATA) + "/" + rel;
}

using tsup::exists;
using tsup::read_file;
using tsup::TempDir;

/* Writes a whole file; a failure fails the test. */
inline void write_file(const std::string &path, const std::string &content)
{
	ASSERT_TRUE(tsup::write_file(path, content)) << path;
}

struct ContextDeleter {
	void operator()(uci_context *ctx) const { uci_free_context(ctx); }
};
using Context = std::unique_ptr<uci_context, ContextDeleter>;

/* A context confined to a test's own directories. */
inline Context make_context(const std::string &confdir, const std::string &savedir)
{
	Context ctx(uci_alloc_context());
	if (ctx) {
		uci_set_confdir(ctx.get(), confdir.c_str());
		uci_set_savedir(ctx.get(), savedir.c_str());
	}
	return ctx;
}

/* A test layout: conf/ for packages and save/ for saved changes. */
struct Workspace {
	TempDir dir;
	std::string conf = dir / "conf";
	std::string save = dir / "save";
	Workspace()
	{
		mkdir(conf.c_str(), 0755);
		mkdir(save.c_str(), 0700);
	}
	Context context() const { return make_context(conf, save); }
	void put(const std::string &name, const std::string &content) const { write_file(conf + "/" + name, content); }
	std::string config(const std::string &name) const { return read_file(conf + "/" + name); }
	std::string changes(const std::string &name) const { return read_file(save + "/" + name); }
};

/* One line per section ("type name", with "~" marking an anonymous one),
   one per option ("  name=value" or "  name=[a|b]"). */
inline std::string dump(const uci_package *p)
{
	std::string out;
	uci_element *se;
	uci_foreach_element(&p->sections, se) {
		uci_section *s = uci_to_section(se);
		out += std::string(s->type) + " " + (s->anonymous ? "~" : "") + se->name + "\n";
		uci_element *oe;
		uci_foreach_element(&s->options, oe) {
			uci_option *o = uci_to_option(oe);
			out += std::string("  ") + oe->name + "=";
			if (o->type == UCI_TYPE_STRING) {
				out += o->v.string;
			} else {
				out += "[";
				uci_element *item;
				bool first = true;
				uci_foreach_element(&o->v.list, item) {
					out += (first ? "" : "|") + std::string(item->name);
					first = false;
				}
				out += "]";
			}
			out += "\n";
		}
	}
	return out;
}

/* Like dump, but anonymous sections show only "~", for trees whose
   generated names are not the point. */
inline std::string dump_unnamed(const uci_package *p)
{
	std::string out;
	std::istringstream in(dump(p));
	std::string line;
	while (std::getline(in, line)) {
		size_t tilde = line.find(" ~");
		if (line[0] != ' ' && tilde != std::string::npos)
			line = line.substr(0, tilde + 2);
		out += line + "\n";
	}
	return out;
}

inline std::string error_text(uci_context *ctx)
{
	char *s = nullptr;
	uci_get_errorstr(ctx, &s, nullptr);
	std::string r = s ? s : "(null)";
	free(s);
	return r;
}

inline std::string export_text(uci_context *ctx, uci_package *p, bool header = false)
{
	char *data = nullptr;
	size_t size = 0;
	FILE *f = open_memstream(&data, &size);
	EXPECT_EQ(uci_export(ctx, f, p, header), UCI_OK);
	fclose(f);
	std::string r(data, size);
	free(data);
	return r;
}

/* Parses text as one package named name, through uci_import on memory. */
inline int import_text(uci_context *ctx, const std::string &text, uci_package **p, const char *name = "test")
{
	FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
	if (text.empty())
		f = fopen("/dev/null", "r");
	int r = uci_import(ctx, f, name, p, true);
	fclose(f);
	return r;
}

/* A filled lookup record; the strings must outlive it. */
inline uci_ptr record(const char *package, const char *section = nullptr, const char *option = nullptr,
		      const char *value = nullptr)
{
	uci_ptr ptr;
	memset(&ptr, 0, sizeof ptr);
	ptr.package = package;
	ptr.section = section;
	ptr.option = option;
	ptr.value = value;
	return ptr;
}

/* Looks up a copy of the lookup string path and runs the edit op on the
   record; the lookup's error when it fails. */
inline int edit_path(uci_context *ctx, int (*op)(uci_context *, uci_ptr *), const char *path)
{
	std::string text = path;
	uci_ptr ptr;
	int r = uci_lookup_ptr(ctx, &ptr, text.data(), true);
	return r ? r : op(ctx, &ptr);
}

inline bool complete(const uci_ptr &ptr)
{
	return (ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE) != 0;
}

} /* namespace libuci_test */
