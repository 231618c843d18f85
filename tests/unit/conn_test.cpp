/* conn_test.cpp: the tessaryd.conn Lua module on a real Lua state and real loopback sockets */
#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int luaopen_tessaryd_conn(lua_State *L);

namespace {

/* The server side and the client side of a loopback connection, closed at the end. */
struct loopback {
	int server = -1, client = -1;
	int client_port = 0, server_port = 0;

	loopback()
	{
		const int lst = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in addr = {};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof addr;
		client = socket(AF_INET, SOCK_STREAM, 0);
		if (lst >= 0 && client >= 0 &&
		    bind(lst, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
		    listen(lst, 1) == 0 &&
		    getsockname(lst, reinterpret_cast<sockaddr *>(&addr), &len) == 0 &&
		    connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
			server_port = ntohs(addr.sin_port);
			server = accept(lst, nullptr, nullptr);
			len = sizeof addr;
			getsockname(client, reinterpret_cast<sockaddr *>(&addr), &len);
			client_port = ntohs(addr.sin_port);
		}
		if (lst >= 0)
			close(lst);
	}
	~loopback()
	{
		if (server >= 0)
			close(server);
		if (client >= 0)
			close(client);
	}
};

int no_op(lua_State *)
{
	return 0;
}

/* A Lua state with the module as the global "conn" and, as the global "fn",
   a C closure whose one upvalue is fd, the way the daemon publishes them. */
struct lua_fixture {
	lua_State *L = luaL_newstate();

	explicit lua_fixture(int fd)
	{
		luaL_openlibs(L);
		lua_pushcfunction(L, luaopen_tessaryd_conn);
		lua_call(L, 0, 1);
		lua_setglobal(L, "conn");
		lua_pushinteger(L, fd);
		lua_pushcclosure(L, no_op, 1);
		lua_setglobal(L, "fn");
	}
	~lua_fixture() { lua_close(L); }

	/* Runs a chunk; its results joined by spaces, or "error: " and the message. */
	std::string run(const char *code)
	{
		const int top = lua_gettop(L);
		std::string out;
		if (luaL_loadstring(L, code) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
			out = std::string("error: ") + lua_tostring(L, -1);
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

int tcp_option(int fd, int option)
{
	int value = -1;
	socklen_t len = sizeof value;
	getsockopt(fd, IPPROTO_TCP, option, &value, &len);
	return value;
}

TEST(Conn, DescriptorIsTheUpvalueOfAConnectionFunction)
{
	lua_fixture lua(7);
	EXPECT_EQ(lua.run("return conn.descriptor(fn)"), "7");
	lua_pushcfunction(lua.L, no_op);
	lua_setglobal(lua.L, "bare");
	lua_pushinteger(lua.L, 7);
	lua_pushinteger(lua.L, 8);
	lua_pushcclosure(lua.L, no_op, 2);
	lua_setglobal(lua.L, "two");
	lua_pushstring(lua.L, "7");
	lua_pushcclosure(lua.L, no_op, 1);
	lua_setglobal(lua.L, "text");
	const struct {
		const char *code, *message;
	} refused[] = {
		{"return conn.descriptor(function() end)", "connection function expected"},
		{"return conn.descriptor(bare)", "a function with one upvalue expected"},
		{"return conn.descriptor(two)", "a function with one upvalue expected"},
		{"return conn.descriptor(text)", "its upvalue is not a descriptor"},
		{"return conn.descriptor()", "connection function expected"},
	};
	for (const auto &c : refused) {
		SCOPED_TRACE(c.code);
		EXPECT_NE(lua.run(c.code).find(c.message), std::string::npos) << lua.run(c.code);
	}
	EXPECT_EQ(lua_gettop(lua.L), 0);
}

TEST(Conn, PeerAndSocknameAreBothEndsOfTheConnection)
{
	loopback link;
	ASSERT_GE(link.server, 0);
	lua_fixture lua(link.server);
	EXPECT_EQ(lua.run("return conn.peer(conn.descriptor(fn))"),
		  "127.0.0.1 " + std::to_string(link.client_port));
	EXPECT_EQ(lua.run("return conn.sockname(conn.descriptor(fn))"),
		  "127.0.0.1 " + std::to_string(link.server_port));
	for (const char *name : { "peer", "sockname" }) {
		SCOPED_TRACE(name);
		const std::string call = std::string("return conn.") + name;
		/* A descriptor that is no socket: nil and ENOTSOCK. */
		EXPECT_EQ(lua.run((call + "(0)").c_str()), "nil " + std::to_string(ENOTSOCK));
		EXPECT_NE(lua.run((call + "(-1)").c_str()).find("not a descriptor"), std::string::npos);
	}
}

TEST(Conn, NodelayAndCorkSetTheirOptions)
{
	loopback link;
	ASSERT_GE(link.server, 0);
	lua_fixture lua(link.server);
	const struct {
		const char *code;
		int option, want;
	} cases[] = {
		{"return conn.nodelay(conn.descriptor(fn), true)", TCP_NODELAY, 1},
		{"return conn.nodelay(conn.descriptor(fn), false)", TCP_NODELAY, 0},
		{"return conn.cork(conn.descriptor(fn), true)", TCP_CORK, 1},
		{"return conn.cork(conn.descriptor(fn), false)", TCP_CORK, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.code);
		EXPECT_EQ(lua.run(c.code), "true");
		EXPECT_EQ(tcp_option(link.server, c.option), c.want);
	}
	EXPECT_NE(lua.run("return conn.cork(conn.descriptor(fn), 1)").find("boolean expected"),
		  std::string::npos);
	/* A closed descriptor: nil and EBADF. */
	EXPECT_EQ(lua.run("return conn.nodelay(1000, true)"), "nil " + std::to_string(EBADF));
}

} // namespace
