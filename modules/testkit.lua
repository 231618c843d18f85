-- testkit.lua: the module tessaryd.testkit, which runs web plugins' routes in a plain Lua interpreter, without the daemon.
--
--   local testkit = require "tessaryd.testkit"
--   local site = testkit.site("/usr/lib/tessaryd/plugins", { "httpd", "mysite" },
--                             { config = "tests/config" })
--   local res = site:request("GET", "/hello")
--   assert(res.status == 200 and res.body == "Hello, world!\n")
--
-- The plugins are loaded as the daemon loads them (a namespace table per
-- file, published as a global under its module name, reading the globals
-- through its metatable) into the Lua state that runs the tests, and their
-- start-up hooks run in the order given. Requests go through the
-- dispatcher's own code over an in-memory connection, one request a
-- connection. The plugins read their settings from the configuration
-- directory the test names, never from the machine's.

local testkit = {}

local settings = require "tessaryd.settings"
local router = require "tessaryd.http.router"

-- The directory that settings are read from when a test names none: one
-- that cannot exist, so that every setting keeps its default.
local NO_CONFIG = "/dev/null/no-config"

-- Publishes value under a dotted module name, one table a level.
local function publish(module, value)
  local t = _G
  local parts = {}
  for part in module:gmatch("[^.]+") do parts[#parts + 1] = part end
  for i = 1, #parts - 1 do
    t[parts[i]] = t[parts[i]] or {}
    t = t[parts[i]]
  end
  t[parts[#parts]] = value
end

-- The files the daemon would load as `module` below dir: its path below
-- the plugin directory, cut at its last ".", with every "/" a "." (so
-- "a.b" is a.b.lua; "a.lua.b" is also b.lua in a subdirectory a.lua).
local function plugin_paths(dir, module)
  local parts = {}
  for part in module:gmatch("[^.]+") do parts[#parts + 1] = part end
  local paths = { parts[1] }
  for i = 2, #parts do
    local longer = {}
    for _, p in ipairs(paths) do
      longer[#longer + 1] = p .. "." .. parts[i]
      -- A subdirectory is scanned only when its name matches *.lua.
      if parts[i - 1] == "lua" and i > 2 then longer[#longer + 1] = p .. "/" .. parts[i] end
    end
    paths = longer
  end
  for i, p in ipairs(paths) do paths[i] = dir .. "/" .. p .. ".lua" end
  return paths
end

-- Loads the plugin file of `module` below dir as the daemon loads it: a new
-- table, published under the module name before the file runs, reading the
-- globals through its metatable, the file's chunk run with it as its
-- environment and no arguments. Its namespace table; a file that fails to
-- load raises (the daemon reports it and goes on), its table published
-- with what the chunk set before it failed.
function testkit.load_plugin(dir, module)
  local path
  for _, candidate in ipairs(plugin_paths(dir, module)) do
    local f = io.open(candidate, "r")
    if f then
      f:close()
      path = candidate
      break
    end
  end
  local ns = {}
  publish(module, ns)
  setmetatable(ns, { __index = _G })
  path = path or plugin_paths(dir, module)[1]
  -- The dispatcher names a handler's plugin by its file; one from another
  -- directory than the dispatcher's is named as the daemon would name it.
  router.loaded_elsewhere[path] = module
  local chunk, err = loadfile(path)
  if not chunk then error(err, 0) end
  setfenv(chunk, ns)
  chunk()
  return ns
end

-- A read function like sockio_read over the text s, handing out at most
-- `size` bytes a call, then nil and `final` (0, end of stream, by default).
function testkit.reader(s, size, final)
  local pos = 1
  return function(n)
    assert(type(n) == "number" and n > 0, "read size")
    if pos > #s then return nil, final or 0 end
    local take = math.min(n, size or n)
    local piece = s:sub(pos, pos + take - 1)
    pos = pos + #piece
    return piece
  end
end

-- A connection record over the bytes of a request, for the dispatcher's
-- serve(); what it sends is collected in conn.out. opts: chunk (read size),
-- final (errno after the text), write_max (bytes one write takes),
-- write_fail_after (bytes written before every write fails), send_max
-- (bytes one sendfile moves), peer and local (address records).
function testkit.connection(request, opts)
  opts = opts or {}
  local out, written = {}, 0
  local conn = { out = "", closed = 0, writes = 0,
                 peer = opts.peer or { address = "127.0.0.1", port = 40000 },
                 ["local"] = opts["local"] or { address = "127.0.0.1", port = 8080 } }
  conn.read = testkit.reader(request, opts.chunk, opts.final)
  function conn.write(s)
    assert(type(s) == "string", "write takes a string")
    conn.writes = conn.writes + 1
    if opts.write_fail_after and written >= opts.write_fail_after then return -1 end
    local take = math.min(#s, opts.write_max or #s)
    out[#out + 1] = s:sub(1, take)
    written = written + take
    conn.out = table.concat(out)
    return take
  end
  function conn.sendfile(fh, offset, count)
    assert(io.type(fh) == "file", "sendfile takes an open file")
    fh:seek("set", offset)
    local data = count > 0 and fh:read(math.min(count, opts.send_max or count))
    if not data then return nil, 0 end
    out[#out + 1] = data
    conn.out = table.concat(out)
    return #data, offset + #data
  end
  function conn.close()
    conn.closed = conn.closed + 1
    return true
  end
  return conn
end

-- Status, headers (names in lower case), body and status line of a response text.
function testkit.parse_response(s)
  local head, body = s:match("^(.-)\r\n\r\n(.*)$")
  assert(head, "response has no end of headers: " .. string.format("%q", s:sub(1, 200)))
  local status_line, rest = head:match("^([^\r]*)\r?\n?(.*)$")
  local status = tonumber(status_line:match("^HTTP/1%.1 (%d%d%d) "))
  local headers = {}
  for name, value in rest:gmatch("([^:\r\n]+): ([^\r\n]*)") do
    headers[name:lower()] = value
  end
  -- A streamed answer comes chunked: its body is given decoded.
  if headers["transfer-encoding"] == "chunked" then
    local parts, pos = {}, 1
    while true do
      local size, after = body:match("^(%x+)\r\n()", pos)
      size = assert(size and tonumber(size, 16), "malformed chunk")
      if size == 0 then break end
      parts[#parts + 1] = body:sub(after, after + size - 1)
      pos = after + size + 2
    end
    body = table.concat(parts)
  end
  return status, headers, body, status_line
end

local Site = {}
Site.__index = Site

-- Serves the bytes of one request; the response { status, headers, body }
-- and the connection record, or nil when nothing was sent.
function Site:exchange(raw, opts)
  local conn = testkit.connection(raw, opts)
  self.httpd.serve(conn)
  if conn.out == "" then return nil, conn end
  local status, headers, body = testkit.parse_response(conn.out)
  return { status = status, headers = headers, body = body }, conn
end

-- Serves one request made of method, path and opts: headers (name ->
-- value), body, version ("HTTP/1.1" unless given), peer.
function Site:request(method, path, opts)
  opts = opts or {}
  local lines = { string.format("%s %s %s\r\n", method, path, opts.version or "HTTP/1.1") }
  local headers = { Host = "testkit" }
  for name, value in pairs(opts.headers or {}) do headers[name] = value end
  if opts.body then headers["Content-Length"] = tostring(#opts.body) end
  for name, value in pairs(headers) do lines[#lines + 1] = name .. ": " .. value .. "\r\n" end
  lines[#lines + 1] = "\r\n"
  return (self:exchange(table.concat(lines) .. (opts.body or ""), opts))
end

-- Loads the plugins named in `modules`, in that order, and runs their
-- start-up hooks as the daemon does: "initialize" of each, then "register",
-- then "filter". An entry is a module name below dir, or { name, other_dir }
-- for a plugin kept elsewhere; "httpd", the dispatcher, must be among them.
-- options: config, the directory of the configuration package "tessaryd"
-- that the plugins read their settings from (without it they read none and
-- keep their defaults); state, a directory of saved changes applied on top
-- of it, as the daemon applies /var/state (none unless given). The
-- dispatcher's access log starts turned off and its start-up line is kept
-- in site.startup_line, so that tests write nothing to the machine's
-- syslog; a hook or a test may set httpd.settings.access_log. A hook that
-- raises raises here.
function testkit.site(dir, modules, options)
  options = options or {}
  settings.use(options.config or NO_CONFIG, options.state)
  local site = setmetatable({ plugins = {} }, Site)
  local names = {}
  for i, entry in ipairs(modules) do
    local name, from = entry, dir
    if type(entry) == "table" then name, from = entry[1], entry[2] end
    names[i] = name
    site.plugins[name] = testkit.load_plugin(from, name)
  end
  site.httpd = assert(site.plugins.httpd, "the plugins must include httpd")
  site.httpd.settings.access_log = "off"
  function site.httpd.write_startup_line(line) site.startup_line = line end
  for _, hook in ipairs({ "initialize", "register", "filter" }) do
    for _, module in ipairs(names) do
      local fn = site.plugins[module][hook]
      if type(fn) == "function" then
        local ok, err = pcall(fn)
        if not ok then error(module .. ": " .. hook .. ": " .. tostring(err), 2) end
      end
    end
  end
  return site
end

return testkit
