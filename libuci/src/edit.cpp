/* edit.cpp: changing the in-memory tree (set, delete, lists, rename, reorder, add) */
#include "internal.hpp"

#include <cstdlib>
#include <cstring>

namespace libuci {

namespace {

void mark_complete(uci_ptr *ptr)
{
	ptr->flags = static_cast<decltype(ptr->flags)>(ptr->flags | uci_ptr::UCI_LOOKUP_COMPLETE);
}

/* The change record is made before the tree is touched, so that running out
   of memory leaves both as they were. */
int prepare_record(bool record, uci_history **h, uci_command cmd, const char *section,
                   const char *option, const char *value)
{
	*h = nullptr;
	if (!record)
		return UCI_OK;
	*h = history_new(cmd, section, option, value);
	return *h ? UCI_OK : UCI_ERR_MEM;
}

void commit_record(uci_package *p, uci_history *h)
{
	if (h)
		list_add_tail(&p->history, &h->e.list);
}

/* The tree could not be changed: the prepared record goes too. */
int out_of_memory(uci_history *h)
{
	if (h)
		history_free(h);
	return UCI_ERR_MEM;
}

/* The edit took: ptr points at what it made or changed, and the record
   joins the package's pending changes. */
int edit_done(uci_package *p, uci_ptr *ptr, uci_element *last, uci_history *h)
{
	ptr->last = last;
	mark_complete(ptr);
	commit_record(p, h);
	return UCI_OK;
}

/* Puts o, just appended to the section, in the place of old (when there is
   one) in the tree and in ptr, whose option string may be old's name. */
void replace_option(uci_ptr *ptr, uci_option *old, uci_option *o)
{
	if (old) {
		if (ptr->option == old->e.name)
			ptr->option = o->e.name;
		option_free(old);
	}
	ptr->o = o;
}

/* Delete and rename need an existing section or option. */
int check_target_exists(const uci_ptr *ptr)
{
	if (!ptr->p)
		return UCI_ERR_INVAL;
	if ((ptr->section && !ptr->s) || (ptr->option && !ptr->o))
		return UCI_ERR_NOTFOUND;
	return ptr->section ? UCI_OK : UCI_ERR_INVAL;
}

} /* namespace */

int edit_set(uci_context *, uci_ptr *ptr, bool record)
{
	uci_package *p = ptr->p;
	const char *value = ptr->value;
	if (!p || !value || !valid_text(value))
		return UCI_ERR_INVAL;
	uci_history *h;

	if (ptr->option) {
		uci_section *s = ptr->s;
		uci_option *old = ptr->o;
		if (!s || !valid_name(ptr->option))
			return UCI_ERR_INVAL;
		if (old && old->type == UCI_TYPE_STRING && strcmp(old->v.string, value) == 0) {
			ptr->last = &old->e;
			return UCI_OK;
		}
		int r = prepare_record(record, &h, UCI_CMD_CHANGE, s->e.name, ptr->option, value);
		if (r)
			return r;
		/* A changed option is made anew at the end of the section, replacing
		   a list by a single string. */
		uci_option *o = option_new_string(s, ptr->option, value);
		if (!o)
			return out_of_memory(h);
		replace_option(ptr, old, o);
		return edit_done(p, ptr, &o->e, h);
	}

	if (!ptr->section || !valid_type(value))
		return UCI_ERR_INVAL;
	uci_section *s = ptr->s;
	if (!s && !valid_name(ptr->section))
		return UCI_ERR_INVAL;
	int r = prepare_record(record, &h, UCI_CMD_CHANGE, s ? s->e.name : ptr->section, nullptr, value);
	if (r)
		return r;
	if (s) {
		char *t = strdup(value);
		if (!t)
			return out_of_memory(h);
		free(s->type);
		s->type = t;
	} else {
		s = section_new(p, value, ptr->section);
		if (!s)
			return out_of_memory(h);
		ptr->s = s;
	}
	return edit_done(p, ptr, &s->e, h);
}

int edit_delete(uci_context *, uci_ptr *ptr, bool record)
{
	uci_package *p = ptr->p;
	int r = check_target_exists(ptr);
	if (r)
		return r;
	uci_section *s = ptr->s;
	uci_history *h;
	r = prepare_record(record, &h, UCI_CMD_REMOVE, s->e.name, ptr->o ? ptr->o->e.name : nullptr, nullptr);
	if (r)
		return r;
	if (ptr->o) {
		option_free(ptr->o);
		ptr->o = nullptr;
		ptr->last = &s->e;
	} else {
		section_free(s);
		ptr->s = nullptr;
		ptr->last = &p->e;
	}
	commit_record(p, h);
	return UCI_OK;
}

int edit_add_list(uci_context *, uci_ptr *ptr, bool record)
{
	uci_package *p = ptr->p;
	const char *value = ptr->value;
	uci_section *s = ptr->s;
	if (!p || !value || !valid_text(value) || !s || !ptr->option || !valid_name(ptr->option))
		return UCI_ERR_INVAL;
	uci_history *h;
	int r = prepare_record(record, &h, UCI_CMD_LIST_ADD, s->e.name, ptr->option, value);
	if (r)
		return r;

	uci_option *old = ptr->o;
	if (old && old->type == UCI_TYPE_LIST) {
		if (!option_list_append(old, value))
			return out_of_memory(h);
	} else {
		/* A new list, or a string turned into a list that starts with the old
		   value; it goes to the end of the section. */
		uci_option *o = option_new_list(s, ptr->option);
		if (!o || (old && !option_list_append(o, old->v.string)) || !option_list_append(o, value)) {
			if (o)
				option_free(o);
			return out_of_memory(h);
		}
		replace_option(ptr, old, o);
	}
	return edit_done(p, ptr, &ptr->o->e, h);
}

int edit_rename(uci_context *, uci_ptr *ptr, bool record)
{
	uci_package *p = ptr->p;
	int r = check_target_exists(ptr);
	if (r)
		return r;
	if (!ptr->value || !valid_name(ptr->value))
		return UCI_ERR_INVAL;
	uci_section *s = ptr->s;
	uci_element *e = ptr->o ? &ptr->o->e : &s->e;
	/* Two sections (or options) of one name could not be told apart, and a
	   commit would merge them. */
	uci_element *same = nullptr;
	if (ptr->o) {
		if (uci_option *o = find_option(s, ptr->value))
			same = &o->e;
	} else if (uci_section *other = find_section(p, ptr->value)) {
		same = &other->e;
	}
	if (same && same != e)
		return UCI_ERR_DUPLICATE;
	char *name = strdup(ptr->value);
	if (!name)
		return UCI_ERR_MEM;
	uci_history *h;
	/* Recorded under the old name, which is what the change file knows. */
	r = prepare_record(record, &h, UCI_CMD_RENAME, s->e.name, ptr->o ? ptr->o->e.name : nullptr, ptr->value);
	if (r) {
		free(name);
		return r;
	}
	/* The record's strings may be the old name itself, about to be freed. */
	if (ptr->option == e->name)
		ptr->option = name;
	if (ptr->section == e->name)
		ptr->section = name;
	free(e->name);
	e->name = name;
	if (!ptr->o)
		s->anonymous = false;
	commit_record(p, h);
	return UCI_OK;
}

int edit_reorder(uci_context *, uci_section *s, int pos, bool record)
{
	if (!s || pos < 0)
		return UCI_ERR_INVAL;
	uci_package *p = s->package;
	uci_history *h;
	char text[16];
	snprintf(text, sizeof text, "%d", pos);
	int r = prepare_record(record, &h, UCI_CMD_REORDER, s->e.name, nullptr, text);
	if (r)
		return r;

	/* Re-inserted before the section then at pos; at or past the end it
	   goes last. */
	list_del(&s->e.list);
	uci_list *at = p->sections.next;
	for (int i = 0; i < pos && at != &p->sections; i++)
		at = at->next;
	list_insert_before(at, &s->e.list);
	commit_record(p, h);
	return UCI_OK;
}

} /* namespace libuci */

using namespace libuci;

namespace {

/* The common frame of the record-based edits: reset the error, look the
   record up if the caller has not, and record the change when the package
   keeps saved changes. */
int run_edit(uci_context *ctx, uci_ptr *ptr, int (*edit)(uci_context *, uci_ptr *, bool))
{
	if (int r = start_record_call(ctx, ptr))
		return r;
	return ctx->err = edit(ctx, ptr, ptr->p->has_history);
}

} /* namespace */

extern "C" int uci_set(uci_context *ctx, uci_ptr *ptr)
{
	return run_edit(ctx, ptr, edit_set);
}

extern "C" int uci_delete(uci_context *ctx, uci_ptr *ptr)
{
	return run_edit(ctx, ptr, edit_delete);
}

extern "C" int uci_add_list(uci_context *ctx, uci_ptr *ptr)
{
	return run_edit(ctx, ptr, edit_add_list);
}

extern "C" int uci_rename(uci_context *ctx, uci_ptr *ptr)
{
	return run_edit(ctx, ptr, edit_rename);
}

extern "C" int uci_reorder_section(uci_context *ctx, uci_section *s, int pos)
{
	if (int r = start_call(ctx, s != nullptr))
		return r;
	return ctx->err = edit_reorder(ctx, s, pos, s->package->has_history);
}

extern "C" int uci_add_section(uci_context *ctx, uci_package *p, const char *type, uci_section **res)
{
	if (int r = start_call(ctx, p && type && valid_type(type)))
		return r;
	uci_section *s = section_new(p, type, nullptr);
	if (!s)
		return ctx->err = UCI_ERR_MEM;
	uci_history *h = nullptr;
	if (!section_name_generated(s) ||
	    (p->has_history && !(h = history_new(UCI_CMD_ADD, s->e.name, nullptr, type)))) {
		section_free(s);
		return ctx->err = UCI_ERR_MEM;
	}
	if (h)
		list_add_tail(&p->history, &h->e.list);
	if (res)
		*res = s;
	return UCI_OK;
}
