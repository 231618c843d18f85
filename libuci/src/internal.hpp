/* internal.hpp: what the library's source files share; not part of the C interface */
#pragma once

#include <uci.h>

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

/* What the parser leaves behind for error messages; it lives in ctx->pctx
   until the next parse starts. reason is a fixed text, or null once reset. */
struct uci_parse_context {
	const char *reason;
	int line;
	int byte;
};

namespace libuci {

/* ---- growable byte buffer (never throws; allocation failure is reported) ---- */

struct buf {
	char *data = nullptr;
	size_t len = 0;
	size_t cap = 0;
};

bool buf_reserve(buf &b, size_t need);
bool buf_append(buf &b, const char *s, size_t n);
bool buf_push(buf &b, char c);
bool buf_puts(buf &b, const char *s);
void buf_clear(buf &b);
void buf_free(buf &b);

/* ---- the start of a public call ---- */

/* Without a context the call can only return UCI_ERR_INVAL. Otherwise the
   context's error is cleared, and args_ok false makes it UCI_ERR_INVAL.
   Returns UCI_OK when the call goes on, else what it returns at once. */
int start_call(uci_context *ctx, bool args_ok = true);
/* start_call for a lookup record, which is then looked up unless the caller
   has done so already; a failed lookup's error is kept in ctx->err. */
int start_record_call(uci_context *ctx, uci_ptr *ptr);

/* ---- validation ---- */

bool valid_name(const char *s);   /* one or more of A-Z a-z 0-9 _ */
bool valid_type(const char *s);   /* one or more printable bytes 0x21..0x7e */
bool valid_text(const char *s);   /* no byte below 0x20 except tab */

/* ---- lists and elements ---- */

void list_init(uci_list *l);
void list_add_tail(uci_list *head, uci_list *n);
void list_insert_before(uci_list *pos, uci_list *n);
void list_del(uci_list *n);

char *dup_str(const char *s);   /* strdup that accepts null */

uci_package *package_new(uci_context *ctx, const char *name);
void package_free(uci_package *p);   /* unlinks it from whatever list holds it */

/* Appends a section to the package and counts it; name may be null (the
   section then stays unnamed until section_name_generated). */
uci_section *section_new(uci_package *p, const char *type, const char *name);
void section_free(uci_section *s);
/* Names an anonymous section the way the file format's generated names work:
   one more tick of the package counter, then cfg + counter + hash of the type
   and of the options as they stand. */
bool section_name_generated(uci_section *s);

uci_option *option_new_string(uci_section *s, const char *name, const char *value);
uci_option *option_new_list(uci_section *s, const char *name);
bool option_list_append(uci_option *o, const char *value);
void option_free(uci_option *o);

uci_history *history_new(uci_command cmd, const char *section, const char *option,
                         const char *value);
void history_free(uci_history *h);
void history_list_free(uci_list *l);

uci_section *find_section(uci_package *p, const char *name);
uci_option *find_option(uci_section *s, const char *name);
uci_package *find_package(uci_context *ctx, const char *name);

/* ---- lookup ---- */

/* Splits a writable lookup string in place into ptr's four strings and sets
   target; false when the string is malformed. Checks nothing but the shape. */
bool split_lookup_string(char *str, uci_ptr *ptr);
/* uci_lookup_ptr, with a package that is not loaded yet loaded as
   load_package does with override_dir. */
int lookup_ptr(uci_context *ctx, uci_ptr *ptr, char *str, const char *override_dir);
/* Resolves ptr's section and option inside ptr->p; missing entries are not
   an error (COMPLETE stays unset). A malformed extended section is INVAL. */
int resolve_in_package(uci_ptr *ptr);

/* ---- edits; record says whether the change goes into the pending list ---- */

int edit_set(uci_context *ctx, uci_ptr *ptr, bool record);
int edit_delete(uci_context *ctx, uci_ptr *ptr, bool record);
int edit_add_list(uci_context *ctx, uci_ptr *ptr, bool record);
int edit_rename(uci_context *ctx, uci_ptr *ptr, bool record);
int edit_reorder(uci_context *ctx, uci_section *s, int pos, bool record);

/* ---- the configuration file parser ---- */

struct parse_request {
	const char *name;       /* package name used when the input has no package statement */
	bool single;            /* package statements are checked and ignored */
	uci_package *merge;     /* parse into this package, recording pending changes */
	bool check_loaded;      /* a package name already loaded in the context is refused */
};

/* Parses a configuration stream. New packages are collected in *out (a list
   head owned by the caller, not the context's root); on failure they are
   freed and *out is left empty. Duplicate package names against the context
   are refused with UCI_ERR_DUPLICATE. */
int parse_stream(uci_context *ctx, FILE *in, const parse_request &req, uci_list *out);
void parse_reset(uci_context *ctx);

/* ---- the export format ---- */

int export_package(uci_context *ctx, FILE *out, uci_package *p, bool header);

/* ---- change files ---- */

/* Applies every change line of one stream to p without recording them;
   *applied counts the lines that took effect. */
int changes_apply_stream(uci_context *ctx, uci_package *p, FILE *in, int *applied);
/* Applies the overlay directories' files (unless with_overlays is false),
   then the save file. save_fd, when not -1, is the save file already opened
   and locked by the caller. */
int changes_apply_all(uci_context *ctx, uci_package *p, int save_fd, int *applied_from_save,
                      bool with_overlays);
/* Appends the package's pending changes to its save file and empties them. */
int changes_save(uci_context *ctx, uci_package *p);
/* Formats one change as a save-file line, newline included. */
bool changes_format(buf &out, const char *package, const uci_history *h);

/* ---- files and locks ---- */

char *path_join(const char *dir, const char *name);
/* Reads one line into *line (getline's buffer), cut before its newline or
   the CR ahead of it; *len, when given, is its length up to that cut. *got
   is false at the end of the stream. UCI_ERR_MEM or UCI_ERR_IO when the
   read fails. */
int read_line(FILE *in, char **line, size_t *cap, bool *got, size_t *len = nullptr);
/* flock with EINTR retried; ENOSYS counts as success. */
int lock_fd(int fd, int op);
/* Opens path and takes a flock on it, retrying when the file was replaced
   between the open and the lock. Returns UCI_OK or UCI_ERR_IO/NOTFOUND with
   *fd set on success. */
int open_locked(const char *path, int flags, mode_t mode, int op, int *fd);
/* A stdio stream reading fd from its start, through a duplicate, so that
   closing the stream leaves fd open. Null on failure, with errno set. */
FILE *read_stream(int fd);
/* Parses an open configuration file into a new detached package. */
int parse_fd(uci_context *ctx, int fd, const char *name, uci_package **out);
/* The directory that holds package name: override_dir when it has a
   regular file of that name, else the configuration directory. */
const char *package_dir(uci_context *ctx, const char *override_dir, const char *name);
/* Loads package name as uci_load does; a package name (not a path) is read
   from package_dir(ctx, override_dir, name). */
int load_package(uci_context *ctx, const char *name, uci_package **out, const char *override_dir = nullptr);
/* Frees *pp and reads its file again, with the change files when it keeps
   them; *pp is the new package, or null on failure. */
int reload_package(uci_context *ctx, uci_package **pp);
/* uci_commit after its argument checks; with_overlays false leaves the
   history-path directories' changes out of the file. */
int commit_package(uci_context *ctx, uci_package **pp, bool overwrite, bool with_overlays);

} /* namespace libuci */
