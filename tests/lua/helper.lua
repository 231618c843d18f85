-- helper.lua: what the plugins' Lua tests share, loaded by busted before them (busted --helper=helper.lua).
-- TESSARYD_LUA_MODULES names the directory of our own Lua modules as built,
-- TESSARYD_PLUGINS the plugin directory under test.

local modules = os.getenv("TESSARYD_LUA_MODULES")
if modules and modules ~= "" then
  package.cpath = modules .. "/?.so;" .. package.cpath
  package.path = modules .. "/?.lua;" .. package.path
end

local busted = require "busted"
local stat = require "posix.sys.stat"
local stdlib = require "posix.stdlib"
local dirent = require "posix.dirent"
local unistd = require "posix.unistd"

plugin_dir = assert(os.getenv("TESSARYD_PLUGINS"), "TESSARYD_PLUGINS")

-- The plugin writers' test kit holds the connection record and the loader.
local testkit = require "tessaryd.testkit"

-- The plugins' settings come from the tests' configuration (UCI_CONFDIR),
-- without the machine's saved changes.
require("tessaryd.settings").use(assert(os.getenv("UCI_CONFDIR"), "UCI_CONFDIR"))

function load_plugin(module)
  return testkit.load_plugin(plugin_dir, module)
end

reader, connection, parse_response = testkit.reader, testkit.connection, testkit.parse_response

local function show(v)
  if type(v) == "string" then return string.format("%q", v) end
  return tostring(v)
end

function eq(got, want, what)
  if got ~= want then
    error(string.format("%s: got %s, want %s", what or "value", show(got), show(want)), 2)
  end
end

function ok(cond, what)
  if not cond then error((what or "condition") .. " does not hold", 2) end
end

-- The text of a request for path with a Host field, the header lines of
-- `extra` (each ending in CR LF) and no body.
function request(method, path, extra)
  return method .. " " .. path .. " HTTP/1.1\r\nHost: t\r\n" .. (extra or "") .. "\r\n"
end

-- Runs one request through the dispatcher of `httpd` and parses the answer.
function exchange(httpd, request, opts)
  local conn = connection(request, opts)
  httpd.serve(conn)
  eq(conn.closed, 1, "close calls")
  if conn.out == "" then return nil, {}, "", conn end
  local status, headers, body = parse_response(conn.out)
  return status, headers, body, conn
end

-- Runs fn with io.stderr replaced by a collector; returns what was written.
function capture_stderr(fn)
  local saved, lines = io.stderr, {}
  io.stderr = { write = function(self, ...)
    for _, s in ipairs({ ... }) do lines[#lines + 1] = tostring(s) end
    return self
  end }
  local ok_, err = pcall(fn)
  io.stderr = saved
  if not ok_ then error(err, 0) end
  return table.concat(lines)
end

local temp_dirs = {}

function tempdir()
  local base = os.getenv("TMPDIR")
  if not base or base == "" then base = "/tmp" end
  local dir = assert(stdlib.mkdtemp(base .. "/httpd-lua-XXXXXX"))
  temp_dirs[#temp_dirs + 1] = dir
  return dir
end

function write_file(path, content)
  local f = assert(io.open(path, "wb"))
  f:write(content)
  f:close()
end

local function remove_tree(path)
  local st = stat.lstat(path)
  if not st then return end
  if stat.S_ISDIR(st.st_mode) ~= 0 then
    for _, name in ipairs(dirent.dir(path)) do
      if name ~= "." and name ~= ".." then remove_tree(path .. "/" .. name) end
    end
    unistd.rmdir(path)
  else
    os.remove(path)
  end
end

-- The temporary directories go when the run ends.
busted.subscribe({ "suite", "end" }, function()
  for _, dir in ipairs(temp_dirs) do remove_tree(dir) end
  temp_dirs = {}
  return nil, true
end)
