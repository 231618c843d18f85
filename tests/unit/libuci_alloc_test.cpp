/* libuci_alloc_test.cpp: every allocation of a full UCI session failing in turn gives UCI_ERR_MEM, never a crash */
#include "libuci_test_util.hpp"

#include <string>

using namespace libuci_test;

/* The test links with --wrap for the allocation calls, so those made by the
   library (and by this file) come here first; glibc's own stay untouched. */
namespace {
long countdown = -1; /* allocations left before one fails; -1: never */
long made = 0;

bool fail_now()
{
	made++;
	if (countdown < 0)
		return false;
	return countdown-- == 0;
}
} /* namespace */

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
char *__real_strdup(const char *);
void *__wrap_malloc(size_t n) { return fail_now() ? nullptr : __real_malloc(n); }
void *__wrap_calloc(size_t n, size_t m) { return fail_now() ? nullptr : __real_calloc(n, m); }
void *__wrap_realloc(void *p, size_t n) { return fail_now() ? nullptr : __real_realloc(p, n); }
char *__wrap_strdup(const char *s) { return fail_now() ? nullptr : __real_strdup(s); }
}

namespace {

const char kNet[] = "config interface lan\n"
		    "\toption proto static\n"
		    "\tlist dns 1.1.1.1\n"
		    "config interface\n"
		    "\toption ifname eth0\n";

/* One session through most of the interface. Returns the first code that
   is neither success nor UCI_ERR_MEM (0 when there is none); *mem tells
   whether some call reported UCI_ERR_MEM. */
int session(const Workspace &ws, bool *mem)
{
	*mem = false;
	uci_context *ctx = uci_alloc_context();
	if (!ctx) {
		*mem = true;
		return 0;
	}
	int bad = 0;
	auto check = [&](int r) {
		if (r == UCI_ERR_MEM)
			*mem = true;
		else if (r != UCI_OK && !bad)
			bad = r;
		return r == UCI_OK;
	};
	auto path_op = [&](int (*op)(uci_context *, uci_ptr *), const char *path) {
		char text[128];
		snprintf(text, sizeof text, "%s", path);
		uci_ptr ptr;
		return check(uci_lookup_ptr(ctx, &ptr, text, true)) && check(op(ctx, &ptr));
	};

	uci_package *p = nullptr;
	if (check(uci_set_confdir(ctx, ws.conf.c_str())) && check(uci_set_savedir(ctx, ws.save.c_str())) &&
	    check(uci_add_history_path(ctx, (ws.dir / "state").c_str())) && check(uci_load(ctx, "net", &p))) {
		uci_section *s = nullptr;
		bool ok = path_op(uci_set, "net.lan.proto=dhcp") && path_op(uci_add_list, "net.lan.dns=2.2.2.2") &&
			  path_op(uci_rename, "net.@interface[1]=wan") && path_op(uci_delete, "net.wan.ifname") &&
			  check(uci_add_section(ctx, p, "route", &s)) && check(uci_save(ctx, p)) &&
			  path_op(uci_set, "net.lan.mtu=1400") && path_op(uci_revert, "net.lan.mtu");
		if (ok) {
			uci_ptr ptr = record("net");
			if (check(uci_lookup_ptr(ctx, &ptr, nullptr, true)))
				check(uci_commit(ctx, &ptr.p, false));
		}
		FILE *out = fopen("/dev/null", "w");
		check(uci_export(ctx, out, nullptr, true));
		fclose(out);
		std::string broken = "config x\n\toption a-b 1\n";
		FILE *in = fmemopen(broken.data(), broken.size(), "r");
		uci_package *q = nullptr;
		int r = uci_import(ctx, in, "broken", &q, true);
		fclose(in);
		if (r != UCI_ERR_PARSE)
			check(r);
		char *msg = nullptr;
		uci_get_errorstr(ctx, &msg, "x");
		if (!msg)
			*mem = true;
		free(msg);
	}
	uci_free_context(ctx);
	return bad;
}

void reset(const Workspace &ws)
{
	ws.put("net", kNet);
	write_file(ws.save + "/net", "net.lan.ipaddr=10.0.0.1\n|net.lan.dns=3.3.3.3\n");
	write_file(ws.dir / "state/net", "net.lan.up=1\n");
}

} /* namespace */

TEST(LibuciAlloc, EveryFailingAllocationIsReported)
{
	Workspace ws;
	mkdir((ws.dir / "state").c_str(), 0755);
	reset(ws);

	bool mem;
	made = 0;
	countdown = -1;
	ASSERT_EQ(session(ws, &mem), 0);
	ASSERT_FALSE(mem);
	const long total = made;
	ASSERT_GT(total, 100) << "the session makes fewer allocations than expected";
	const std::string committed = ws.config("net");

	for (long n = 0; n < total; n++) {
		SCOPED_TRACE("allocation " + std::to_string(n));
		reset(ws);
		countdown = n;
		int bad = session(ws, &mem);
		countdown = -1;
		EXPECT_EQ(bad, 0);
		EXPECT_TRUE(mem) << "a failed allocation went unreported";
		/* Whatever happened, the file is either the old or the new one. */
		std::string now = ws.config("net");
		EXPECT_TRUE(now == kNet || now == committed) << now;
	}
}
