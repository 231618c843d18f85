/* sockio.hpp: the connection functions a worker gives its plugins */
#pragma once

struct lua_State;

/* Native closures whose one upvalue is the connection descriptor. */
int sockio_read(lua_State *L);
int sockio_write(lua_State *L);
int sockio_close(lua_State *L);
int sockio_sendfile(lua_State *L);
