/* sockio.hpp: the connection functions a worker gives its plugins */
#pragma once

struct lua_State;

/* Native closures whose one upvalue is the connection descriptor. */
int sockio_read(lua_State *L);
int sockio_write(lua_State *L);
int sockio_close(lua_State *L);
int sockio_sendfile(lua_State *L);

/* Stores the four closures, bound to fd, as Lua globals under their own names,
   each in a protected call: an error (a raising __newindex on the globals, no
   memory) is written to standard error as its text reads, and the others are
   still stored. fd counts as open again from here on, even if sockio_close
   closed that number before. */
void sockio_publish(lua_State *L, int fd);

/* The worker's last close of its connection: left out when sockio_close has
   already closed fd, whose number may since belong to a file a plugin
   opened. */
void sockio_release(int fd);
