/* crypt_shim.c: LD_PRELOAD library that counts a process's password hashes for a test */

/*
 * With TESSARYD_TEST_CRYPT_LOG naming a file, every crypt_rn() call (the one
 * libcrypt function tessaryd.crypto hashes with) appends one line to it:
 * the method prefix of the setting ("$y$", "$6$", or "?" for another), so
 * that a test counts the hashes its requests cost, over every worker.
 * The hash itself is libcrypt's, unchanged.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef char *crypt_rn_fn(const char *, const char *, void *, int);

char *crypt_rn(const char *phrase, const char *setting, void *data, int size)
{
	static crypt_rn_fn *real;
	const char *log = getenv("TESSARYD_TEST_CRYPT_LOG");

	/* libcrypt may have come in with a module loaded RTLD_LOCAL, out of
	   RTLD_NEXT's sight: then it is asked for by name. */
	if (real == NULL)
		real = (crypt_rn_fn *)dlsym(RTLD_NEXT, "crypt_rn");
	if (real == NULL) {
		void *libcrypt = dlopen("libcrypt.so.1", RTLD_NOW | RTLD_LOCAL);
		if (libcrypt != NULL)
			real = (crypt_rn_fn *)dlsym(libcrypt, "crypt_rn");
	}
	if (log != NULL) {
		int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
		if (fd >= 0) {
			const char *line = "?\n";
			if (setting != NULL && strncmp(setting, "$y$", 3) == 0)
				line = "$y$\n";
			else if (setting != NULL && strncmp(setting, "$6$", 3) == 0)
				line = "$6$\n";
			if (write(fd, line, strlen(line)) < 0) {
				/* a lost line shows as a wrong count */
			}
			close(fd);
		}
	}
	return real != NULL ? real(phrase, setting, data, size) : NULL;
}
