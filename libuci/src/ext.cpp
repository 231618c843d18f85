/* ext.cpp: the additions of uci_ext.h that the uci command and the Lua module share */
#include "internal.hpp"

#include <uci_ext.h>

using namespace libuci;

extern "C" uci_package *uci_ext_loaded_package(uci_context *ctx, const char *name)
{
	return ctx && name ? find_package(ctx, name) : nullptr;
}

// The result is one of the two directory strings, not a copy. override_dir wins only when it holds
// a regular file called name.
extern "C" const char *uci_ext_package_dir(uci_context *ctx, const char *override_dir, const char *name)
{
	return ctx ? package_dir(ctx, override_dir, name) : nullptr;
}

extern "C" int uci_ext_load(uci_context *ctx, const char *override_dir, const char *name, uci_package **package)
{
	if (int r = start_call(ctx, name != nullptr))
		return r;
	// A package already in memory is returned whatever override_dir says; load_package would
	// refuse it as a duplicate.
	uci_package *p = find_package(ctx, name);
	if (!p) {
		if (int r = load_package(ctx, name, &p, override_dir))
			return ctx->err = r;
	}
	if (package)
		*package = p;
	return UCI_OK;
}

extern "C" int uci_ext_lookup_ptr(uci_context *ctx, const char *override_dir, uci_ptr *ptr, char *str)
{
	return lookup_ptr(ctx, ptr, str, override_dir);
}

extern "C" int uci_ext_set(uci_context *ctx, uci_ptr *ptr)
{
	if (int r = start_record_call(ctx, ptr))
		return r;
	// Only an empty string means delete; a null value goes on to uci_set, which refuses it.
	if (!ptr->value || *ptr->value)
		return uci_set(ctx, ptr);
	if (!ptr->section || (ptr->option && !ptr->s))
		return ctx->err = UCI_ERR_INVAL;
	// Deleting what is already absent succeeds and records no change.
	if (ptr->option ? !ptr->o : !ptr->s)
		return UCI_OK;
	return uci_delete(ctx, ptr);
}

extern "C" int uci_ext_commit(uci_context *ctx, uci_package **pp)
{
	if (int r = start_call(ctx, pp && *pp))
		return r;
	// Taken before the commit, which may free the package and null *pp.
	bool overlays = (*pp)->has_history && !uci_list_empty(&ctx->history_path);
	// Overlay changes are left out, so they don't end up in the written file.
	int r = commit_package(ctx, pp, false, false);
	/* Read again, also after a failure: the copy in memory lacks the
	   overlays' changes now. */
	if (overlays && *pp) {
		int lr = reload_package(ctx, pp);
		if (!r)
			r = lr;
	}
	return ctx->err = r;
}
