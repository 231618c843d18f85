-- exec-lua.lua: serves one connection on standard input and output with tessaryd's plugins, the inetd way.
--
-- Run once per connection by tcpserver: lua5.1 exec-lua.lua PLUGIN_DIR. It
-- loads every *.lua file of the directory into a namespace table of its own,
-- runs the start-up hooks, gives the plugins the four connection functions
-- over descriptors 0 and 1, runs their "accept" hooks and exits: the whole
-- start-up happens again for every connection, which is what the benchmark
-- holds against tessaryd's fork of a loaded state.

local unistd = require "posix.unistd"
local psocket = require "posix.sys.socket"
local pglob = require "posix.glob"

local dir = assert(arg[1], "usage: exec-lua.lua PLUGIN_DIR")

local function report(err)
  io.stderr:write(type(err) == "string" and err or "unknown error")
end

-- Publishes the table under a dotted name below the globals.
local function publish(name, value)
  local t = _G
  local parts = {}
  for part in (name .. "."):gmatch("([^.]*)%.") do parts[#parts + 1] = part end
  for i = 1, #parts - 1 do
    if rawget(t, parts[i]) == nil then t[parts[i]] = {} end
    t = rawget(t, parts[i])
  end
  t[parts[#parts]] = value
end

local plugins = {}
for _, path in ipairs(pglob.glob(dir .. "/*.lua") or {}) do
  local name = path:sub(#dir + 2):gsub("%.[^.]*$", ""):gsub("/", ".")
  local ns = setmetatable({}, { __index = _G })
  publish(name, ns)
  plugins[#plugins + 1] = ns
  local chunk, message = loadfile(path)
  if chunk then
    local ok, err = pcall(setfenv(chunk, ns))
    if not ok then report(err) end
  else
    report(message)
  end
end

local function run_hook(hook)
  for _, ns in ipairs(plugins) do
    local f = ns[hook]
    if type(f) == "function" then
      local ok, err = pcall(f)
      if not ok then report(err) end
    end
  end
end

run_hook("initialize")
run_hook("register")
run_hook("filter")

-- The connection functions, with the results tessaryd's give: one read, one
-- write, a transfer of part of a file, a shutdown and close.
function sockio_read(n)
  local s, _, errnum = unistd.read(0, n)
  if s == nil then return nil, errnum end
  if s == "" then return nil, 0 end
  return s
end

function sockio_write(s)
  return unistd.write(1, s) or -1
end

function sockio_sendfile(file, offset, count)
  file:seek("set", offset)
  local data = file:read(count)
  if not data then return nil, 0 end
  local n = unistd.write(1, data) or -1
  if n > 0 then offset = offset + n end
  return n, offset
end

function sockio_close()
  psocket.shutdown(1, psocket.SHUT_RDWR)
  unistd.close(0)
  unistd.close(1)
  return true
end

run_hook("accept")
