-- http_helper.lua: what the specs of the web server's own modules share (busted --helper, or dofile from a plain interpreter).
-- TESSARYD_LUA_MODULES names the directory of our own Lua modules as built,
-- TESSARYD_PLUGINS the plugin directory.

local modules = os.getenv("TESSARYD_LUA_MODULES")
if modules and modules ~= "" then
  package.cpath = modules .. "/?.so;" .. package.cpath
  package.path = modules .. "/?.lua;" .. package.path
end
