/* uci_ext.h: our UCI library's additions for the uci command and the Lua module, outside the 0.7 interface */
#ifndef __LIBUCI_EXT_H
#define __LIBUCI_EXT_H

#include "uci.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The package of that name loaded in the context, or NULL. */
extern struct uci_package *uci_ext_loaded_package(struct uci_context *ctx, const char *name);

/* The directory package name is read from and committed to: override_dir
   when that holds a regular file of the name, else the configuration
   directory. A NULL or empty override_dir turns the override off; names
   that are paths (a '/' in them, or a leading '.') are never overridden. */
extern const char *uci_ext_package_dir(struct uci_context *ctx, const char *override_dir, const char *name);

/* The loaded package of that name, else loads it as uci_load does, from
   uci_ext_package_dir; its commits then go back to that file. */
extern int uci_ext_load(struct uci_context *ctx, const char *override_dir, const char *name,
                        struct uci_package **package);

/* uci_lookup_ptr (extended syntax), loading a package that is not loaded
   yet through uci_ext_load. */
extern int uci_ext_lookup_ptr(struct uci_context *ctx, const char *override_dir, struct uci_ptr *ptr, char *str);

/* uci_set, except that an empty value deletes the option or section, and
   does nothing when it is absent; an option of a missing section, or a
   package alone, stays UCI_ERR_INVAL. */
extern int uci_ext_set(struct uci_context *ctx, struct uci_ptr *ptr);

/* uci_commit without overwrite that leaves the changes of the history-path
   directories (read-only overlays) out of the file. *package is then the
   package read again with them applied, as a load would give it. */
extern int uci_ext_commit(struct uci_context *ctx, struct uci_package **package);

#ifdef __cplusplus
}
#endif

#endif
