-- runner.lua: a small test runner for the plugins' Lua code.
-- Usage: lua5.1 runner.lua PLUGIN_DIR TEST_FILE...
-- Each test file calls test(name, fn); the helpers below are globals for them.

local stat = require "posix.sys.stat"
local stdlib = require "posix.stdlib"
local dirent = require "posix.dirent"
local unistd = require "posix.unistd"

plugin_dir = assert(arg[1], "usage: runner.lua PLUGIN_DIR TEST_FILE...")

local tests = {}

function test(name, fn)
  tests[#tests + 1] = { name = name, fn = fn }
end

-- Loads a plugin file the way the daemon does: a fresh namespace table,
-- published as a global under its module name, whose reads fall back to the
-- globals and which is the environment of the file's code.
function load_plugin(module)
  local ns = setmetatable({}, { __index = _G })
  _G[module] = ns
  local chunk = assert(loadfile(plugin_dir .. "/" .. module .. ".lua"))
  setfenv(chunk, ns)
  chunk()
  return ns
end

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

-- A read function like sockio_read over the text s, handing out at most
-- `size` bytes a call, then nil and `final` (0, end of stream, by default).
function reader(s, size, final)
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

-- A connection record over a request text; what the dispatcher sends is
-- collected in conn.out. opts: chunk (read size), final (errno after the
-- text), write_max (bytes one write takes), write_fail_after (bytes written
-- before every write fails), send_max (bytes one sendfile moves).
function connection(request, opts)
  opts = opts or {}
  local out, written = {}, 0
  local conn = { out = "", closed = 0, writes = 0 }
  conn.read = reader(request, opts.chunk, opts.final)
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

-- Status, headers (names in lower case) and body of a response text.
function parse_response(s)
  local head, body = s:match("^(.-)\r\n\r\n(.*)$")
  assert(head, "response has no end of headers: " .. show(s:sub(1, 200)))
  local status_line, rest = head:match("^([^\r]*)\r?\n?(.*)$")
  local status = tonumber(status_line:match("^HTTP/1%.1 (%d%d%d) "))
  local headers = {}
  for name, value in rest:gmatch("([^:\r\n]+): ([^\r\n]*)") do
    headers[name:lower()] = value
  end
  return status, headers, body, status_line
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

local passed, failed = 0, 0
for i = 2, #arg do
  local chunk = assert(loadfile(arg[i]))
  chunk()
end
for _, t in ipairs(tests) do
  local ok_, err = xpcall(t.fn, debug.traceback)
  if ok_ then
    passed = passed + 1
  else
    failed = failed + 1
    io.write("FAIL ", t.name, "\n", tostring(err), "\n")
  end
end
for _, dir in ipairs(temp_dirs) do remove_tree(dir) end
io.write(string.format("%d passed, %d failed\n", passed, failed))
os.exit(failed == 0 and 0 or 1)
