/* crypto_test.cpp: the tessaryd.crypto Lua module on a real Lua state, against published test vectors and the system's libcrypt */
#include <gtest/gtest.h>
#include <lua.hpp>

#include "test_files.hpp"

#include <crypt.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>

extern "C" int luaopen_tessaryd_crypto(lua_State *L);

/* Every hash the module makes goes through here: counted, with the setting
   of the last one kept. */
namespace {
int hashes = 0;
std::string last_setting;
}

extern "C" char *__real_crypt_rn(const char *phrase, const char *setting, void *data, int size);
extern "C" char *__wrap_crypt_rn(const char *phrase, const char *setting, void *data, int size)
{
	hashes++;
	last_setting = setting;
	return __real_crypt_rn(phrase, setting, data, size);
}

namespace {

/* A Lua state with the module as the global "crypto" and hex(s) at hand. */
struct lua_fixture {
	lua_State *L = luaL_newstate();

	lua_fixture()
	{
		luaL_openlibs(L);
		lua_pushcfunction(L, luaopen_tessaryd_crypto);
		lua_call(L, 0, 1);
		lua_setglobal(L, "crypto");
		run("function hex(s) return (s:gsub('.', function(c) return string.format('%02x', c:byte()) end)) end");
	}
	~lua_fixture() { lua_close(L); }

	/* Runs a chunk; its results joined by spaces, or "error: " and the message. */
	std::string run(const std::string &code)
	{
		const int top = lua_gettop(L);
		std::string out;
		if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
			/* Without the chunk's name and line and the function's name,
			   which LuaJIT does not know for a module's fields. */
			const std::regex noise(R"(^\[string "[^"]*"\]:1: |(bad argument #\d+) to '[^']*')");
			out = "error: " + std::regex_replace(lua_tostring(L, -1), noise, "$1");
		} else {
			for (int i = top + 1; i <= lua_gettop(L); i++) {
				if (!out.empty())
					out += ' ';
				if (lua_isboolean(L, i))
					out += lua_toboolean(L, i) ? "true" : "false";
				else
					out += lua_isnil(L, i) ? "nil" : lua_tostring(L, i);
			}
		}
		lua_settop(L, top);
		return out;
	}
};

struct lua_case {
	const char *code, *expected;
};

void expect_all(lua_fixture &lua, std::initializer_list<lua_case> cases)
{
	for (const auto &c : cases) {
		SCOPED_TRACE(c.code);
		EXPECT_EQ(lua.run(c.code), c.expected);
	}
	EXPECT_EQ(lua_gettop(lua.L), 0);
}

TEST(Crypto, DigestsAndHmacMatchTheirTestVectors)
{
	lua_fixture lua;
	expect_all(lua, {
		/* FIPS 180 examples and the WebSocket handshake's own example (RFC 6455 section 1.3). */
		{"return hex(crypto.sha1('abc'))", "a9993e364706816aba3e25717850c26c9cd0d89d"},
		{"return hex(crypto.sha1(''))", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
		{"return crypto.base64_encode(crypto.sha1('dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11'))",
		 "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
		{"return hex(crypto.sha256('abc'))",
		 "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
		{"return hex(crypto.sha256(('a'):rep(1000000)))",
		 "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
		/* RFC 4231 test cases 2 and 6 (a key longer than the block). */
		{"return hex(crypto.hmac_sha256('Jefe', 'what do ya want for nothing?'))",
		 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
		{"return hex(crypto.hmac_sha256(('\\170'):rep(131), 'Test Using Larger Than Block-Size Key - Hash Key First'))",
		 "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
		{"return #crypto.hmac_sha256('', '')", "32"},
		{"return crypto.sha1('a\\0b') ~= crypto.sha1('a')", "true"},
	});
}

TEST(Crypto, Base64IsStrict)
{
	lua_fixture lua;
	expect_all(lua, {
		/* RFC 4648 section 10. */
		{"return crypto.base64_encode('')", ""},
		{"return crypto.base64_encode('f')", "Zg=="},
		{"return crypto.base64_encode('fo')", "Zm8="},
		{"return crypto.base64_encode('foobar')", "Zm9vYmFy"},
		{"return crypto.base64_decode('')", ""},
		{"return crypto.base64_decode('Zg==')", "f"},
		{"return crypto.base64_decode('Zm8=')", "fo"},
		{"return crypto.base64_decode('Zm9vYmFy')", "foobar"},
		{"local s = crypto.random(4096) return crypto.base64_decode(crypto.base64_encode(s)) == s", "true"},
		{"return crypto.base64_decode('\\255\\0') == nil", "true"},
	});
	for (const char *bad : {"Zg", "Zg=", "Z===", "Zg=a", "Zm 9v", " Zm8=", "Zm8=\\n", "Zm9-", "Zm9_", "=Zm8"}) {
		SCOPED_TRACE(bad);
		EXPECT_EQ(lua.run(std::string("return crypto.base64_decode('") + bad + "')"), "nil");
	}
}

TEST(Crypto, EqualComparesWholeStrings)
{
	lua_fixture lua;
	expect_all(lua, {
		{"return crypto.equal('', '')", "true"},
		{"return crypto.equal('abc', 'abc')", "true"},
		{"return crypto.equal('abc', 'abd')", "false"},
		{"return crypto.equal('abc', 'ab')", "false"},
		{"return crypto.equal('a\\0b', 'a\\0c')", "false"},
		{"return crypto.equal('a', nil)", "error: bad argument #2 (string expected, got nil)"},
	});
}

TEST(Crypto, RandomGivesFreshBytesWithinItsLimit)
{
	lua_fixture lua;
	expect_all(lua, {
		{"return #crypto.random(0), #crypto.random(1), #crypto.random(65536)", "0 1 65536"},
		{"return crypto.random(32) ~= crypto.random(32)", "true"},
		/* Every byte value turns up in 64 KiB of them. */
		{"local s, seen, n = crypto.random(65536), {}, 0 "
		 "for i = 1, #s do local b = s:byte(i) if not seen[b] then seen[b] = true n = n + 1 end end return n",
		 "256"},
		{"return crypto.random(-1)", "error: bad argument #1 (between 0 and 65536 bytes)"},
		{"return crypto.random(65537)", "error: bad argument #1 (between 0 and 65536 bytes)"},
	});
}

TEST(Crypto, CryptVerifyChecksShadowHashes)
{
	lua_fixture lua;
	/* The SHA-512 crypt reference's own example; a yescrypt hash made here. */
	lua.run("sha512 = '$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1'"
		" yes = crypto.crypt_hash('correct horse')");
	ASSERT_EQ(lua.run("return yes:sub(1, 3)"), "$y$");
	expect_all(lua, {
		{"return crypto.crypt_verify('Hello world!', sha512)", "true"},
		{"return crypto.crypt_verify('Hello world?', sha512)", "false"},
		{"return crypto.crypt_verify('correct horse', yes)", "true"},
		{"return crypto.crypt_verify('correct horsf', yes)", "false"},
		{"return crypto.crypt_verify('', yes)", "false"},
		{"return crypto.crypt_hash('correct horse') ~= yes", "true"},
		/* Truncated, altered in its hash part, of another method, not a hash. */
		{"return crypto.crypt_verify('Hello world!', sha512:sub(1, -2))", "false"},
		{"return crypto.crypt_verify('Hello world!', sha512:sub(1, -2) .. '2')", "false"},
		{"return crypto.crypt_verify('x', '$1$saltsalt$qjXMvbEw8oaL.CzflDugX/')",
		 "false malformed or unsupported hash"},
		{"return crypto.crypt_verify('x', 'abJnggxhB/yWI')", "false malformed or unsupported hash"},
		{"return crypto.crypt_verify('x', '')", "false malformed or unsupported hash"},
		{"return crypto.crypt_verify('x', '!')", "false malformed or unsupported hash"},
		{"return crypto.crypt_verify('x', '$y$')", "false malformed or unsupported hash"},
		{"return crypto.crypt_verify('x', '$6$')", "false malformed or unsupported hash"},
		{"return crypto.crypt_verify('x', '$y$j9T$')", "false"},
		{"return crypto.crypt_verify('x', '$y$!!!$$$')", "false malformed or unsupported hash"},
		{"return crypto.crypt_verify('x', '$6$a\\0b')", "false malformed or unsupported hash"},
		{"return crypto.crypt_verify('Hello world!\\0', sha512)", "false unusable password"},
		{"return crypto.crypt_verify(('x'):rep(1025), sha512)", "false unusable password"},
		{"return crypto.crypt_verify(nil, sha512)",
		 "error: bad argument #1 (string expected, got nil)"},
	});
}

TEST(Crypto, AnUnknownUserCostsTheHashOfAKnownOne)
{
	lua_fixture lua;
	lua.run("yes = crypto.crypt_hash('secret')");
	const std::string method = lua.run("return yes:match('^%$y%$[^$]*%$')");
	ASSERT_FALSE(method.empty());
	for (const char *code : {"return crypto.crypt_verify('secret', yes)",
				 "return crypto.crypt_verify('wrong', yes)",
				 "return crypto.crypt_verify('secret', nil)",
				 "return crypto.crypt_verify('secret')"}) {
		SCOPED_TRACE(code);
		hashes = 0;
		const std::string result = lua.run(code);
		EXPECT_EQ(result, code == std::string("return crypto.crypt_verify('secret', yes)") ? "true" : "false");
		/* One hash each, with the same method and cost as the real one. */
		EXPECT_EQ(hashes, 1);
		EXPECT_EQ(last_setting.substr(0, method.size()), method);
	}
	/* A hash that is no hash costs none: it is a fault of the password file, not a guess. */
	hashes = 0;
	EXPECT_EQ(lua.run("return crypto.crypt_verify('secret', 'nonsense')"), "false malformed or unsupported hash");
	EXPECT_EQ(hashes, 0);
}

} // namespace

TEST(Crypto, KeyFileIsMadeOnceAndNeverTakenFromAnOpenFile)
{
	lua_fixture lua;
	tsup::TempDir dir;
	const std::string path = dir / "session.key";
	lua.run("path = '" + path + "'");
	expect_all(lua, {
		{ "first = crypto.key_file(path, 32) return #first", "32" },
		{ "return crypto.key_file(path, 32) == first", "true" },
		/* Another length than the file's is refused, not cut or padded. */
		{ "return select(2, crypto.key_file(path, 16)) ~= nil", "true" },
		{ "return crypto.key_file(path, 65)", "error: bad argument #2 (between 1 and 64 bytes)" },
	});
	struct stat st {};
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	/* A key others may read is no secret: refused (EPERM). */
	ASSERT_EQ(chmod(path.c_str(), 0644), 0);
	EXPECT_EQ(lua.run("return crypto.key_file(path, 32)"), "nil " + std::to_string(EPERM));
}
