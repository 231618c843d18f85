/* file.cpp: loading, saving, committing and exporting configuration files */
#include "internal.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace libuci {

char *path_join(const char *dir, const char *name)
{
	size_t a = strlen(dir), b = strlen(name);
	char *path = static_cast<char *>(malloc(a + b + 2));
	if (!path)
		return nullptr;
	memcpy(path, dir, a);
	path[a] = '/';
	memcpy(path + a + 1, name, b + 1);
	return path;
}

int read_line(FILE *in, char **line, size_t *cap, bool *got, size_t *len)
{
	errno = 0;
	ssize_t n = getline(line, cap, in);
	*got = n >= 0;
	if (n < 0)
		return errno == ENOMEM ? UCI_ERR_MEM : ferror(in) ? UCI_ERR_IO : UCI_OK;
	size_t end = static_cast<size_t>(n);
	if (end && (*line)[end - 1] == '\n') {
		end--;
		if (end && (*line)[end - 1] == '\r')
			end--;
	}
	(*line)[end] = '\0';
	if (len)
		*len = end;
	return UCI_OK;
}

int lock_fd(int fd, int op)
{
	while (flock(fd, op) != 0) {
		if (errno == EINTR)
			continue;
		/* Filesystems without flock are used unlocked. */
		if (errno == ENOSYS)
			break;
		return UCI_ERR_IO;
	}
	return UCI_OK;
}

int open_locked(const char *path, int flags, mode_t mode, int op, int *out)
{
	for (int attempt = 0; attempt < 100; attempt++) {
		int fd = open(path, flags | O_CLOEXEC, mode);
		if (fd < 0)
			return errno == ENOENT ? UCI_ERR_NOTFOUND : UCI_ERR_IO;
		if (lock_fd(fd, op) != UCI_OK) {
			close(fd);
			return UCI_ERR_IO;
		}
		/* A commit elsewhere may have renamed a new file over the one we
		   waited on; the lock only counts on the file the name refers to. */
		struct stat held, named;
		if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
		    held.st_ino == named.st_ino) {
			*out = fd;
			return UCI_OK;
		}
		close(fd);
	}
	return UCI_ERR_IO;
}

FILE *read_stream(int fd)
{
	int dup_fd = dup(fd);
	if (dup_fd < 0)
		return nullptr;
	FILE *in = lseek(dup_fd, 0, SEEK_SET) == 0 ? fdopen(dup_fd, "r") : nullptr;
	if (!in) {
		int saved = errno;
		close(dup_fd);
		errno = saved;
	}
	return in;
}

int parse_fd(uci_context *ctx, int fd, const char *name, uci_package **out)
{
	FILE *in = read_stream(fd);
	if (!in)
		return errno == ENOMEM ? UCI_ERR_MEM : UCI_ERR_IO;
	parse_request req{};
	req.name = name;
	req.single = true;
	uci_list parsed;
	list_init(&parsed);
	int r = parse_stream(ctx, in, req, &parsed);
	fclose(in);
	if (r)
		return r;
	uci_package *p = uci_to_package(list_to_element(parsed.next));
	list_del(&p->e.list);
	*out = p;
	return UCI_OK;
}

const char *package_dir(uci_context *ctx, const char *override_dir, const char *name)
{
	if (!override_dir || !*override_dir || !name || !*name || name[0] == '.' || strchr(name, '/'))
		return ctx->confdir;
	int dfd = open(override_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dfd < 0)
		return ctx->confdir;
	struct stat st;
	bool held = fstatat(dfd, name, &st, 0) == 0 && S_ISREG(st.st_mode);
	close(dfd);
	return held ? override_dir : ctx->confdir;
}

namespace {

/* Reads the file at path (which the package takes over) as package pkg_name;
   with_history applies the change files and marks the package as keeping
   them. */
int load_file(uci_context *ctx, char *path, const char *pkg_name, bool with_history, uci_package **out)
{
	if (find_package(ctx, pkg_name)) {
		free(path);
		return UCI_ERR_DUPLICATE;
	}
	int fd;
	int r = open_locked(path, O_RDONLY, 0, LOCK_SH, &fd);
	if (r) {
		free(path);
		return r;
	}
	uci_package *p;
	r = parse_fd(ctx, fd, pkg_name, &p);
	close(fd);
	if (r) {
		free(path);
		return r;
	}
	p->path = path;
	p->has_history = with_history;
	if (with_history && (r = changes_apply_all(ctx, p, -1, nullptr, true))) {
		package_free(p);
		return r;
	}
	list_add_tail(&ctx->root, &p->e.list);
	*out = p;
	return UCI_OK;
}

} /* namespace */

int load_package(uci_context *ctx, const char *name, uci_package **out, const char *override_dir)
{
	if (!name)
		return UCI_ERR_INVAL;
	char *path;
	const char *pkg_name = name;
	bool from_confdir = false;
	if (name[0] == '/' || (name[0] == '.' && name[1] == '/')) {
		path = strdup(name);
		pkg_name = strrchr(name, '/') + 1;
	} else if (name[0] == '.') {
		return UCI_ERR_NOTFOUND;
	} else {
		path = path_join(package_dir(ctx, override_dir, name), name);
		from_confdir = true;
	}
	if (!path)
		return UCI_ERR_MEM;

	/* A missing file is reported before anything about the name. */
	struct stat st;
	if (!*pkg_name || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
		free(path);
		return UCI_ERR_NOTFOUND;
	}
	if (from_confdir && !valid_type(name)) {
		free(path);
		return UCI_ERR_INVAL;
	}
	return load_file(ctx, path, pkg_name, from_confdir, out);
}

int reload_package(uci_context *ctx, uci_package **pp)
{
	uci_package *p = *pp;
	char *path = p->path;
	char *name = strdup(p->e.name);
	if (!name)
		return UCI_ERR_MEM;
	bool with_history = p->has_history;
	p->path = nullptr;
	package_free(p);
	*pp = nullptr;
	int r = load_file(ctx, path, name, with_history, pp);
	free(name);
	return r;
}

namespace {

int put_quoted(FILE *out, const char *s)
{
	fputc('\'', out);
	for (; *s; s++) {
		if (*s == '\'')
			fputs("'\\''", out);
		else
			fputc(*s, out);
	}
	return fputc('\'', out);
}

/* An option line, or one line of a list: keyword, quoted name and value. */
void put_value_line(FILE *out, const char *keyword, const char *name, const char *value)
{
	fputs(keyword, out);
	put_quoted(out, name);
	fputc(' ', out);
	put_quoted(out, value);
	fputc('\n', out);
}

/* Writes the package to a temporary file beside the real one (a symbolic
   link is followed to its target), flushes it to disk and renames it over
   the target, so a reader sees either the old or the new file. The old
   file's mode, and when we may, its owner, carry over. */
int write_replacing(uci_context *ctx, uci_package *p, const char *path, const struct stat &orig)
{
	char *real = realpath(path, nullptr);
	if (!real)
		return errno == ENOMEM ? UCI_ERR_MEM : UCI_ERR_IO;
	char *slash = strrchr(real, '/');
	const char *base = slash + 1;
	size_t dir_len = static_cast<size_t>(slash - real);
	buf tmp;
	bool ok = buf_append(tmp, real, dir_len) && buf_puts(tmp, "/.") && buf_puts(tmp, base) &&
		  buf_puts(tmp, ".uci-XXXXXX");
	if (!ok) {
		free(real);
		buf_free(tmp);
		return UCI_ERR_MEM;
	}

	int r = UCI_ERR_IO;
	int fd = mkostemp(tmp.data, O_CLOEXEC);
	if (fd >= 0) {
		FILE *out = fdopen(fd, "w");
		if (!out) {
			close(fd);
		} else {
			int er = export_package(ctx, out, p, false);
			bool good = er == UCI_OK && fflush(out) == 0 && !ferror(out) && fsync(fd) == 0 &&
				    fchmod(fd, orig.st_mode & 07777) == 0;
			if (good && geteuid() == 0 && fchown(fd, orig.st_uid, orig.st_gid) != 0) {
				/* Ownership is a courtesy; the content and mode are what matter. */
			}
			if (fclose(out) != 0)
				good = false;
			if (good && rename(tmp.data, real) == 0) {
				r = UCI_OK;
				real[dir_len ? dir_len : 1] = '\0';
				int dfd = open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
				if (dfd >= 0) {
					fsync(dfd);
					close(dfd);
				}
			} else if (er == UCI_ERR_MEM) {
				r = er;
			}
		}
		if (r != UCI_OK)
			unlink(tmp.data);
	}
	free(real);
	buf_free(tmp);
	return r;
}

int commit_locked(uci_context *ctx, uci_package **pp, bool overwrite, const char *path, int cfd,
                  bool with_overlays)
{
	uci_package *p = *pp;
	struct stat st;
	if (fstat(cfd, &st) != 0)
		return UCI_ERR_IO;
	if (!p->has_history)
		return write_replacing(ctx, p, path, st);

	int r;
	if (!overwrite) {
		/* Our own pending changes go to the save file first; then the file
		   is read again under the lock, so what others committed meanwhile
		   is kept, and the save file is applied on top. */
		if ((r = changes_save(ctx, p)))
			return r;
		uci_package *np;
		r = parse_fd(ctx, cfd, p->e.name, &np);
		if (r) {
			package_free(p);
			*pp = nullptr;
			return r;
		}
		np->path = p->path;
		p->path = nullptr;
		np->has_history = true;
		list_insert_before(&p->e.list, &np->e.list);
		package_free(p);
		*pp = p = np;
	}

	char *save_path = path_join(ctx->savedir, p->e.name);
	if (!save_path)
		return UCI_ERR_MEM;
	int sfd = -1;
	r = open_locked(save_path, O_RDWR, 0, LOCK_EX, &sfd);
	free(save_path);
	if (r == UCI_ERR_NOTFOUND)
		r = UCI_OK;
	if (r)
		return r;
	int applied = 0;
	r = changes_apply_all(ctx, p, sfd, &applied, with_overlays);
	if (!r && applied > 0) {
		r = write_replacing(ctx, p, path, st);
		/* Emptied only once the new file is in place. */
		if (!r && sfd >= 0 && ftruncate(sfd, 0) != 0)
			r = UCI_ERR_IO;
	}
	if (sfd >= 0)
		close(sfd);
	return r;
}

} /* namespace */

int commit_package(uci_context *ctx, uci_package **pp, bool overwrite, bool with_overlays)
{
	uci_package *p = *pp;
	if (!p->path) {
		if (!overwrite)
			return UCI_ERR_INVAL;
		if (!(p->path = path_join(ctx->confdir, p->e.name)))
			return UCI_ERR_MEM;
	}
	/* The package, and its path with it, may be replaced on the way. */
	char *path = strdup(p->path);
	if (!path)
		return UCI_ERR_MEM;
	int cfd;
	int r = open_locked(path, O_RDONLY | O_CREAT, UCI_FILEMODE, LOCK_EX, &cfd);
	if (r) {
		free(path);
		return UCI_ERR_IO;
	}
	r = commit_locked(ctx, pp, overwrite, path, cfd, with_overlays);
	close(cfd);
	free(path);
	return r;
}

int export_package(uci_context *ctx, FILE *out, uci_package *p, bool header)
{
	if (header) {
		fputs("package ", out);
		put_quoted(out, p->e.name);
		fputc('\n', out);
	}
	uci_element *se;
	uci_foreach_element(&p->sections, se) {
		uci_section *s = uci_to_section(se);
		fputs("\nconfig ", out);
		put_quoted(out, s->type);
		if (!s->anonymous || (ctx->flags & UCI_FLAG_EXPORT_NAME)) {
			fputc(' ', out);
			put_quoted(out, s->e.name);
		}
		fputc('\n', out);
		uci_element *oe;
		uci_foreach_element(&s->options, oe) {
			uci_option *o = uci_to_option(oe);
			if (o->type == UCI_TYPE_STRING) {
				put_value_line(out, "\toption ", o->e.name, o->v.string);
				continue;
			}
			uci_element *item;
			uci_foreach_element(&o->v.list, item)
				put_value_line(out, "\tlist ", o->e.name, item->name);
		}
	}
	fputc('\n', out);
	return ferror(out) ? UCI_ERR_IO : UCI_OK;
}

} /* namespace libuci */

using namespace libuci;

extern "C" int uci_load(uci_context *ctx, const char *name, uci_package **package)
{
	int r = start_call(ctx);
	if (r)
		return r;
	uci_package *p;
	r = load_package(ctx, name, &p);
	if (r)
		return ctx->err = r;
	if (package)
		*package = p;
	return UCI_OK;
}

extern "C" int uci_unload(uci_context *ctx, uci_package *p)
{
	if (int r = start_call(ctx, p != nullptr))
		return r;
	package_free(p);
	return UCI_OK;
}

extern "C" int uci_save(uci_context *ctx, uci_package *p)
{
	if (int r = start_call(ctx, p != nullptr))
		return r;
	if (!p->has_history) {
		/* Without a save file the change goes straight into the file. */
		uci_package *same = p;
		return uci_commit(ctx, &same, false);
	}
	return ctx->err = changes_save(ctx, p);
}

extern "C" int uci_commit(uci_context *ctx, uci_package **pp, bool overwrite)
{
	if (int r = start_call(ctx, pp && *pp))
		return r;
	return ctx->err = commit_package(ctx, pp, overwrite, true);
}

extern "C" int uci_export(uci_context *ctx, FILE *stream, uci_package *package, bool header)
{
	if (int r = start_call(ctx, stream != nullptr))
		return r;
	if (package)
		return ctx->err = export_package(ctx, stream, package, header);
	uci_element *e;
	uci_foreach_element(&ctx->root, e) {
		int r = export_package(ctx, stream, uci_to_package(e), header);
		if (r)
			return ctx->err = r;
	}
	return UCI_OK;
}

namespace {

int compare_names(const void *a, const void *b)
{
	return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

} /* namespace */

extern "C" int uci_list_configs(uci_context *ctx, char ***list)
{
	if (int r = start_call(ctx, list != nullptr))
		return r;
	DIR *dir = opendir(ctx->confdir);
	if (!dir)
		return ctx->err = UCI_ERR_NOTFOUND;

	/* Names are gathered in one buffer, then laid out as the pointer array
	   followed by the strings, so the caller frees a single block. Hidden
	   files (including our own temporary files) cannot be loaded by name
	   and are left out, as are subdirectories. */
	buf names;
	size_t count = 0;
	int r = UCI_OK;
	while (struct dirent *d = readdir(dir)) {
		if (d->d_name[0] == '.' || !valid_type(d->d_name))
			continue;
		struct stat st;
		if (fstatat(dirfd(dir), d->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode))
			continue;
		if (!buf_append(names, d->d_name, strlen(d->d_name) + 1)) {
			r = UCI_ERR_MEM;
			break;
		}
		count++;
	}
	closedir(dir);
	if (!r && count == 0)
		r = UCI_ERR_NOTFOUND;
	if (r) {
		buf_free(names);
		return ctx->err = r;
	}
	size_t head = (count + 1) * sizeof(char *);
	char **out = static_cast<char **>(malloc(head + names.len));
	if (!out) {
		buf_free(names);
		return ctx->err = UCI_ERR_MEM;
	}
	char *strings = reinterpret_cast<char *>(out) + head;
	memcpy(strings, names.data, names.len);
	for (size_t i = 0, off = 0; i < count; i++) {
		out[i] = strings + off;
		off += strlen(strings + off) + 1;
	}
	out[count] = nullptr;
	qsort(out, count, sizeof *out, compare_names);
	buf_free(names);
	*list = out;
	return UCI_OK;
}
