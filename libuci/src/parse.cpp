/* parse.cpp: the configuration file parser and uci_import */
#include "internal.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace libuci {

namespace {

/* Section names of the package being parsed, hashed, so that re-opening a
   section by name stays cheap in packages with many sections. */
struct section_index {
	uci_section **slots = nullptr;
	size_t cap = 0;
	size_t used = 0;
};

uint32_t str_hash(const char *s)
{
	uint32_t h = 2166136261u;
	for (; *s; s++)
		h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
	return h;
}

void index_free(section_index &ix)
{
	free(ix.slots);
	ix = section_index{};
}

bool index_put_slot(uci_section **slots, size_t cap, uci_section *s)
{
	size_t i = str_hash(s->e.name) & (cap - 1);
	while (slots[i]) {
		if (slots[i] == s)
			return true;
		i = (i + 1) & (cap - 1);
	}
	slots[i] = s;
	return false;
}

bool index_insert(section_index &ix, uci_section *s)
{
	if ((ix.used + 1) * 2 > ix.cap) {
		size_t cap = ix.cap ? ix.cap * 2 : 64;
		uci_section **slots = static_cast<uci_section **>(calloc(cap, sizeof *slots));
		if (!slots)
			return false;
		for (size_t i = 0; i < ix.cap; i++) {
			if (ix.slots[i])
				index_put_slot(slots, cap, ix.slots[i]);
		}
		free(ix.slots);
		ix.slots = slots;
		ix.cap = cap;
	}
	if (!index_put_slot(ix.slots, ix.cap, s))
		ix.used++;
	return true;
}

uci_section *index_find(const section_index &ix, const char *name)
{
	if (!ix.cap)
		return nullptr;
	size_t i = str_hash(name) & (ix.cap - 1);
	while (ix.slots[i]) {
		if (strcmp(ix.slots[i]->e.name, name) == 0)
			return ix.slots[i];
		i = (i + 1) & (ix.cap - 1);
	}
	return nullptr;
}

bool is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

struct parser {
	uci_context *ctx;
	FILE *in;
	const parse_request *req;
	uci_list *out;

	char *phys = nullptr;     /* getline's buffer */
	size_t phys_cap = 0;
	buf line;                 /* the current line, continuation lines joined */
	size_t pos = 0;           /* cursor in line; one past its end after the last token */
	int lineno = 0;
	bool stmt_end = false;    /* a ';' ended the statement */
	bool line_end = false;    /* end of line or a comment reached */

	uci_package *pkg = nullptr;
	uci_section *sec = nullptr;
	section_index index;

	buf args[3];
	buf extra;
};

/* Reads one physical line and appends it to p.line. *got is false at the end
   of the input. A CR right before the LF goes; a NUL byte ends the line. */
int read_physical(parser &p, bool *got)
{
	size_t len;
	int r = read_line(p.in, &p.phys, &p.phys_cap, got, &len);
	if (r || !*got)
		return r;
	p.lineno++;
	len = strnlen(p.phys, len);
	return buf_append(p.line, p.phys, len) ? UCI_OK : UCI_ERR_MEM;
}

/* A backslash at p.pos is the last byte of the line: drop it and join the
   next line at that point. */
int join_next(parser &p)
{
	p.line.len = p.pos;
	p.line.data[p.pos] = '\0';
	bool got;
	return read_physical(p, &got);
}

int parse_error(parser &p, const char *reason, size_t byte)
{
	uci_parse_context *pc = p.ctx->pctx;
	pc->reason = reason;
	pc->line = p.lineno;
	pc->byte = static_cast<int>(byte);
	if (p.ctx->flags & UCI_FLAG_PERROR)
		fprintf(stderr, "Parse error (%s) at line %d, byte %d\n", reason, pc->line, pc->byte);
	return UCI_ERR_PARSE;
}

bool at_continuation(const parser &p)
{
	return p.pos + 1 == p.line.len && p.line.data[p.pos] == '\\';
}

/* A '#' at p.pos ends the line (the rest is a comment), a ';' the statement
   (and is taken). False for any other byte. */
bool at_statement_end(parser &p)
{
	char c = p.line.data[p.pos];
	if (c == '#') {
		p.line_end = true;
		return true;
	}
	if (c == ';') {
		p.pos++;
		p.stmt_end = true;
		return true;
	}
	return false;
}

/* Takes the byte at p.pos into out. A backslash there joins the next line
   when it is the last byte of the line, and otherwise takes the byte after
   it literally. */
int take_byte(parser &p, buf &out)
{
	size_t at = p.pos;
	if (p.line.data[at] == '\\') {
		if (at_continuation(p))
			return join_next(p);
		at++;
	}
	if (!buf_push(out, p.line.data[at]))
		return UCI_ERR_MEM;
	p.pos = at + 1;
	return UCI_OK;
}

/* Reads the next argument of the statement into out, applying the quoting
   rules. *have is false when the statement has no more arguments; *start is
   where the argument began (or where it was expected). */
int next_arg(parser &p, buf &out, bool *have, size_t *start)
{
	*have = false;
	*start = p.pos;
	if (p.stmt_end || p.line_end)
		return UCI_OK;
	for (;;) {
		if (p.pos < p.line.len && is_blank(p.line.data[p.pos])) {
			p.pos++;
		} else if (p.pos < p.line.len && at_continuation(p)) {
			int r = join_next(p);
			if (r)
				return r;
		} else {
			break;
		}
	}
	*start = p.pos;
	if (p.pos >= p.line.len) {
		p.line_end = true;
		return UCI_OK;
	}
	if (at_statement_end(p))
		return UCI_OK;

	*have = true;
	buf_clear(out);
	if (!buf_reserve(out, 0))
		return UCI_ERR_MEM;
	for (;;) {
		if (p.pos >= p.line.len) {
			p.line_end = true;
			p.pos = p.line.len + 1;
			return UCI_OK;
		}
		char c = p.line.data[p.pos];
		if (is_blank(c)) {
			p.pos++;
			return UCI_OK;
		}
		if (at_statement_end(p))
			return UCI_OK;
		if (c == '\'') {
			/* Everything up to the next quote is literal; no escapes. */
			p.pos++;
			const char *q = static_cast<const char *>(memchr(p.line.data + p.pos, '\'', p.line.len - p.pos));
			if (!q)
				return parse_error(p, "unterminated '", p.line.len);
			size_t n = static_cast<size_t>(q - (p.line.data + p.pos));
			if (!buf_append(out, p.line.data + p.pos, n))
				return UCI_ERR_MEM;
			p.pos += n + 1;
			continue;
		}
		if (c == '"') {
			p.pos++;
			for (;;) {
				if (p.pos >= p.line.len)
					return parse_error(p, "unterminated \"", p.line.len);
				if (p.line.data[p.pos] == '"') {
					p.pos++;
					break;
				}
				if (int r = take_byte(p, out))
					return r;
			}
			continue;
		}
		if (int r = take_byte(p, out))
			return r;
	}
}

/* The statement must end here; in non-strict mode extra arguments are
   skipped silently. */
int expect_end(parser &p)
{
	bool have;
	size_t start;
	for (;;) {
		int r = next_arg(p, p.extra, &have, &start);
		if (r || !have)
			return r;
		if (p.ctx->flags & UCI_FLAG_STRICT)
			return parse_error(p, "too many arguments", start);
	}
}

int record(parser &p, uci_command cmd, const char *section, const char *option, const char *value)
{
	if (!p.req->merge || !p.pkg->has_history)
		return UCI_OK;
	uci_history *h = history_new(cmd, section, option, value);
	if (!h)
		return UCI_ERR_MEM;
	list_add_tail(&p.pkg->history, &h->e.list);
	return UCI_OK;
}

/* Closes the current section. An anonymous one gets its generated name now,
   from its type and options as they stand at its end. */
int close_section(parser &p)
{
	uci_section *s = p.sec;
	p.sec = nullptr;
	if (!s || s->e.name)
		return UCI_OK;
	if (!section_name_generated(s) || !index_insert(p.index, s))
		return UCI_ERR_MEM;
	/* A merged anonymous section is only addressable now that it has a
	   name, so its changes are recorded at once. */
	int r = record(p, UCI_CMD_ADD, s->e.name, nullptr, s->type);
	uci_element *e;
	uci_foreach_element(&s->options, e) {
		if (r)
			return r;
		uci_option *o = uci_to_option(e);
		if (o->type == UCI_TYPE_STRING) {
			r = record(p, UCI_CMD_CHANGE, s->e.name, o->e.name, o->v.string);
		} else {
			uci_element *item;
			uci_foreach_element(&o->v.list, item) {
				if (!r)
					r = record(p, UCI_CMD_LIST_ADD, s->e.name, o->e.name, item->name);
			}
		}
	}
	return r;
}

int start_package(parser &p, const char *name)
{
	int r = close_section(p);
	if (r)
		return r;
	if (p.req->check_loaded && find_package(p.ctx, name))
		return UCI_ERR_DUPLICATE;
	uci_element *e;
	uci_foreach_element(p.out, e) {
		if (strcmp(e->name, name) == 0)
			return UCI_ERR_DUPLICATE;
	}
	uci_package *pkg = package_new(p.ctx, name);
	if (!pkg)
		return UCI_ERR_MEM;
	list_add_tail(p.out, &pkg->e.list);
	p.pkg = pkg;
	index_free(p.index);
	return UCI_OK;
}

/* The next argument, which the statement must have and valid must accept. */
int required_arg(parser &p, buf &out, bool (*valid)(const char *))
{
	bool have;
	size_t start;
	int r = next_arg(p, out, &have, &start);
	if (r)
		return r;
	if (!have)
		return parse_error(p, "insufficient arguments", start);
	if (!valid(out.data))
		return parse_error(p, "invalid character in field", start);
	return UCI_OK;
}

int cmd_package(parser &p)
{
	int r = required_arg(p, p.args[0], valid_name);
	if (r || (r = expect_end(p)))
		return r;
	if (p.req->single)
		return UCI_OK;
	return start_package(p, p.args[0].data);
}

int cmd_config(parser &p)
{
	bool named;
	size_t start;
	if (!p.pkg && !p.req->name)
		return parse_error(p, "attempting to import a file without a package name", p.pos);
	int r = required_arg(p, p.args[0], valid_type);
	if (r || (r = next_arg(p, p.args[1], &named, &start)))
		return r;
	named = named && p.args[1].len > 0;
	if (named && !valid_name(p.args[1].data))
		return parse_error(p, "invalid character in field", start);
	if ((r = expect_end(p)))
		return r;

	if (!p.pkg && (r = start_package(p, p.req->name)))
		return r;
	if ((r = close_section(p)))
		return r;
	const char *type = p.args[0].data;
	const char *name = named ? p.args[1].data : nullptr;
	uci_section *s = name ? index_find(p.index, name) : nullptr;
	if (s) {
		/* The same name again re-opens the section: new type, more options. */
		char *t = strdup(type);
		if (!t)
			return UCI_ERR_MEM;
		free(s->type);
		s->type = t;
	} else {
		s = section_new(p.pkg, type, name);
		if (!s)
			return UCI_ERR_MEM;
		if (name && !index_insert(p.index, s))
			return UCI_ERR_MEM;
	}
	p.sec = s;
	return name ? record(p, UCI_CMD_CHANGE, name, nullptr, type) : UCI_OK;
}

int cmd_option(parser &p, bool list)
{
	bool have;
	size_t start;
	if (!p.sec)
		return parse_error(p, "option/list command found before the first section", p.pos);
	int r = required_arg(p, p.args[0], valid_name);
	if (r || (r = next_arg(p, p.args[1], &have, &start)))
		return r;
	if (!have)
		buf_clear(p.args[1]);
	if (!buf_reserve(p.args[1], 0))
		return UCI_ERR_MEM;
	if ((r = expect_end(p)))
		return r;

	const char *name = p.args[0].data;
	const char *value = p.args[1].data;
	uci_option *old = find_option(p.sec, name);
	if (list && old && old->type == UCI_TYPE_LIST) {
		if (!option_list_append(old, value))
			return UCI_ERR_MEM;
	} else if (list) {
		/* A new list, or a string turned into a list with the old value
		   first; either way it goes to the end of the section. */
		uci_option *o = option_new_list(p.sec, name);
		if (!o)
			return UCI_ERR_MEM;
		if ((old && !option_list_append(o, old->v.string)) || !option_list_append(o, value)) {
			option_free(o);
			return UCI_ERR_MEM;
		}
		if (old)
			option_free(old);
	} else {
		/* A repeated option is re-created at the end; the later value wins. */
		if (!option_new_string(p.sec, name, value))
			return UCI_ERR_MEM;
		if (old)
			option_free(old);
	}
	if (!p.sec->e.name)
		return UCI_OK;
	return record(p, list ? UCI_CMD_LIST_ADD : UCI_CMD_CHANGE, p.sec->e.name, name, value);
}

bool is_cmd(const buf &b, const char *full)
{
	return strcmp(b.data, full) == 0 || (b.len == 1 && b.data[0] == full[0]);
}

int parse_statement(parser &p)
{
	bool have;
	size_t start;
	int r = next_arg(p, p.args[2], &have, &start);
	if (r || !have)
		return r;
	if (is_cmd(p.args[2], "package"))
		return cmd_package(p);
	if (is_cmd(p.args[2], "config"))
		return cmd_config(p);
	if (is_cmd(p.args[2], "option"))
		return cmd_option(p, false);
	if (is_cmd(p.args[2], "list"))
		return cmd_option(p, true);
	return parse_error(p, "invalid command", start);
}

int parse_all(parser &p)
{
	for (;;) {
		buf_clear(p.line);
		if (!buf_reserve(p.line, 0))
			return UCI_ERR_MEM;
		bool got;
		int r = read_physical(p, &got);
		if (r)
			return r;
		if (!got)
			break;
		p.pos = 0;
		p.line_end = false;
		while (!p.line_end) {
			p.stmt_end = false;
			r = parse_statement(p);
			if (r == UCI_ERR_PARSE && !(p.ctx->flags & UCI_FLAG_STRICT)) {
				/* The rest of a faulty line is skipped; what came before it
				   on the line stays. */
				break;
			}
			if (r)
				return r;
			/* A statement that did not end at ';' took the rest of the line. */
			if (!p.stmt_end)
				break;
		}
	}
	int r = close_section(p);
	if (r)
		return r;
	if (!p.pkg && p.req->name)
		return start_package(p, p.req->name);
	return UCI_OK;
}

} /* namespace */

void parse_reset(uci_context *ctx)
{
	if (ctx->pctx)
		*ctx->pctx = uci_parse_context{};
}

int parse_stream(uci_context *ctx, FILE *in, const parse_request &req, uci_list *out)
{
	if (!ctx->pctx) {
		ctx->pctx = static_cast<uci_parse_context *>(calloc(1, sizeof(uci_parse_context)));
		if (!ctx->pctx)
			return UCI_ERR_MEM;
	}
	parse_reset(ctx);

	parser p;
	p.ctx = ctx;
	p.in = in;
	p.req = &req;
	p.out = out;
	int r = UCI_OK;
	if (req.merge) {
		p.pkg = req.merge;
		uci_element *e;
		uci_foreach_element(&req.merge->sections, e) {
			if (e->name && !index_insert(p.index, uci_to_section(e))) {
				r = UCI_ERR_MEM;
				break;
			}
		}
	}
	if (!r)
		r = parse_all(p);

	free(p.phys);
	buf_free(p.line);
	for (buf &b : p.args)
		buf_free(b);
	buf_free(p.extra);
	index_free(p.index);
	if (r) {
		while (!uci_list_empty(out))
			package_free(uci_to_package(list_to_element(out->next)));
	}
	return r;
}

} /* namespace libuci */

using namespace libuci;

extern "C" int uci_import(uci_context *ctx, FILE *stream, const char *name, uci_package **package, bool single)
{
	if (int r = start_call(ctx, stream && (!name || valid_type(name))))
		return r;

	parse_request req{};
	req.name = name;
	req.single = single;
	req.check_loaded = true;
	if (single && package && *package)
		req.merge = *package;

	uci_list parsed;
	list_init(&parsed);
	int r = parse_stream(ctx, stream, req, &parsed);
	if (r)
		return ctx->err = r;

	uci_package *last = req.merge;
	while (!uci_list_empty(&parsed)) {
		uci_element *e = list_to_element(parsed.next);
		list_del(&e->list);
		list_add_tail(&ctx->root, &e->list);
		last = uci_to_package(e);
	}
	if (package)
		*package = last;
	return UCI_OK;
}
