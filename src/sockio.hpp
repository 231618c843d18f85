/* sockio.hpp: the connection functions a worker gives its plugins */
#pragma once

struct lua_State;

/* Native closures whose one upvalue is the connection descriptor. */
int sockio_read(lua_State *L);
int sockio_write(lua_State *L);
int sockio_close(lua_State *L);
int sockio_sendfile(lua_State *L);

/* Stores the four closures, bound to fd, as Lua globals under their own names.
   fd counts as open again from here on, even if sockio_close closed that
   number before. Can raise a Lua memory error. */
void sockio_publish(lua_State *L, int fd);
