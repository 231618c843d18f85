/* history.cpp: change files (saved changes): writing, reading and applying, reverting */
#include "internal.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace libuci {

namespace {

char prefix_of(uci_command cmd)
{
	switch (cmd) {
	case UCI_CMD_ADD: return '+';
	case UCI_CMD_REMOVE: return '-';
	case UCI_CMD_RENAME: return '@';
	case UCI_CMD_REORDER: return '^';
	case UCI_CMD_LIST_ADD: return '|';
	case UCI_CMD_CHANGE: break;
	}
	return 0;
}

/* Splits one change line (newline already gone) in place. Lines that are
   malformed or that no change kind can use are refused. */
bool parse_change(char *line, uci_command *cmd, uci_ptr *ptr)
{
	switch (*line) {
	case '+': *cmd = UCI_CMD_ADD; break;
	case '-': *cmd = UCI_CMD_REMOVE; break;
	case '@': *cmd = UCI_CMD_RENAME; break;
	case '|': *cmd = UCI_CMD_LIST_ADD; break;
	case '^': *cmd = UCI_CMD_REORDER; break;
	default: *cmd = UCI_CMD_CHANGE; break;
	}
	if (*cmd != UCI_CMD_CHANGE)
		line++;
	memset(ptr, 0, sizeof *ptr);
	if (!split_lookup_string(line, ptr))
		return false;
	if (!ptr->section || (ptr->flags & uci_ptr::UCI_LOOKUP_EXTENDED))
		return false;
	switch (*cmd) {
	case UCI_CMD_RENAME:
		return ptr->value && valid_name(ptr->value);
	case UCI_CMD_REORDER:
		return ptr->value && !ptr->option;
	case UCI_CMD_LIST_ADD:
		return ptr->option != nullptr;
	default:
		return true;
	}
}

bool parse_position(const char *text, int *pos)
{
	if (!*text)
		return false;
	long v = 0;
	for (const char *c = text; *c; c++) {
		if (*c < '0' || *c > '9')
			return false;
		v = v * 10 + (*c - '0');
		if (v > 0x7fffffff)
			v = 0x7fffffff;
	}
	*pos = static_cast<int>(v);
	return true;
}

/* Applies one parsed change to p without recording it. *applied tells
   whether it took effect; only running out of memory is an error. */
int apply_change(uci_context *ctx, uci_package *p, uci_command cmd, uci_ptr *ptr, bool *applied)
{
	*applied = false;
	ptr->p = p;
	ptr->flags = uci_ptr::UCI_LOOKUP_DONE;
	resolve_in_package(ptr);
	int r = UCI_ERR_INVAL;
	switch (cmd) {
	case UCI_CMD_CHANGE:
		r = edit_set(ctx, ptr, false);
		break;
	case UCI_CMD_ADD:
		r = edit_set(ctx, ptr, false);
		if (r == UCI_OK && ptr->s)
			ptr->s->anonymous = true;
		break;
	case UCI_CMD_REMOVE:
		r = edit_delete(ctx, ptr, false);
		break;
	case UCI_CMD_RENAME:
		r = edit_rename(ctx, ptr, false);
		break;
	case UCI_CMD_LIST_ADD:
		r = edit_add_list(ctx, ptr, false);
		break;
	case UCI_CMD_REORDER: {
		int pos;
		if (ptr->s && parse_position(ptr->value, &pos))
			r = edit_reorder(ctx, ptr->s, pos, false);
		break;
	}
	}
	if (r == UCI_ERR_MEM)
		return r;
	*applied = (r == UCI_OK);
	return UCI_OK;
}

bool write_all(int fd, const char *data, size_t len)
{
	while (len) {
		ssize_t n = write(fd, data, len);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		data += n;
		len -= static_cast<size_t>(n);
	}
	return true;
}

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* Applies one change file opened read-only, unless it is a file already read
   in this pass (the same directory named twice, or the save directory also
   listed as an overlay): each file counts once. */
int apply_file(uci_context *ctx, uci_package *p, int fd, struct stat *seen, size_t *n_seen, int *applied)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return UCI_OK;
	for (size_t i = 0; i < *n_seen; i++) {
		if (same_file(seen[i], st))
			return UCI_OK;
	}
	seen[(*n_seen)++] = st;
	FILE *f = read_stream(fd);
	if (!f)
		return UCI_OK;
	int r = changes_apply_stream(ctx, p, f, applied);
	fclose(f);
	return r;
}

} /* namespace */

bool changes_format(buf &out, const char *package, const uci_history *h)
{
	char prefix = prefix_of(h->cmd);
	bool ok = true;
	if (prefix)
		ok = buf_push(out, prefix);
	ok = ok && buf_puts(out, package) && buf_push(out, '.') && buf_puts(out, h->section);
	if (ok && h->e.name)
		ok = buf_push(out, '.') && buf_puts(out, h->e.name);
	if (ok && h->value && h->cmd != UCI_CMD_REMOVE)
		ok = buf_push(out, '=') && buf_puts(out, h->value);
	return ok && buf_push(out, '\n');
}

int changes_apply_stream(uci_context *ctx, uci_package *p, FILE *in, int *applied)
{
	char *line = nullptr;
	size_t cap = 0;
	int r = UCI_OK;
	for (;;) {
		bool got;
		r = read_line(in, &line, &cap, &got);
		if (r == UCI_ERR_IO)
			r = UCI_OK; /* what was read so far stays applied */
		if (r || !got)
			break;
		if (!*line)
			continue;

		uci_command cmd;
		uci_ptr ptr;
		if (!parse_change(line, &cmd, &ptr) || strcmp(ptr.package, p->e.name) != 0)
			continue;
		if (ctx->flags & UCI_FLAG_SAVED_HISTORY) {
			uci_history *h = history_new(cmd, ptr.section, ptr.option, ptr.value);
			if (!h) {
				r = UCI_ERR_MEM;
				break;
			}
			list_add_tail(&p->saved_history, &h->e.list);
		}
		bool ok;
		if ((r = apply_change(ctx, p, cmd, &ptr, &ok)))
			break;
		if (ok && applied)
			(*applied)++;
	}
	free(line);
	return r;
}

int changes_apply_all(uci_context *ctx, uci_package *p, int save_fd, int *applied_from_save,
                      bool with_overlays)
{
	size_t n_dirs = 1;
	uci_element *e;
	uci_foreach_element(&ctx->history_path, e)
		n_dirs++;
	struct stat *seen = static_cast<struct stat *>(calloc(n_dirs + 1, sizeof(struct stat)));
	char *save_path = path_join(ctx->savedir, p->e.name);
	if (!seen || !save_path) {
		free(seen);
		free(save_path);
		return UCI_ERR_MEM;
	}
	size_t n_seen = 0;

	/* The save file is read last, but overlays that are the save file itself
	   must not apply it a second time. */
	int own_fd = -1;
	if (save_fd < 0 && open_locked(save_path, O_RDONLY, 0, LOCK_SH, &own_fd) != UCI_OK)
		own_fd = -1;
	int fd = save_fd >= 0 ? save_fd : own_fd;
	struct stat save_st;
	bool have_save = fd >= 0 && fstat(fd, &save_st) == 0;

	uci_list none;
	list_init(&none);
	uci_list *overlays = with_overlays ? &ctx->history_path : &none;
	int r = UCI_OK;
	uci_foreach_element(overlays, e) {
		char *path = path_join(e->name, p->e.name);
		if (!path) {
			r = UCI_ERR_MEM;
			break;
		}
		/* Identified before it is locked: the save file may be held
		   exclusively by this very process (during a commit). */
		int ofd = open(path, O_RDONLY | O_CLOEXEC);
		free(path);
		if (ofd < 0)
			continue;
		struct stat st;
		bool is_save = have_save && fstat(ofd, &st) == 0 && same_file(st, save_st);
		if (!is_save && lock_fd(ofd, LOCK_SH) == UCI_OK)
			r = apply_file(ctx, p, ofd, seen, &n_seen, nullptr);
		close(ofd);
		if (r)
			break;
	}
	int applied = 0;
	if (!r && fd >= 0) {
		n_seen = 0;
		r = apply_file(ctx, p, fd, seen, &n_seen, &applied);
	}
	if (own_fd >= 0)
		close(own_fd);
	if (applied_from_save)
		*applied_from_save = applied;
	free(seen);
	free(save_path);
	return r;
}

int changes_save(uci_context *ctx, uci_package *p)
{
	if (uci_list_empty(&p->history))
		return UCI_OK;

	struct stat st;
	if (stat(ctx->savedir, &st) != 0) {
		/* One level only; when it cannot be made, the open below fails. */
		mkdir(ctx->savedir, UCI_DIRMODE);
	} else if (!S_ISDIR(st.st_mode)) {
		return UCI_ERR_IO;
	}

	buf lines;
	uci_element *e;
	uci_foreach_element(&p->history, e) {
		if (!changes_format(lines, p->e.name, uci_to_history(e))) {
			buf_free(lines);
			return UCI_ERR_MEM;
		}
	}
	char *path = path_join(ctx->savedir, p->e.name);
	if (!path) {
		buf_free(lines);
		return UCI_ERR_MEM;
	}
	int fd;
	int r = open_locked(path, O_WRONLY | O_CREAT | O_APPEND, UCI_FILEMODE, LOCK_EX, &fd);
	free(path);
	if (r) {
		buf_free(lines);
		return UCI_ERR_IO;
	}
	bool ok = write_all(fd, lines.data, lines.len);
	if (close(fd) != 0)
		ok = false;
	buf_free(lines);
	if (!ok)
		return UCI_ERR_IO;
	/* Only once they are on disk are the pending changes forgotten. */
	history_list_free(&p->history);
	return UCI_OK;
}

namespace {

/* Drops the save-file lines that match section/option (all lines when
   section is null). Lines that cannot be read as changes never apply; they
   are kept unless everything is reverted. */
int filter_save_file(uci_context *ctx, const char *name, const char *section, const char *option)
{
	char *path = path_join(ctx->savedir, name);
	if (!path)
		return UCI_ERR_MEM;
	int fd;
	int r = open_locked(path, O_RDWR, 0, LOCK_EX, &fd);
	free(path);
	if (r == UCI_ERR_NOTFOUND)
		return UCI_OK;
	if (r)
		return r;

	FILE *in = read_stream(fd);
	if (!in) {
		close(fd);
		return UCI_ERR_IO;
	}
	buf kept, copy;
	char *line = nullptr;
	size_t cap = 0;
	r = UCI_OK;
	for (;;) {
		bool got;
		r = read_line(in, &line, &cap, &got);
		if (r || !got)
			break;
		buf_clear(copy);
		if (!buf_puts(copy, line)) {
			r = UCI_ERR_MEM;
			break;
		}
		if (!copy.data[0] || !section)
			continue;
		uci_command cmd;
		uci_ptr ptr;
		bool drop = parse_change(copy.data, &cmd, &ptr) && strcmp(ptr.section, section) == 0 &&
			    (!option || (ptr.option && strcmp(ptr.option, option) == 0));
		if (drop)
			continue;
		if (!buf_puts(kept, line) || !buf_push(kept, '\n')) {
			r = UCI_ERR_MEM;
			break;
		}
	}
	free(line);
	fclose(in);
	buf_free(copy);
	if (!r) {
		bool ok = lseek(fd, 0, SEEK_SET) == 0 && ftruncate(fd, 0) == 0 && write_all(fd, kept.data, kept.len);
		if (!ok)
			r = UCI_ERR_IO;
	}
	buf_free(kept);
	if (close(fd) != 0 && !r)
		r = UCI_ERR_IO;
	return r;
}

} /* namespace */

} /* namespace libuci */

using namespace libuci;

extern "C" int uci_revert(uci_context *ctx, uci_ptr *ptr)
{
	int r = start_record_call(ctx, ptr);
	if (r)
		return r;
	uci_package *p = ptr->p;
	if (!p->has_history)
		return ctx->err = UCI_ERR_INVAL;
	if ((r = changes_save(ctx, p)))
		return ctx->err = r;

	/* The package is about to be freed; keep what the filter and the reload
	   need, and remember which record strings lived inside it. */
	bool pkg_inside = ptr->package == p->e.name;
	bool sec_inside = ptr->s && ptr->section == ptr->s->e.name;
	bool opt_inside = ptr->o && ptr->option == ptr->o->e.name;
	char *name = strdup(p->e.name);
	char *section = dup_str(ptr->s ? ptr->s->e.name : ptr->section);
	char *option = dup_str(ptr->option);
	if (!name || (!section && ptr->section) || (!option && ptr->option)) {
		free(name);
		free(section);
		free(option);
		return ctx->err = UCI_ERR_MEM;
	}
	package_free(p);
	ptr->p = nullptr;
	ptr->s = nullptr;
	ptr->o = nullptr;
	ptr->last = nullptr;

	r = filter_save_file(ctx, name, section, option);
	uci_package *np = nullptr;
	int lr = load_package(ctx, name, &np);
	if (!r)
		r = lr;
	if (np) {
		/* Re-aim the record at the new package, so it can be used again. */
		ptr->p = np;
		if (pkg_inside)
			ptr->package = np->e.name;
		if (sec_inside) {
			uci_section *s = find_section(np, section);
			ptr->section = s ? s->e.name : nullptr;
			ptr->flags = static_cast<decltype(ptr->flags)>(ptr->flags & ~uci_ptr::UCI_LOOKUP_EXTENDED);
		}
		if (opt_inside) {
			uci_section *s = ptr->section ? find_section(np, ptr->section) : nullptr;
			uci_option *o = s ? find_option(s, option) : nullptr;
			ptr->option = o ? o->e.name : nullptr;
		}
		ptr->flags = static_cast<decltype(ptr->flags)>(ptr->flags & ~uci_ptr::UCI_LOOKUP_COMPLETE);
		if (resolve_in_package(ptr) == UCI_ERR_INVAL) {
			ptr->s = nullptr;
			ptr->o = nullptr;
			ptr->last = &np->e;
		}
	}
	free(name);
	free(section);
	free(option);
	return ctx->err = r;
}
