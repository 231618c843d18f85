/* uci.hpp: the daemon's configuration layer over the UCI library */
#pragma once

struct uci_context;

/* Opens a context with the package loaded from the default configuration
   directory; saved changes are read from and saved into /var/state. */
uci_context *ucix_init(const char *config_file);
/* Same, from the directory given (null: the library's default). */
uci_context *ucix_init_path(const char *path, const char *config_file);
void ucix_cleanup(uci_context *ctx);

/* Text of an option holding one string, or of the section's type when
   option is null; null otherwise. Valid while the package stays loaded. */
const char *ucix_get_option(uci_context *ctx, const char *p, const char *s, const char *o);
int ucix_get_option_int(uci_context *ctx, const char *p, const char *s, const char *o, int def);

/* A caller-owned circular list of copied values; an empty list is a head
   linked to itself. */
struct ucix_list_link {
	ucix_list_link *next;
	ucix_list_link *prev;
};
/* The link comes first, so a link's address is its node's address. */
struct ucix_list_node : ucix_list_link {
	char *value;
};

/* Copies of a list option's values, put in front of the caller's nodes so
   the list reads last value first. 1 when no option is at the path, else 0
   (also for a string option, an empty list, or an allocation that failed
   part-way: the list then holds the values copied so far). */
int ucix_get_option_list(uci_context *ctx, const char *p, const char *s, const char *o,
                         ucix_list_link *head);
/* Calls cb with the name of every section of type t, in package order; cb
   may read through the layer but must not edit the package or free ctx. */
void ucix_for_each_section_type(uci_context *ctx, const char *p, const char *t,
                                void (*cb)(const char *name, void *priv), void *priv);

/* Edits return 0 or the library's code. A null value sets the empty text. */
int ucix_add_option(uci_context *ctx, const char *p, const char *s, const char *o, const char *t);
void ucix_add_option_int(uci_context *ctx, const char *p, const char *s, const char *o, int t);
int ucix_add_section(uci_context *ctx, const char *p, const char *s, const char *t);
int ucix_del(uci_context *ctx, const char *p, const char *s, const char *o);
int ucix_revert(uci_context *ctx, const char *p, const char *s, const char *o);

/* Both save the package of the latest ucix_init, whatever ctx is given;
   ucix_save first moves ctx's save directory to /tmp/.uci for good. When
   that package is no longer loaded (its context released) they give
   UCI_ERR_INVAL. */
int ucix_save(uci_context *ctx);
int ucix_save_state(uci_context *ctx);
/* Writes the package's changes into its file; 1 when it cannot be found. */
int ucix_commit(uci_context *ctx, const char *p);
