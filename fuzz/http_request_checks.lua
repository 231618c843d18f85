-- http_request_checks.lua: what the request reader must hold for any input; http_request_fuzz.cpp calls the function this returns once an input.
--
-- An input is a flags byte, up to 15 piece bytes, then the bytes the client
-- sends. The flags' low four bits count the piece bytes; 0x10 reads with
-- small limits, 0x20 lets the method BREW through. A piece byte is the size
-- of one read (0: as much as asked), 254 an interrupted read, 255 a read
-- that timed out; after the last one every read takes as much as it asks.
-- Seeds start with "@" (no pieces, default limits) and read as text.

local request = require "tessaryd.http.request"

local EAGAIN, EINTR = 11, 4
-- Every status the reader refuses with; 0 closes without an answer.
local REFUSALS = { [0] = true, [400] = true, [408] = true, [413] = true, [414] = true,
                   [417] = true, [431] = true, [501] = true, [505] = true }
local SMALL = { max_request_line = 48, max_header_block = 160, max_body = 64,
                body_timeout = 10, body_min_rate = 1024 }
local EXTRA_METHODS = { BREW = true }
local SENTINEL = "POST /sentinel?x=%41 HTTP/1.1\r\nHost: sentinel\r\nContent-Length: 3\r\n\r\nend"
-- More requests than an input can hold: each one takes at least a byte.
local MAX_REQUESTS = 8192

-- The clock stands still and every wait succeeds at once, so that only a
-- read that times out can bring a 408.
local function clock() return 0 end
local function wait() return true end

local function show(s)
  return (string.format("%q", tostring(s)):gsub("\\\n", "\\n"))
end

local function fail(what, data)
  error(what .. "\ninput: " .. show(data), 0)
end

-- A connection record over data, read in the pieces given.
local function connection(data, pieces)
  local pos, step = 1, 0
  local conn = {}
  function conn.read(n)
    step = step + 1
    local size = pieces[step]
    if size == 255 then return nil, EAGAIN end
    if size == 254 then return nil, EINTR end
    if pos > #data then return nil, 0 end
    if size and size > 0 and size < n then n = size end
    local piece = data:sub(pos, pos + n - 1)
    pos = pos + #piece
    return piece
  end
  conn.wait = wait
  function conn.write(s) return #s end
  return conn
end

-- Every request of data, read as one connection; the list ends with the
-- first refusal, which is its `status`.
local function read_all(data, pieces, options)
  local conn = connection(data, pieces)
  local input = request.new_input(conn, options)
  local list = {}
  for _ = 1, MAX_REQUESTS do
    local ok, req, status = pcall(request.read_request, conn, input)
    if not ok then fail("the reader raised: " .. tostring(req), data) end
    if status then
      list.status = status
      return list
    end
    list[#list + 1] = req
  end
  fail("more requests than bytes", data)
end

local FIELDS = { "method", "target", "version", "path", "raw_path", "query", "body" }


-- What differs between two accepted requests, or nil.
local function difference(a, b)
  for _, field in ipairs(FIELDS) do
    if a[field] ~= b[field] then return field .. ": " .. show(a[field]) .. " against " .. show(b[field]) end
  end
  for name, value in pairs(a.headers) do
    if b.headers[name] ~= value then
      return "field " .. name .. ": " .. show(value) .. " against " .. show(b.headers[name])
    end
  end
  for name in pairs(b.headers) do
    if a.headers[name] == nil then return "field " .. name .. " only in the second" end
  end
  return nil
end

local function same_lists(a, b)
  if #a ~= #b then return "requests: " .. #a .. " against " .. #b end
  for i = 1, #a do
    local diff = difference(a[i], b[i])
    if diff then return "request " .. i .. ": " .. diff end
  end
  if a.status ~= b.status then return "status: " .. tostring(a.status) .. " against " .. tostring(b.status) end
  return nil
end

-- The request in one piece, its fields one a line in their normal form and
-- a chunked body as a single chunk.
local function serialise(req)
  local out = { req.method, " ", req.target, " ", req.version, "\r\n" }
  local names = {}
  for name in pairs(req.headers) do names[#names + 1] = name end
  table.sort(names)
  for _, name in ipairs(names) do out[#out + 1] = name .. ": " .. req.headers[name] .. "\r\n" end
  out[#out + 1] = "\r\n"
  if req.headers["transfer-encoding"] then
    if #req.body > 0 then out[#out + 1] = string.format("%x\r\n", #req.body) .. req.body .. "\r\n" end
    out[#out + 1] = "0\r\n\r\n"
  else
    out[#out + 1] = req.body
  end
  return table.concat(out)
end

local sentinel = read_all(SENTINEL, {}, { settings = SMALL, clock = clock })[1]
assert(sentinel and sentinel.path == "/sentinel", "the sentinel request is not read")

return function(input)
  local flags = input:byte(1) or 0
  local count = flags % 16
  local pieces = { input:byte(2, count + 1) }
  local data = input:sub(count + 2)
  local options = { settings = flags % 32 >= 16 and SMALL or request.DEFAULTS,
                    methods = flags % 64 >= 32 and EXTRA_METHODS or nil, clock = clock }
  local timed_out = false
  for _, size in ipairs(pieces) do timed_out = timed_out or size == 255 end

  local split = read_all(data, pieces, options)
  if not REFUSALS[split.status] then fail("refused with status " .. tostring(split.status), data) end
  if split.status == 408 and not timed_out then fail("408 with no read timed out", data) end

  -- How the bytes arrive changes nothing, as long as none is late.
  if not timed_out then
    local diff = same_lists(split, read_all(data, {}, options))
    if diff then fail("in pieces and in one piece differ: " .. diff, data) end
  end

  -- Each accepted request, sent again in its normal form, reads back the same.
  local again_options = { methods = options.methods, clock = clock }
  for i, req in ipairs(split) do
    local text = serialise(req)
    local back = read_all(text, {}, again_options)
    if #back ~= 1 or back.status ~= 0 then
      fail("request " .. i .. " sent again reads as " .. #back .. " then " .. tostring(back.status)
        .. ": " .. show(text), data)
    end
    local diff = difference(req, back[1])
    if diff then fail("request " .. i .. " sent again differs: " .. diff, data) end
  end

  -- Requests that end cleanly leave the connection exactly at the next one
  -- (which a read that times out would refuse).
  if split.status == 0 and #split > 0 and not timed_out then
    local followed = read_all(data .. SENTINEL, pieces, options)
    local want = { status = 0 }
    for i, req in ipairs(split) do want[i] = req end
    want[#want + 1] = sentinel
    local diff = same_lists(followed, want)
    if diff then fail("followed by the sentinel request: " .. diff, data) end
  end
end
