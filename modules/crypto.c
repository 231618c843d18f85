/* crypto.c: the Lua module tessaryd.crypto: digests, HMAC, random bytes, base64, and password hashes for the web plugins */

/*
 * Digests, HMAC, base64 and the constant-time comparison come from OpenSSL's
 * libcrypto, password hashes from the system's libcrypt (the crypt(3)
 * formats of /etc/shadow), random bytes from getrandom(2); this file is only
 * their Lua binding.
 *
 * libcrypto is a large library: only the workers that need the module (a
 * sign-in) load it, with require; the bundled plugins
 * never load it at the parent's start-up, whose every mapping each fork
 * copies.
 *
 * Misuse raises; a failing system call returns nil and errno. Every function
 * checks its arguments and allocates what it needs from Lua before it acts,
 * so nothing it owns is live across a call that can raise.
 */
#include <crypt.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <lua.h>
#include <lauxlib.h>

/* The most bytes random() hands out in one call. */
#define RANDOM_MAX 65536
/* Longer passwords are refused before hashing: SHA-512 crypt costs time in
   proportion to the password's length, so a long one would be a cheap way to
   keep a worker busy. */
#define PASSWORD_MAX 1024

/* sha1(s), sha256(s): the raw digest of s (20 and 32 bytes). */
static int crypto_sha1(lua_State *L)
{
	size_t len;
	const char *s = luaL_checklstring(L, 1, &len);
	unsigned char digest[SHA_DIGEST_LENGTH];

	SHA1((const unsigned char *)s, len, digest);
	lua_pushlstring(L, (const char *)digest, sizeof digest);
	return 1;
}

static int crypto_sha256(lua_State *L)
{
	size_t len;
	const char *s = luaL_checklstring(L, 1, &len);
	unsigned char digest[SHA256_DIGEST_LENGTH];

	SHA256((const unsigned char *)s, len, digest);
	lua_pushlstring(L, (const char *)digest, sizeof digest);
	return 1;
}

/* hmac_sha256(key, s): the raw 32-byte HMAC-SHA-256 of s under key. */
static int crypto_hmac_sha256(lua_State *L)
{
	size_t key_len, len;
	const char *key = luaL_checklstring(L, 1, &key_len);
	const char *s = luaL_checklstring(L, 2, &len);
	unsigned char mac[EVP_MAX_MD_SIZE];
	unsigned int mac_len = 0;

	if (HMAC(EVP_sha256(), key, (int)key_len, (const unsigned char *)s, len, mac, &mac_len) == NULL)
		return luaL_error(L, "HMAC-SHA-256 failed");
	lua_pushlstring(L, (const char *)mac, mac_len);
	return 1;
}

/* Fills out with n random bytes; 0, or -1 with errno set. */
static int fill_random(unsigned char *out, size_t n)
{
	size_t got = 0;

	while (got < n) {
		ssize_t r = getrandom(out + got, n - got, 0);
		if (r < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		got += (size_t)r;
	}
	return 0;
}

/* random(n): n bytes (0 to 65536) from the system's random source; nil and
   errno when it fails. */
static int crypto_random(lua_State *L)
{
	lua_Integer n = luaL_checkinteger(L, 1);
	unsigned char *out;

	luaL_argcheck(L, n >= 0 && n <= RANDOM_MAX, 1, "between 0 and 65536 bytes");
	out = lua_newuserdata(L, n > 0 ? (size_t)n : 1);
	if (fill_random(out, (size_t)n) != 0) {
		lua_pushnil(L);
		lua_pushinteger(L, errno);
		return 2;
	}
	lua_pushlstring(L, (const char *)out, (size_t)n);
	return 1;
}

/* Reads the key of n bytes at path into out: 0, 1 when there is none, or -1
   with errno set (EPERM: not this process's own file, or readable by
   others; EINVAL: not n bytes). */
static int read_key(const char *path, unsigned char *out, size_t n)
{
	struct stat st;
	ssize_t got;
	int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);

	if (fd < 0)
		return errno == ENOENT ? 1 : -1;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		close(fd);
		errno = EINVAL;
		return -1;
	}
	if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
		close(fd);
		errno = EPERM;
		return -1;
	}
	got = read(fd, out, n + 1);
	close(fd);
	if (got != (ssize_t)n) {
		errno = EINVAL;
		return -1;
	}
	return 0;
}

/*
 * key_file(path, n): the secret of n bytes (1 to 64) kept in the file at
 * path, made from the system's random source when there is none yet. A new
 * key is written to a file of mode 0600 beside it and linked into place, so
 * that of two processes making it at once one wins and both use its key.
 * An existing file is used only when it is this process's own, a regular
 * file readable by no one else, of n bytes. nil and errno on failure.
 */
static int crypto_key_file(lua_State *L)
{
	const char *path = luaL_checkstring(L, 1);
	lua_Integer n = luaL_checkinteger(L, 2);
	unsigned char key[64];
	char *temp;
	size_t len = strlen(path);
	int fd, state, linked;

	luaL_argcheck(L, n >= 1 && n <= 64, 2, "between 1 and 64 bytes");
	temp = lua_newuserdata(L, len + 32);
	state = read_key(path, key, (size_t)n);
	if (state == 1) {
		snprintf(temp, len + 32, "%s.%ld.new", path, (long)getpid());
		fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (fd < 0)
			goto failed;
		if (fill_random(key, (size_t)n) != 0 || write(fd, key, (size_t)n) != (ssize_t)n ||
		    fsync(fd) != 0) {
			int saved = errno;
			close(fd);
			unlink(temp);
			errno = saved;
			goto failed;
		}
		close(fd);
		linked = link(temp, path) == 0 ? 0 : errno;
		unlink(temp);
		if (linked != 0 && linked != EEXIST) {
			errno = linked;
			goto failed;
		}
		/* Read back: another process's key if it linked first. */
		state = read_key(path, key, (size_t)n);
	}
	if (state != 0)
		goto failed;
	lua_pushlstring(L, (const char *)key, (size_t)n);
	OPENSSL_cleanse(key, sizeof key);
	return 1;
failed:
	OPENSSL_cleanse(key, sizeof key);
	lua_pushnil(L);
	lua_pushinteger(L, errno);
	return 2;
}

/* equal(a, b): whether the strings are the same, in a time that depends on
   their length only, not on where they differ. Strings of different lengths
   are unequal at once: the length of a MAC or a hash is no secret. */
static int crypto_equal(lua_State *L)
{
	size_t a_len, b_len;
	const char *a = luaL_checklstring(L, 1, &a_len);
	const char *b = luaL_checklstring(L, 2, &b_len);

	lua_pushboolean(L, a_len == b_len && CRYPTO_memcmp(a, b, a_len) == 0);
	return 1;
}

/* base64_encode(s): s in base64 (RFC 4648, the standard alphabet, padded). */
static int crypto_base64_encode(lua_State *L)
{
	size_t len;
	const char *s = luaL_checklstring(L, 1, &len);
	size_t out_len;
	unsigned char *out;

	luaL_argcheck(L, len <= (size_t)0x7fffffff / 4 * 3 - 3, 1, "too long");
	out_len = (len + 2) / 3 * 4;
	out = lua_newuserdata(L, out_len + 1);
	EVP_EncodeBlock(out, (const unsigned char *)s, (int)len);
	lua_pushlstring(L, (const char *)out, out_len);
	return 1;
}

static int is_base64_char(unsigned char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
	       c == '+' || c == '/';
}

/* base64_decode(s): the bytes that s encodes; nil for a text that is not
   strictly base64 (the standard alphabet, padded to a multiple of four, no
   white space). libcrypto's decoder alone would skip white space and
   count padding as zero bytes. */
static int crypto_base64_decode(lua_State *L)
{
	size_t len, i, padding = 0;
	const char *s = luaL_checklstring(L, 1, &len);
	unsigned char *out;
	int out_len;

	luaL_argcheck(L, len <= 0x7fffffff, 1, "too long");
	if (len % 4 != 0)
		goto refused;
	if (len > 0 && s[len - 1] == '=')
		padding = s[len - 2] == '=' ? 2 : 1;
	for (i = 0; i < len - padding; i++)
		if (!is_base64_char((unsigned char)s[i]))
			goto refused;
	out = lua_newuserdata(L, len / 4 * 3 + 1);
	out_len = EVP_DecodeBlock(out, (const unsigned char *)s, (int)len);
	if (out_len < 0)
		goto refused;
	lua_pushlstring(L, (const char *)out, (size_t)out_len - padding);
	return 1;
refused:
	lua_pushnil(L);
	return 1;
}

/* A hash this module verifies: yescrypt ("$y$") or SHA-512 crypt ("$6$"). */
static int is_supported_hash(const char *hash, size_t len)
{
	return len > 3 && strlen(hash) == len &&
	       (strncmp(hash, "$y$", 3) == 0 || strncmp(hash, "$6$", 3) == 0);
}

/* The hash of password under setting (a salt or a whole hash) into data's
   output; NULL when libcrypt refuses the setting. */
static const char *hash_with(struct crypt_data *data, const char *password, const char *setting)
{
	const char *out;

	memset(data, 0, sizeof *data);
	out = crypt_rn(password, setting, data, (int)sizeof *data);
	return out == NULL || out[0] == '*' ? NULL : out;
}

/* A setting (method, cost and salt, no hash) of libcrypt's default method
   and cost, made once per process: hashing against it costs what verifying
   a real user's hash of that method costs, and its result never equals it.
   NULL if libcrypt cannot make one. */
static const char *dummy_setting(void)
{
	static char setting[CRYPT_GENSALT_OUTPUT_SIZE];

	if (setting[0] == '\0' &&
	    crypt_gensalt_rn(NULL, 0, NULL, 0, setting, (int)sizeof setting) == NULL) {
		setting[0] = '\0';
		return NULL;
	}
	return setting;
}

/*
 * crypt_verify(password, hash): true when password matches hash, a yescrypt
 * or SHA-512 crypt hash as /etc/shadow holds them; false when it does not;
 * false and a reason for a hash that is malformed or of another method, or
 * a password longer than 1024 bytes or with a zero byte.
 * With hash nil (an unknown user) the password is hashed all the same,
 * with the default method and cost, and the result is false: an unknown
 * user costs what a known one of that method costs.
 */
static int crypto_crypt_verify(lua_State *L)
{
	size_t password_len, hash_len = 0;
	const char *password = luaL_checklstring(L, 1, &password_len);
	const char *hash = luaL_optlstring(L, 2, NULL, &hash_len);
	struct crypt_data *data = lua_newuserdata(L, sizeof *data);
	const char *setting, *out;
	int match;

	if (password_len > PASSWORD_MAX || strlen(password) != password_len) {
		lua_pushboolean(L, 0);
		lua_pushliteral(L, "unusable password");
		return 2;
	}
	if (hash != NULL && !is_supported_hash(hash, hash_len)) {
		lua_pushboolean(L, 0);
		lua_pushliteral(L, "malformed or unsupported hash");
		return 2;
	}
	setting = hash != NULL ? hash : dummy_setting();
	if (setting == NULL)
		return luaL_error(L, "libcrypt made no salt");
	hash_len = strlen(setting);
	out = hash_with(data, password, setting);
	if (out == NULL) {
		lua_pushboolean(L, 0);
		lua_pushliteral(L, "malformed or unsupported hash");
		return 2;
	}
	match = strlen(out) == hash_len && CRYPTO_memcmp(out, setting, hash_len) == 0;
	lua_pushboolean(L, hash != NULL && match);
	return 1;
}

/* crypt_hash(password): a new hash of password in libcrypt's default method
   (yescrypt on Debian) and cost with a fresh salt, for a password file. */
static int crypto_crypt_hash(lua_State *L)
{
	size_t password_len;
	const char *password = luaL_checklstring(L, 1, &password_len);
	struct crypt_data *data = lua_newuserdata(L, sizeof *data);
	char salt[CRYPT_GENSALT_OUTPUT_SIZE];
	const char *out;

	luaL_argcheck(L, password_len <= PASSWORD_MAX && strlen(password) == password_len, 1,
		      "at most 1024 bytes and no zero byte");
	if (crypt_gensalt_rn(NULL, 0, NULL, 0, salt, (int)sizeof salt) == NULL ||
	    (out = hash_with(data, password, salt)) == NULL) {
		lua_pushnil(L);
		lua_pushinteger(L, errno);
		return 2;
	}
	lua_pushstring(L, out);
	return 1;
}

static const luaL_Reg crypto_functions[] = {
	{ "sha1", crypto_sha1 },
	{ "sha256", crypto_sha256 },
	{ "hmac_sha256", crypto_hmac_sha256 },
	{ "random", crypto_random },
	{ "key_file", crypto_key_file },
	{ "equal", crypto_equal },
	{ "base64_encode", crypto_base64_encode },
	{ "base64_decode", crypto_base64_decode },
	{ "crypt_verify", crypto_crypt_verify },
	{ "crypt_hash", crypto_crypt_hash },
	{ NULL, NULL },
};

int luaopen_tessaryd_crypto(lua_State *L)
{
	lua_newtable(L);
	luaL_register(L, NULL, crypto_functions);
	return 1;
}
