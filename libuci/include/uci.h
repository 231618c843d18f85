/* uci.h: the UCI configuration library's C interface (0.7 names and records) */
#ifndef __LIBUCI_H
#define __LIBUCI_H

#include "uci_config.h"

#include <stdbool.h>
#include <setjmp.h>
#include <stdio.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the records and calls of the configuration library. A context holds the loaded
   packages, a package its sections and a section its options, and each of these records contains
   an element whose link joins it to its parent's list. Callers walk the lists with the foreach
   macros and get from an element to its record with the uci_to_ macros. A path string is resolved
   into a lookup record, which the calls that change the tree then take. Calls report failure by a
   code, and the context keeps the last one for the error text. */
#define UCI_CONFDIR "/etc/config"
#define UCI_SAVEDIR "/tmp/.uci"
#define UCI_DIRMODE 0700
#define UCI_FILEMODE 0600

enum
{
	/* The values index error_texts in context.cpp, so a new code goes before UCI_ERR_LAST and
	   needs its text at the same position: UCI_ERR_PARSE is 5 and picks the sixth text. */
	UCI_OK = 0,
	UCI_ERR_MEM,
	UCI_ERR_INVAL,
	UCI_ERR_NOTFOUND,
	UCI_ERR_IO,
	UCI_ERR_PARSE,
	UCI_ERR_DUPLICATE,
	UCI_ERR_UNKNOWN,
	UCI_ERR_LAST
};

struct uci_list;
/* Serves both as the link inside an element and as the head of a list. Lists are circular: the
   last link leads back to the head, and an empty list is a head that points to itself, so a head
   of zero bytes is not an empty list. */
struct uci_list
{
	struct uci_list *next;
	struct uci_list *prev;
};

struct uci_ptr;
struct uci_element;
struct uci_package;
struct uci_section;
struct uci_option;
struct uci_history;
struct uci_context;
struct uci_backend;
struct uci_parse_context;

extern struct uci_context *uci_alloc_context(void);
extern void uci_free_context(struct uci_context *ctx);

extern void uci_perror(struct uci_context *ctx, const char *prefix);
/* The text is the caller's to free; *dest is NULL when none could be built. */
extern void uci_get_errorstr(struct uci_context *ctx, char **dest, const char *prefix);

extern int uci_import(struct uci_context *ctx, FILE *stream, const char *name, struct uci_package **package, bool single);
extern int uci_export(struct uci_context *ctx, FILE *stream, struct uci_package *package, bool header);

extern int uci_load(struct uci_context *ctx, const char *name, struct uci_package **package);
extern int uci_unload(struct uci_context *ctx, struct uci_package *p);

/* The string is not const, so pass writable memory, never a literal. */
extern int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended);

extern int uci_add_section(struct uci_context *ctx, struct uci_package *p, const char *type, struct uci_section **res);
extern int uci_set(struct uci_context *ctx, struct uci_ptr *ptr);
extern int uci_add_list(struct uci_context *ctx, struct uci_ptr *ptr);
extern int uci_reorder_section(struct uci_context *ctx, struct uci_section *s, int pos);
extern int uci_rename(struct uci_context *ctx, struct uci_ptr *ptr);
extern int uci_delete(struct uci_context *ctx, struct uci_ptr *ptr);

extern int uci_save(struct uci_context *ctx, struct uci_package *p);
extern int uci_commit(struct uci_context *ctx, struct uci_package **p, bool overwrite);
extern int uci_list_configs(struct uci_context *ctx, char ***list);

extern int uci_set_savedir(struct uci_context *ctx, const char *dir);
extern int uci_set_confdir(struct uci_context *ctx, const char *dir);
extern int uci_add_history_path(struct uci_context *ctx, const char *dir);
extern int uci_revert(struct uci_context *ctx, struct uci_ptr *ptr);

extern int uci_set_backend(struct uci_context *ctx, const char *name);
extern bool uci_validate_text(const char *str);

/* Element kinds, stored in every element. */
enum uci_type {
	UCI_TYPE_UNSPEC = 0,
	UCI_TYPE_HISTORY = 1,
	UCI_TYPE_PACKAGE = 2,
	UCI_TYPE_SECTION = 3,
	UCI_TYPE_OPTION = 4,
	UCI_TYPE_PATH = 5,
	UCI_TYPE_BACKEND = 6,
	UCI_TYPE_ITEM = 7,
	UCI_TYPE_HOOK = 8,
	UCI_TYPE_PLUGIN = 9,
};

enum uci_option_type {
	UCI_TYPE_STRING = 0,
	UCI_TYPE_LIST = 1,
};

/* Bits to be combined. A new context has UCI_FLAG_STRICT and UCI_FLAG_SAVED_HISTORY set; to switch
   one off, mask it out and keep the rest. */
enum uci_flags {
	UCI_FLAG_STRICT =        (1 << 0),
	UCI_FLAG_PERROR =        (1 << 1),
	UCI_FLAG_EXPORT_NAME =   (1 << 2),
	UCI_FLAG_SAVED_HISTORY = (1 << 3),
};

/* The part shared by the records that sit in lists. Read the type before using a uci_to_ macro,
   since it alone tells which record surrounds the element. */
struct uci_element
{
	struct uci_list list;
	enum uci_type type;
	char *name;
};

/* The function pointers may be null: the built-in "file" backend sets none of them, so test one
   before calling it. */
struct uci_backend
{
	struct uci_element e;
	char **(*list_configs)(struct uci_context *ctx);
	struct uci_package *(*load)(struct uci_context *ctx, const char *name);
	void (*commit)(struct uci_context *ctx, struct uci_package **p, bool overwrite);

	/* private: */
	const void *ptr;
	void *priv;
};

struct uci_context
{
	/* list of config packages */
	struct uci_list root;

	/* parser context, used for error handling only */
	struct uci_parse_context *pctx;

	/* backend for import and export */
	struct uci_backend *backend;
	/* These are freed with the context; the backend pointer above only refers to one of them. */
	struct uci_list backends;

	/* uci runtime flags */
	enum uci_flags flags;

	/* Either a built-in static default or a heap copy. Change it through uci_set_confdir, which
	   knows which of the two may be freed; the same holds for savedir and its setter. */
	char *confdir;
	char *savedir;

	/* search path for saved changes */
	struct uci_list history_path;

	/* private: */
	int err;
	/* When set, it appears in error texts between the caller's prefix and the message. */
	const char *func;
	jmp_buf trap;
	bool internal, nested;
	/* Released with free along with the context, so it must be null or come from malloc. */
	char *buf;
	int bufsz;

	struct uci_list hooks;
	struct uci_list plugins;
};

struct uci_package
{
	struct uci_element e;
	struct uci_list sections;
	struct uci_context *ctx;
	bool has_history;
	char *path;

	/* private: */
	struct uci_backend *backend;
	void *priv;
	int n_section;
	struct uci_list history;
	/* A list of uci_history records, which the history fuzzer formats back into change lines. */
	struct uci_list saved_history;
};

struct uci_section
{
	struct uci_element e;
	struct uci_list options;
	struct uci_package *package;
	/* Such a section still has a name in its element, a generated one such as cfg047905. */
	bool anonymous;
	char *type;
};

struct uci_option
{
	struct uci_element e;
	struct uci_section *section;
	/* Tells which union member is valid: string for UCI_TYPE_STRING, list for UCI_TYPE_LIST.
	   Reading the other would take a list head for a text pointer or the reverse. */
	enum uci_option_type type;
	union {
		struct uci_list list;
		char *string;
	} v;
};

enum uci_command {
	UCI_CMD_ADD,
	UCI_CMD_REMOVE,
	UCI_CMD_CHANGE,
	UCI_CMD_RENAME,
	UCI_CMD_REORDER,
	UCI_CMD_LIST_ADD,
};

struct uci_history
{
	struct uci_element e;
	enum uci_command cmd;
	char *section;
	char *value;
};

struct uci_ptr
{
	enum uci_type target;
	enum {
		UCI_LOOKUP_DONE =     (1 << 0),
		UCI_LOOKUP_COMPLETE = (1 << 1),
		UCI_LOOKUP_EXTENDED = (1 << 2),
	} flags;

	struct uci_package *p;
	struct uci_section *s;
	struct uci_option *o;
	struct uci_element *last;

	const char *package;
	const char *section;
	const char *option;
	const char *value;
};

/* Utility macros */

#ifndef offsetof
#define offsetof(TYPE, MEMBER) ((size_t) &((TYPE *)0)->MEMBER)
#endif

#ifndef container_of
/* Subtracts the member's offset from its address: a member 16 bytes into its type, found at
   0x1010, gives 0x1000. The result is meaningless if the pointer does not point to that member.
   The foreach macros do compute it for the list head too, but stop there before the body runs. */
#define container_of(ptr, type, member) \
	((type *) ((char *)(ptr) - offsetof(type, member)))
#endif

/* From a list link to the element that holds it (the link is its first member). */
#define list_to_element(ptr) \
	container_of(ptr, struct uci_element, list)

/* Loop over the elements of a list in order; the body must not remove 'e'. */
#define uci_foreach_element(_list, _ptr)		\
	for(_ptr = list_to_element((_list)->next);	\
		&_ptr->list != (_list);			\
		_ptr = list_to_element(_ptr->list.next))

/* As above, with 'tmp' holding the successor so that the body may remove 'e'. */
#define uci_foreach_element_safe(_list, _tmp, _ptr)		\
	for(_ptr = list_to_element((_list)->next),		\
		_tmp = list_to_element(_ptr->list.next);	\
		&_ptr->list != (_list);			\
		_ptr = _tmp, _tmp = list_to_element(_ptr->list.next))

/* Evaluates its argument twice, so pass an expression without side effects. */
#define uci_list_empty(list) ((list)->next == (list))

/* Lower-case aliases of the element kinds, used by the conversion macros. */
#define uci_type_backend UCI_TYPE_BACKEND
#define uci_type_history UCI_TYPE_HISTORY
#define uci_type_package UCI_TYPE_PACKAGE
#define uci_type_section UCI_TYPE_SECTION
#define uci_type_option UCI_TYPE_OPTION
#define uci_type_hook UCI_TYPE_HOOK
#define uci_type_plugin UCI_TYPE_PLUGIN

/* From an element to the object that holds it; no kind check. */
#define uci_to_backend(ptr) container_of(ptr, struct uci_backend, e)
#define uci_to_history(ptr) container_of(ptr, struct uci_history, e)
#define uci_to_package(ptr) container_of(ptr, struct uci_package, e)
#define uci_to_section(ptr) container_of(ptr, struct uci_section, e)
#define uci_to_option(ptr)  container_of(ptr, struct uci_option, e)

/* Address just past an object, where the library keeps its strings. */
#define uci_dataptr(ptr) \
	(((char *) ptr) + sizeof(*ptr))

#ifdef __cplusplus
}
#endif

#endif
