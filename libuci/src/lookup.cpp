/* lookup.cpp: resolving "package.section.option=value" paths and filled lookup records */
#include "internal.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace libuci {

namespace {

bool type_matches(const uci_section *s, const char *type, size_t len)
{
	return len == 0 || (strncmp(s->type, type, len) == 0 && s->type[len] == '\0');
}

/* Resolves "@TYPE[INDEX]": the INDEX-th section of that type (any type when
   TYPE is empty), counted from the end when negative. Out of range is not an
   error, just nothing found. */
int find_extended(uci_package *p, const char *sec, uci_section **out)
{
	*out = nullptr;
	size_t len = strlen(sec);
	if (len < 3 || sec[0] != '@' || sec[len - 1] != ']')
		return UCI_ERR_INVAL;
	const char *open = strchr(sec, '[');
	if (!open)
		return UCI_ERR_INVAL;
	const char *type = sec + 1;
	size_t type_len = static_cast<size_t>(open - type);
	for (size_t i = 0; i < type_len; i++) {
		unsigned char c = static_cast<unsigned char>(type[i]);
		if (c < 0x21 || c > 0x7e)
			return UCI_ERR_INVAL;
	}

	char *end;
	errno = 0;
	long idx = strtol(open + 1, &end, 10);
	if (end != sec + len - 1)
		return UCI_ERR_INVAL;

	long count = 0;
	uci_element *e;
	uci_foreach_element(&p->sections, e) {
		if (type_matches(uci_to_section(e), type, type_len))
			count++;
	}
	if (idx < 0)
		idx = (idx < LONG_MIN + count) ? -1 : count + idx;
	if (idx < 0 || idx >= count)
		return UCI_OK;
	uci_foreach_element(&p->sections, e) {
		uci_section *s = uci_to_section(e);
		if (type_matches(s, type, type_len) && idx-- == 0) {
			*out = s;
			break;
		}
	}
	return UCI_OK;
}

/* The lookup proper, for a record whose strings are already in place; a
   package not loaded yet is loaded (see load_package for override_dir). */
int lookup_record(uci_context *ctx, uci_ptr *ptr, const char *override_dir = nullptr)
{
	if (!ptr->package)
		return UCI_ERR_INVAL;
	ptr->flags = static_cast<decltype(ptr->flags)>(ptr->flags | uci_ptr::UCI_LOOKUP_DONE);

	/* Looked up by name every time: a package pointer already in the record
	   may belong to a package that was freed since. */
	uci_package *p = find_package(ctx, ptr->package);
	if (!p) {
		int r = load_package(ctx, ptr->package, &p, override_dir);
		if (r)
			return r;
	}
	ptr->p = p;
	int r = resolve_in_package(ptr);
	if (r == UCI_ERR_INVAL)
		memset(ptr, 0, sizeof *ptr);
	return r;
}

} /* namespace */

bool split_lookup_string(char *str, uci_ptr *ptr)
{
	char *eq = strchr(str, '=');
	if (eq) {
		*eq = '\0';
		ptr->value = eq + 1;
	}
	ptr->package = str;
	ptr->target = UCI_TYPE_PACKAGE;
	char *dot = strchr(str, '.');
	if (dot) {
		*dot = '\0';
		ptr->section = dot + 1;
		ptr->target = UCI_TYPE_SECTION;
		dot = strchr(dot + 1, '.');
		if (dot) {
			*dot = '\0';
			ptr->option = dot + 1;
			ptr->target = UCI_TYPE_OPTION;
			if (strchr(dot + 1, '.'))
				return false;
		}
	}
	if (!valid_type(ptr->package))
		return false;
	if (ptr->option && !valid_name(ptr->option))
		return false;
	if (ptr->value && !valid_text(ptr->value))
		return false;
	if (ptr->section && !valid_name(ptr->section))
		ptr->flags = static_cast<decltype(ptr->flags)>(ptr->flags | uci_ptr::UCI_LOOKUP_EXTENDED);
	return true;
}

int resolve_in_package(uci_ptr *ptr)
{
	uci_package *p = ptr->p;
	ptr->s = nullptr;
	ptr->o = nullptr;
	ptr->last = &p->e;
	ptr->target = ptr->option ? UCI_TYPE_OPTION : ptr->section ? UCI_TYPE_SECTION : UCI_TYPE_PACKAGE;
	auto complete = [ptr] {
		ptr->flags = static_cast<decltype(ptr->flags)>(ptr->flags | uci_ptr::UCI_LOOKUP_COMPLETE);
		return UCI_OK;
	};
	if (!ptr->section)
		return complete();

	uci_section *s;
	if (ptr->flags & uci_ptr::UCI_LOOKUP_EXTENDED) {
		int r = find_extended(p, ptr->section, &s);
		if (r)
			return r;
		if (s)
			ptr->section = s->e.name;
	} else {
		s = find_section(p, ptr->section);
	}
	if (!s)
		return UCI_OK;
	ptr->s = s;
	ptr->last = &s->e;
	if (!ptr->option)
		return complete();

	uci_option *o = find_option(s, ptr->option);
	if (!o)
		return UCI_OK;
	ptr->o = o;
	ptr->last = &o->e;
	return complete();
}

int start_record_call(uci_context *ctx, uci_ptr *ptr)
{
	int r = start_call(ctx, ptr != nullptr);
	if (r)
		return r;
	if (ptr->flags & uci_ptr::UCI_LOOKUP_DONE)
		r = ptr->p ? UCI_OK : UCI_ERR_INVAL;
	else
		r = lookup_record(ctx, ptr);
	return ctx->err = r;
}

int lookup_ptr(uci_context *ctx, uci_ptr *ptr, char *str, const char *override_dir)
{
	if (int r = start_call(ctx, ptr != nullptr))
		return r;
	if (str) {
		memset(ptr, 0, sizeof *ptr);
		if (!split_lookup_string(str, ptr)) {
			memset(ptr, 0, sizeof *ptr);
			/* No file was being read: no line or byte to report. */
			parse_reset(ctx);
			return ctx->err = UCI_ERR_PARSE;
		}
	}
	return ctx->err = lookup_record(ctx, ptr, override_dir);
}

} /* namespace libuci */

using namespace libuci;

extern "C" int uci_lookup_ptr(uci_context *ctx, uci_ptr *ptr, char *str, bool extended)
{
	(void)extended; /* the extended syntax is always understood */
	return lookup_ptr(ctx, ptr, str, nullptr);
}
