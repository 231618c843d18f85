/* tree.cpp: the in-memory tree of packages, sections, options and recorded changes */
#include "internal.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace libuci {

// An empty list is a head linked to itself, and an unlinked node has the same shape, so no link is
// null once initialised.
void list_init(uci_list *l)
{
	l->next = l;
	l->prev = l;
}

// The node must not be in a list already, since its old neighbours are not updated. pos->prev is
// read before it is overwritten.
void list_insert_before(uci_list *pos, uci_list *n)
{
	n->next = pos;
	n->prev = pos->prev;
	pos->prev->next = n;
	pos->prev = n;
}

// The list is circular, so the place before the head is the end.
void list_add_tail(uci_list *head, uci_list *n)
{
	list_insert_before(head, n);
}

/* Leaves the node linked to itself, so a second unlink is harmless. */
void list_del(uci_list *n)
{
	n->prev->next = n->next;
	n->next->prev = n->prev;
	list_init(n);
}

char *dup_str(const char *s)
{
	return s ? strdup(s) : nullptr;
}

namespace {

/* Allocates a zeroed object whose first member is an element; the name is
   copied (a null name stays null). */
void *element_new(size_t size, uci_type type, const char *name)
{
	char *copy = nullptr;
	if (name) {
		copy = strdup(name);
		if (!copy)
			return nullptr;
	}
	uci_element *e = static_cast<uci_element *>(calloc(1, size));
	if (!e) {
		free(copy);
		return nullptr;
	}
	// The self-link lets element_free unlink an element that was never put into a list.
	list_init(&e->list);
	e->type = type;
	e->name = copy;
	return e;
}

// Releases just the links, the name and the block itself; whatever else the object owns has to be
// freed first. The element is the first member, so its address is the one calloc returned.
void element_free(uci_element *e)
{
	list_del(&e->list);
	free(e->name);
	free(e);
}

/* One step of the generated-name hash: h*33 + byte over the platform's char,
   top bit cleared after each string. */
uint32_t name_hash(uint32_t h, const char *s)
{
	for (; *s; s++)
		h = h * 33u + static_cast<uint32_t>(static_cast<int>(static_cast<char>(*s)));
	return h & 0x7fffffffu;
}

} /* namespace */

// The new package is in no list yet; the caller links it.
uci_package *package_new(uci_context *ctx, const char *name)
{
	uci_package *p = static_cast<uci_package *>(element_new(sizeof(uci_package), UCI_TYPE_PACKAGE, name));
	if (!p)
		return nullptr;
	list_init(&p->sections);
	list_init(&p->history);
	list_init(&p->saved_history);
	p->ctx = ctx;
	p->backend = ctx ? ctx->backend : nullptr;
	return p;
}

void package_free(uci_package *p)
{
	if (!p)
		return;
	// section_free unlinks the section it frees, so the head's next moves on and the loop ends.
	while (!uci_list_empty(&p->sections))
		section_free(uci_to_section(list_to_element(p->sections.next)));
	history_list_free(&p->history);
	history_list_free(&p->saved_history);
	free(p->path);
	element_free(&p->e);
}

uci_section *section_new(uci_package *p, const char *type, const char *name)
{
	char *t = strdup(type);
	if (!t)
		return nullptr;
	uci_section *s = static_cast<uci_section *>(element_new(sizeof(uci_section), UCI_TYPE_SECTION, name));
	if (!s) {
		free(t);
		return nullptr;
	}
	list_init(&s->options);
	s->package = p;
	s->type = t;
	// Stays set after section_name_generated has given the section a name.
	s->anonymous = (name == nullptr);
	list_add_tail(&p->sections, &s->e.list);
	// section_free does not lower this count, so freeing a section does not make its number
	// available again.
	p->n_section++;
	return s;
}

void section_free(uci_section *s)
{
	while (!uci_list_empty(&s->options))
		option_free(uci_to_option(list_to_element(s->options.next)));
	free(s->type);
	element_free(&s->e);
}

// A list option adds its name to the hash but not its items. Later changes to the options leave
// the name as it is.
bool section_name_generated(uci_section *s)
{
	uint32_t h = name_hash(5381, s->type);
	uci_element *e;
	uci_foreach_element(&s->options, e) {
		h = name_hash(h, e->name);
		uci_option *o = uci_to_option(e);
		if (o->type == UCI_TYPE_STRING)
			h = name_hash(h, o->v.string);
	}
	char name[32];
	// section_new has already counted this section, so the first section of a new package, if
	// anonymous, goes from 1 to 2 and its name starts with cfg02. The tick stays even when the
	// copy below fails.
	int counter = ++s->package->n_section;
	snprintf(name, sizeof name, "cfg%02x%04x", static_cast<unsigned>(counter), static_cast<unsigned>(h & 0xffff));
	char *copy = strdup(name);
	if (!copy)
		return false;
	free(s->e.name);
	s->e.name = copy;
	return true;
}

// Does not look for an option of the same name. The value is copied before anything is linked, so
// cmd_option can add the new option first and free the old one only on success.
uci_option *option_new_string(uci_section *s, const char *name, const char *value)
{
	char *v = strdup(value);
	if (!v)
		return nullptr;
	uci_option *o = static_cast<uci_option *>(element_new(sizeof(uci_option), UCI_TYPE_OPTION, name));
	if (!o) {
		free(v);
		return nullptr;
	}
	o->section = s;
	o->type = UCI_TYPE_STRING;
	o->v.string = v;
	list_add_tail(&s->options, &o->e.list);
	return o;
}

uci_option *option_new_list(uci_section *s, const char *name)
{
	uci_option *o = static_cast<uci_option *>(element_new(sizeof(uci_option), UCI_TYPE_OPTION, name));
	if (!o)
		return nullptr;
	o->section = s;
	o->type = UCI_TYPE_LIST;
	list_init(&o->v.list);
	list_add_tail(&s->options, &o->e.list);
	return o;
}

bool option_list_append(uci_option *o, const char *value)
{
	uci_element *item = static_cast<uci_element *>(element_new(sizeof(uci_element), UCI_TYPE_ITEM, value));
	if (!item)
		return false;
	list_add_tail(&o->v.list, &item->list);
	return true;
}

void option_free(uci_option *o)
{
	// o->type tells which member of v is in use; o->e.type is UCI_TYPE_OPTION for both kinds.
	if (o->type == UCI_TYPE_LIST) {
		while (!uci_list_empty(&o->v.list))
			element_free(list_to_element(o->v.list.next));
	} else {
		free(o->v.string);
	}
	element_free(&o->e);
}

uci_history *history_new(uci_command cmd, const char *section, const char *option, const char *value)
{
	char *sec = dup_str(section);
	char *val = dup_str(value);
	uci_history *h = nullptr;
	// A null copy is a failure only when there was a string to copy. The option name is kept as
	// the element's own name.
	if ((!section || sec) && (!value || val))
		h = static_cast<uci_history *>(element_new(sizeof(uci_history), UCI_TYPE_HISTORY, option));
	if (!h) {
		free(sec);
		free(val);
		return nullptr;
	}
	h->cmd = cmd;
	h->section = sec;
	h->value = val;
	return h;
}

void history_free(uci_history *h)
{
	free(h->section);
	free(h->value);
	element_free(&h->e);
}

// The head itself is not freed and ends up as a valid empty list.
void history_list_free(uci_list *l)
{
	while (!uci_list_empty(l))
		history_free(uci_to_history(list_to_element(l->next)));
}

namespace {

/* The first element of list called name; unnamed ones never match. */
uci_element *find_named(uci_list *list, const char *name)
{
	uci_element *e;
	uci_foreach_element(list, e) {
		// An anonymous section has a null name until close_section names it, and strcmp must not
		// see that.
		if (e->name && strcmp(e->name, name) == 0)
			return e;
	}
	return nullptr;
}

} /* namespace */

uci_section *find_section(uci_package *p, const char *name)
{
	uci_element *e = find_named(&p->sections, name);
	return e ? uci_to_section(e) : nullptr;
}

uci_option *find_option(uci_section *s, const char *name)
{
	uci_element *e = find_named(&s->options, name);
	return e ? uci_to_option(e) : nullptr;
}

// Sees only packages linked into ctx->root. Those still being parsed sit in the parser's own list,
// which start_package searches separately.
uci_package *find_package(uci_context *ctx, const char *name)
{
	uci_element *e = find_named(&ctx->root, name);
	return e ? uci_to_package(e) : nullptr;
}

} /* namespace libuci */
