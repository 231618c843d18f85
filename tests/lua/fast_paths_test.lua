-- fast_paths_test.lua: the request reader's fast paths (request line, target, field lines, a line in one read) answer as its general forms.

local request = require "tessaryd.http.request"
local util = require "tessaryd.http.util"

-- A fixed generator, so that a failure shows the same case on every run.
local function generator(seed)
  local state = seed
  local function below(n)
    -- Park and Miller's generator: its products stay exact in a double.
    state = state * 16807 % 2147483647
    return math.floor(state / 1024) % n + 1
  end
  local function pick(list) return list[below(#list)] end
  -- A text of up to `most` atoms of the list.
  local function text(atoms, most)
    local out = {}
    for i = 1, below(most) do out[i] = pick(atoms) end
    return table.concat(out)
  end
  return below, pick, text
end

local CASES = 20000
-- Cases of each kind that must take the fast path, so that it is tested at all.
local ENOUGH = CASES / 20

local function show(s)
  return (string.format("%q", tostring(s)):gsub("\\\n", "\\n"))
end

local function same(got, want, fields, what)
  for _, field in ipairs(fields) do
    eq(got[field], want[field], what .. ": " .. field)
  end
end

local TARGET_ATOMS = {
  "/", "/", "/", "a", "b", "index.html", ".", "..", "/..", "/.", "//", "%", "%2e", "%2E", "%2F", "%2f",
  "%00", "%41", "%zz", "%4", "?", "?", "#", "=", "&", "+", "~", "*", ":", "@", ";", " ", "\t", "\v",
  "\f", "\0", "\1", "\31", "\127", "\128", "\195\169", "\255", "http://", "HTTPS://h:1", "http://a",
}

local function targets(count)
  local below, pick, text = generator(17)
  local list = { "/", "*", "/a/b?c=d#e", "/a/../b", "/..", "/...", "/a..b", "/%2e%2e", "http://h", "http://h?x",
                 "/a?b/../c", "/%", "/a#%zz", "", "a", "/a\tb", "/a\vb", "/a\fb" }
  while #list < count do
    local target = text(TARGET_ATOMS, 6)
    if below(2) == 1 then target = "/" .. target end
    list[#list + 1] = target
  end
  return list
end

-- The general form of the target's checks: split, decode, refuse.
local function general_target(req)
  local raw_path, query, authority = request.split_target(req.target)
  if not raw_path or (raw_path == "*" and req.method ~= "OPTIONS") then return 400 end
  if authority then req.host, req.headers["host"] = authority, authority end
  req.raw_path, req.query, req.path = raw_path, query, request.decode_path(raw_path)
  if not req.path then return 400 end
  return nil
end

it("targets: the plain path's fast path answers as splitting and decoding", function()
  local plain = 0
  for _, target in ipairs(targets(CASES)) do
    for _, method in ipairs({ "GET", "OPTIONS" }) do
      local fast = { method = method, target = target, headers = {} }
      local general = { method = method, target = target, headers = {} }
      local status = request.parse_target(fast)
      eq(status, general_target(general), method .. " " .. show(target) .. ": status")
      if not status then same(fast, general, { "raw_path", "query", "path", "host" }, method .. " " .. show(target)) end
      if not status and fast.query == nil and fast.path == target then plain = plain + 1 end
    end
  end
  ok(plain > ENOUGH, "enough plain paths among the cases (" .. plain .. ")")
end)

local METHODS = { "GET", "GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "CONNECT", "BREW",
                  "get", "G@T", "M-SEARCH", "GET\0", "\1GET" }
local SEPARATORS = { " ", " ", " ", " ", "  ", "\t", " \t", "\v", "" }
local VERSIONS = { "HTTP/1.1", "HTTP/1.1", "HTTP/1.1", "HTTP/1.0", "HTTP/1.0", "HTTP/1.7", "HTTP/2.0", "HTTP/0.9", "HTTP/1.10", "http/1.1",
                   "HTTP/1.1 ", " HTTP/1.1", "HTTP/1.", "HTTP/x", "HTTP/1.1\0", "HTTP/1.1\t" }

-- The general form of the request line: three words between single spaces.
local function general_request_line(line, req)
  local method, target, version = line:match("^(%S+) (%S+) (%S+)$")
  if not method or not method:find(util.TOKEN) then return 400 end
  local major, minor = version:match("^HTTP/(%d)%.(%d)$")
  if not major then return 400 end
  req.method, req.target, req.version = method, target, version
  req.major, req.minor = tonumber(major), tonumber(minor)
  return nil
end

it("request lines: the usual line's fast path answers as the general form", function()
  local below, pick = generator(29)
  local list = targets(CASES)
  local usual = 0
  for i, target in ipairs(list) do
    -- Every other line of the usual shape, the rest from all the parts.
    local line = i % 2 == 0 and pick(METHODS) .. " " .. target:gsub("[ \t]", "") .. " " .. pick(VERSIONS)
      or pick(METHODS) .. pick(SEPARATORS) .. target .. pick(SEPARATORS) .. pick(VERSIONS)
    -- Now and then a byte of a target's alphabet anywhere in the line.
    if i % 3 == 0 then
      local at = below(#line + 1)
      line = line:sub(1, at - 1) .. pick(TARGET_ATOMS) .. line:sub(at)
    end
    local fast, general = {}, {}
    local status = request.parse_request_line(line, fast)
    eq(status, general_request_line(line, general), show(line) .. ": status")
    same(fast, general, { "method", "target", "version", "major", "minor" }, show(line))
    if not status and util.STANDARD_METHODS[fast.method] and fast.major == 1 and fast.minor <= 1 then
      usual = usual + 1
    end
  end
  ok(usual > ENOUGH, "enough usual lines among the cases (" .. usual .. ")")
end)

-- Names that the reader gives no meaning while it reads the head.
local NAMES = { "X", "Accept", "accept", "X-Thing", "x-thing", "A.B", "~", "a b", "", "X@", "\195\169", "X\0",
                "X ", " X" }
local VALUE_ATOMS = { "a", "b", "v w", ",", ":", " ", " ", "  ", "\t", "\0", "\1", "\127", "\128", "\v", "\f",
                      "\"q\"", "=" }

-- The general form of a field line: name, colon, then the value with the
-- blanks around it dropped; repeated names joined with ", ".
local function general_fields(block)
  local headers = {}
  for line in block:gmatch("(.-)\r\n") do
    if line == "" then return nil, headers end
    local name, rest = line:match("^([^:]*):(.*)$")
    name = name and util.checked_name(name)
    if not name then return 400 end
    local value = rest:match("^[ \t]*(.-)[ \t]*$")
    if value:find("[%z\1-\8\10-\31\127]") then return 400 end
    local old = headers[name]
    if old == nil or old == "" then headers[name] = value
    elseif value ~= "" then headers[name] = old .. ", " .. value end
  end
  error("the block has no end")
end

local function read_block(block)
  local sent = false
  local conn = { read = function()
    if sent then return nil, 0 end
    sent = true
    return block
  end }
  local headers = {}
  local status = request.read_fields(request.new_input(conn), headers)
  return status, headers
end

it("field lines: the one-space fast path answers as the general form", function()
  local below, pick, text = generator(41)
  local plain = 0
  for _ = 1, CASES / 4 do
    local lines = {}
    for i = 1, below(4) do
      local value = text(VALUE_ATOMS, 4)
      if below(3) == 1 then value = " " .. value end
      lines[i] = pick(NAMES) .. ":" .. value .. "\r\n"
      if value:find("^ [^ \t].*[^ \t]$") then plain = plain + 1 end
    end
    local block = table.concat(lines) .. "\r\n"
    local status, headers = read_block(block)
    local want_status, want = general_fields(block)
    eq(status, want_status, show(block) .. ": status")
    if not status then
      for name, value in pairs(want) do eq(headers[name], value, show(block) .. ": " .. name) end
      for name in pairs(headers) do ok(want[name], show(block) .. ": " .. name .. " only in the fast path") end
    end
  end
  ok(plain > ENOUGH, "enough one-space values among the cases (" .. plain .. ")")
end)

-- A line that came whole in one read is taken apart at once; one split
-- over reads goes through the pieces. For a line with a bare CR and more
-- bytes than its limit, whichever comes first in the line decides.
it("lines: a bare CR and the limit answer alike whole and split at every byte", function()
  local settings = { max_request_line = 16, max_header_block = 64, max_body = 64,
                     body_timeout = 10, body_min_rate = 1024 }
  local cases = {}
  for at = 5, 30 do
    local line = ("GET /" .. string.rep("a", 40)):sub(1, at - 1) .. "\r" .. string.rep("b", 40) .. " HTTP/1.1"
    cases[#cases + 1] = { line .. "\r\nHost: a\r\n\r\n", at <= 18 and 400 or 414 }
  end
  for at = 1, 80 do
    local field = ("X: " .. string.rep("v", 80)):sub(1, at - 1) .. "\r" .. string.rep("w", 80)
    cases[#cases + 1] = { "GET / HTTP/1.1\r\nHost: a\r\n" .. field .. "\r\n\r\n", at <= 57 and 400 or 431 }
  end
  for _, c in ipairs(cases) do
    for size = 1, #c[1] do
      local conn = connection(c[1], { chunk = size })
      local _, status = request.read_request(conn, request.new_input(conn, { settings = settings }))
      eq(status, c[2], show(c[1]) .. " in pieces of " .. size)
    end
  end
end)
