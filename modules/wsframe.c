/* wsframe.c: the Lua module tessaryd.wsframe: the WebSocket handshake's accept key and frame masking */

/*
 * What tessaryd.http.websocket needs of C: SHA-1 and base64 for
 * Sec-WebSocket-Accept, from nettle, and masking, which Lua 5.1 cannot do
 * fast without bit operations. nettle rather than libcrypto: each worker
 * that upgrades a connection maps the library, and libcrypto's relocated
 * pages and start-up cost every such worker some 550 KB of its own memory,
 * nettle's some 25 KB; a held WebSocket is a worker, so that is the cost of
 * each one. Misuse raises; every function allocates from Lua before it acts.
 */
#include <string.h>

#include <nettle/base64.h>
#include <nettle/sha1.h>

#include <lua.h>
#include <lauxlib.h>

/* The GUID of RFC 6455 section 1.3, appended to the client's key. */
static const char websocket_guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

/* accept_key(key): Sec-WebSocket-Accept for a Sec-WebSocket-Key: base64 of
   the SHA-1 of the key and the GUID. */
static int wsframe_accept_key(lua_State *L)
{
	size_t len;
	const char *key = luaL_checklstring(L, 1, &len);
	struct sha1_ctx ctx;
	uint8_t digest[SHA1_DIGEST_SIZE];
	char out[BASE64_ENCODE_RAW_LENGTH(SHA1_DIGEST_SIZE) + 1];

	sha1_init(&ctx);
	sha1_update(&ctx, len, (const uint8_t *)key);
	sha1_update(&ctx, sizeof websocket_guid - 1, (const uint8_t *)websocket_guid);
	sha1_digest(&ctx, sizeof digest, digest);
	base64_encode_raw(out, sizeof digest, digest);
	lua_pushlstring(L, out, BASE64_ENCODE_RAW_LENGTH(SHA1_DIGEST_SIZE));
	return 1;
}

/* xor_mask(s, key): s with each byte XORed with the byte of the 4-byte key
   at its position modulo 4: WebSocket masking, both ways. */
static int wsframe_xor_mask(lua_State *L)
{
	size_t len, key_len, i;
	const unsigned char *s = (const unsigned char *)luaL_checklstring(L, 1, &len);
	const unsigned char *key = (const unsigned char *)luaL_checklstring(L, 2, &key_len);
	unsigned char *out;

	luaL_argcheck(L, key_len == 4, 2, "a 4-byte key expected");
	out = lua_newuserdata(L, len > 0 ? len : 1);
	for (i = 0; i < len; i++)
		out[i] = s[i] ^ key[i & 3];
	lua_pushlstring(L, (const char *)out, len);
	return 1;
}

static const luaL_Reg wsframe_functions[] = {
	{ "accept_key", wsframe_accept_key },
	{ "xor_mask", wsframe_xor_mask },
	{ NULL, NULL },
};

int luaopen_tessaryd_wsframe(lua_State *L)
{
	lua_newtable(L);
	luaL_register(L, NULL, wsframe_functions);
	return 1;
}
