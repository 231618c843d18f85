-- websocket.lua: the module tessaryd.http.websocket: the WebSocket protocol (RFC 6455) over a connection record: handshake checks, frames, messages and the close handshake.
--
--   local websocket = require "tessaryd.http.websocket"
--   local headers, protocol = websocket.handshake(req, { protocols = { "chat" } })
--   -- (the caller sends 101 Switching Protocols with headers)
--   local ws = websocket.new(conn, { buffered = rest_of_input })
--   local message, kind = ws:receive()      -- kind "text" or "binary"
--   ws:send_text("hello"); ws:close(1000, "bye")
--
-- conn is a connection record as the dispatcher makes one: read(n) and
-- write(s) behave like sockio_read and sockio_write, wait(seconds) tells
-- whether bytes arrive within that time, close() ends the connection.
-- Extensions (compression) are not offered; a request for them is answered
-- without them, as the protocol allows.

local M = {}

local wsframe = require "tessaryd.wsframe"

local type, tostring, pairs, ipairs, setmetatable = type, tostring, pairs, ipairs, setmetatable
local byte, char, find, sub, lower = string.byte, string.char, string.find, string.sub, string.lower
local concat, floor = table.concat, math.floor

local TOKEN = "^[%w!#%$%%&'%*%+%-%.%^_`|~]+$"

-- Defaults of the options of new().
M.MAX_MESSAGE = 1048576 -- bytes of one message, its fragments joined
M.IDLE_TIMEOUT = 60     -- seconds without a byte from the client
M.CLOSE_TIMEOUT = 5     -- seconds the close handshake waits for the client

-- Opcodes.
local CONTINUATION, TEXT, BINARY, CLOSE, PING, PONG = 0, 1, 2, 8, 9, 10

-- Sec-WebSocket-Accept for a Sec-WebSocket-Key.
M.accept_key = wsframe.accept_key

-- The elements of a comma-separated header list in order, each trimmed;
-- empty elements are skipped, as RFC 9110 section 5.6.1 asks.
local function list(value)
  local items = {}
  for item in (value or ""):gmatch("[^,]+") do
    item = item:match("^[ \t]*(.-)[ \t]*$")
    if item ~= "" then items[#items + 1] = item end
  end
  return items
end

local function has_token(value, token)
  -- Connection may also be split on spaces by lax clients.
  for item in (value or ""):gmatch("[^, \t]+") do
    if lower(item) == token then return true end
  end
  return false
end

-- The subprotocols a request offers (Sec-WebSocket-Protocol), in its order;
-- nil when one of them is not a token.
function M.offered_protocols(req)
  local offered = list(req.headers["sec-websocket-protocol"])
  for _, p in ipairs(offered) do
    if not p:find(TOKEN) then return nil end
  end
  return offered
end

-- The scheme and the authority (host and port) of an origin's
-- serialisation, in lower case; nil for "null" and the like.
local function origin_parts(origin)
  local scheme, authority = origin:match("^([%a][%w+.-]*)://([^/?#]+)$")
  return scheme and lower(scheme), authority and lower(authority)
end

-- Whether the request's Origin may open a WebSocket. options.origin is a
-- function(origin, req) or a list of allowed origins; without it, a request
-- with no Origin (not from a browser) passes, and one with an Origin must
-- come from the page's own host: a page of another site must not use the
-- browser's credentials for this one.
local function origin_allowed(req, rule)
  local origin = req.headers["origin"]
  if type(rule) == "function" then return rule(origin, req) and true or false end
  if type(rule) == "table" then
    for _, allowed in ipairs(rule) do
      if origin and lower(allowed) == lower(origin) then return true end
    end
    return false
  end
  if origin == nil then return true end
  local host = req.headers["host"]
  local scheme, authority = origin_parts(origin)
  -- Over HTTPS the page's own origin is https://; without TLS here either
  -- scheme is, since a proxy in front may have ended the page's TLS.
  if req.tls and scheme ~= "https" then return false end
  return host ~= nil and authority == lower(host)
end

-- The protocol chosen from the offered list: options.protocols is a list in
-- the server's order of preference, or a function(offered, req) returning
-- one of them or nil.
local function choose_protocol(offered, rule, req)
  if #offered == 0 or rule == nil then return nil end
  if type(rule) == "function" then
    local chosen = rule(offered, req)
    for _, p in ipairs(offered) do
      if p == chosen then return chosen end
    end
    return nil
  end
  for _, wanted in ipairs(rule) do
    for _, p in ipairs(offered) do
      if p == wanted then return p end
    end
  end
  return nil
end

-- Checks an upgrade request, req = { method, major, minor, headers } with
-- header names in lower case (as the request reader gives them). On success:
-- the headers of the 101 answer and the chosen subprotocol (or nil). On
-- refusal: nil, the status, a short reason and headers the refusal carries.
function M.handshake(req, options)
  options = options or {}
  local headers = req.headers
  if req.method ~= "GET" then return nil, 405, "not GET", { Allow = "GET" } end
  if not (req.major == 1 and req.minor >= 1 or (req.major or 0) > 1) then
    return nil, 400, "not HTTP/1.1"
  end
  if not has_token(headers["upgrade"], "websocket") then return nil, 400, "no Upgrade: websocket" end
  if not has_token(headers["connection"], "upgrade") then return nil, 400, "no Connection: Upgrade" end
  if headers["sec-websocket-version"] ~= "13" then
    return nil, 426, "unsupported version", { ["Sec-WebSocket-Version"] = "13" }
  end
  local key = headers["sec-websocket-key"]
  -- 16 bytes in base64: 21 characters, one whose low bits are zero, "==".
  if not (key and key:find("^[%w+/]+[AQgw]==$") and #key == 24) then
    return nil, 400, "bad Sec-WebSocket-Key"
  end
  local offered = M.offered_protocols(req)
  if not offered then return nil, 400, "bad Sec-WebSocket-Protocol" end
  if not origin_allowed(req, options.origin) then return nil, 403, "origin not allowed" end
  local protocol = choose_protocol(offered, options.protocols, req)
  local answer = {
    Upgrade = "websocket", Connection = "Upgrade",
    ["Sec-WebSocket-Accept"] = M.accept_key(key),
    ["Sec-WebSocket-Protocol"] = protocol,
  }
  return answer, protocol
end

-- UTF-8 (RFC 3629) checked from position i of s: the position after the
-- last complete character when all of s is valid (#s + 1), or the start of
-- an incomplete character at its end that could still become valid; nil as
-- soon as a byte makes it invalid. ASCII runs are skipped by a pattern.
local function utf8_scan(s, i)
  local n = #s
  while true do
    i = find(s, "[\128-\255]", i)
    if not i then return n + 1 end
    local c = byte(s, i)
    local len, lo, hi
    if c >= 0xC2 and c <= 0xDF then len, lo, hi = 2, 0x80, 0xBF
    elseif c == 0xE0 then len, lo, hi = 3, 0xA0, 0xBF
    elseif c == 0xED then len, lo, hi = 3, 0x80, 0x9F -- no surrogates
    elseif c >= 0xE1 and c <= 0xEF then len, lo, hi = 3, 0x80, 0xBF
    elseif c == 0xF0 then len, lo, hi = 4, 0x90, 0xBF
    elseif c >= 0xF1 and c <= 0xF3 then len, lo, hi = 4, 0x80, 0xBF
    elseif c == 0xF4 then len, lo, hi = 4, 0x80, 0x8F -- nothing past U+10FFFF
    else return nil end
    if i + 1 > n then return i end
    local c2 = byte(s, i + 1)
    if c2 < lo or c2 > hi then return nil end
    for k = 2, len - 1 do
      if i + k > n then return i end
      local ck = byte(s, i + k)
      if ck < 0x80 or ck > 0xBF then return nil end
    end
    i = i + len
  end
end

-- Whether s is entirely valid UTF-8.
function M.valid_utf8(s)
  return utf8_scan(s, 1) == #s + 1
end

-- Close codes a peer may send and this server may send (RFC 6455 section
-- 7.4 and the IANA registry): 1005, 1006 and 1015 are never on the wire.
local function valid_close_code(code)
  return code >= 1000 and code <= 1003 or code >= 1007 and code <= 1014
    or code >= 3000 and code <= 4999
end

-- A server frame: final, unmasked.
local function frame(opcode, payload)
  local len = #payload
  local head
  if len < 126 then
    head = char(0x80 + opcode, len)
  elseif len < 65536 then
    head = char(0x80 + opcode, 126, floor(len / 256), len % 256)
  else
    local b = {}
    for i = 8, 1, -1 do
      b[i] = len % 256
      len = floor(len / 256)
    end
    head = char(0x80 + opcode, 127, b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8])
  end
  return head .. payload
end
M.frame = frame

local function close_payload(code, reason)
  if not code then return "" end
  return char(floor(code / 256), code % 256) .. (reason or "")
end

local Socket = {}
Socket.__index = Socket

-- A WebSocket over conn after a successful handshake. options: buffered
-- (bytes read past the request's head), max_message, idle_timeout,
-- close_timeout, now (a clock in seconds; os.time if absent), protocol.
function M.new(conn, options)
  options = options or {}
  return setmetatable({
    conn = conn,
    buf = options.buffered or "", pos = 1,
    max_message = options.max_message or M.MAX_MESSAGE,
    idle_timeout = options.idle_timeout or M.IDLE_TIMEOUT,
    close_timeout = options.close_timeout or M.CLOSE_TIMEOUT,
    now = options.now or os.time,
    protocol = options.protocol,
    state = "open", -- "closing" once a close frame is sent, "closed" at the end
  }, Socket)
end

function Socket:write(s)
  local write, sent = self.conn.write, 1
  while sent <= #s do
    local n = write(sent == 1 and s or sub(s, sent))
    if not n or n <= 0 then return false end
    sent = sent + n
  end
  return true
end

-- Ends the connection: no more frames either way.
function Socket:finish(code, reason)
  if self.state ~= "closed" then
    self.state = "closed"
    self.conn.close()
  end
  self.code, self.reason = self.code or code, self.reason or reason
end

-- Whether bytes arrive before the deadline, or with no deadline within
-- idle_timeout.
function Socket:ready(deadline)
  local left = (deadline or self.now() + self.idle_timeout) - self.now()
  return left > 0 and (not self.conn.wait or self.conn.wait(left))
end

-- Reads once into the buffer, waiting until the deadline; nil, or "timeout"
-- or "eof".
function Socket:fill(deadline)
  if not self:ready(deadline) then return "timeout" end
  local chunk = self.conn.read(65536)
  if not chunk then return "eof" end
  self.buf, self.pos = sub(self.buf, self.pos) .. chunk, 1
  return nil
end

-- Exactly n bytes; nil and "timeout" or "eof". Without a deadline, each
-- read may wait idle_timeout: a client that keeps sending is not idle.
-- Small pieces (a frame's head, a short payload) come from reads of up to
-- 64 KiB into the buffer, so that a short message costs one read.
function Socket:take(n, deadline)
  local have = #self.buf - self.pos + 1
  while have < n and n - have < 65536 do
    local err = self:fill(deadline)
    if err then return nil, err end
    have = #self.buf
  end
  if have >= n then
    local s = sub(self.buf, self.pos, self.pos + n - 1)
    self.pos = self.pos + n
    return s
  end
  -- A large payload is gathered in pieces, not by growing one string.
  local parts = { sub(self.buf, self.pos) }
  self.buf, self.pos = "", 1
  local missing = n - have
  while missing > 0 do
    if not self:ready(deadline) then return nil, "timeout" end
    local chunk = self.conn.read(missing < 65536 and missing or 65536)
    if not chunk then return nil, "eof" end
    parts[#parts + 1] = chunk
    missing = missing - #chunk
  end
  return concat(parts)
end

-- Drops n bytes of input; false when they do not come before the deadline.
function Socket:discard(n, deadline)
  while n > 0 do
    local have = #self.buf - self.pos + 1
    if have >= n then
      self.pos = self.pos + n
      return true
    end
    n = n - have
    self.buf, self.pos = "", 1
    if not self:ready(deadline) then return false end
    local chunk = self.conn.read(n < 65536 and n or 65536)
    if not chunk then return false end
    self.buf = chunk
  end
  return true
end

-- Close codes of the connection's end when the client's stream ends or
-- stalls: 1006 is never sent, only reported.
local GONE = { eof = 1006, timeout = 1001 }

-- The next frame: its opcode, whether it is final, the unmasked payload; or
-- nil, the close code to fail with and a reason ("eof" with 1006, "timeout"
-- with 1001). A frame refused for its head leaves its length in self.skip,
-- so that the close handshake can drop it and find the client's close frame
-- after it. With message_size nil (closing) no size limit applies and a data
-- frame's payload is dropped unread.
function Socket:read_frame(deadline, message_size)
  local head, err = self:take(2, deadline)
  if not head then return nil, GONE[err], err end
  local b1, b2 = byte(head, 1, 2)
  local fin, opcode, len, masked = b1 >= 128, b1 % 16, b2 % 128, b2 >= 128
  if len >= 126 then
    local ext
    ext, err = self:take(len == 126 and 2 or 8, deadline)
    if not ext then return nil, GONE[err], err end
    if #ext == 8 and byte(ext, 1) >= 128 then return nil, 1002, "bad length" end
    len = 0
    for i = 1, #ext do len = len * 256 + byte(ext, i) end
  end
  local control = opcode >= 8
  local fault
  if b1 % 128 >= 16 then fault = "reserved bits set"
  elseif not masked then fault = "unmasked frame"
  elseif not (opcode <= BINARY or opcode >= CLOSE and opcode <= PONG) then fault = "reserved opcode"
  elseif control and (not fin or len > 125) then fault = "bad control frame"
  end
  if fault then
    self.skip = len + (masked and 4 or 0)
    return nil, 1002, fault
  end
  if message_size and not control and message_size + len > self.max_message then
    self.skip = len + 4
    return nil, 1009, "message too big"
  end
  local key, payload
  key, err = self:take(4, deadline)
  if key and not message_size and not control then
    if not self:discard(len, deadline) then return nil, 1001, "timeout" end
    return opcode, fin, ""
  end
  if key then payload, err = self:take(len, deadline) end
  if not payload then return nil, GONE[err], err end
  return opcode, fin, wsframe.xor_mask(payload, key)
end

-- The code and reason of a close frame's payload; nil and the code to fail
-- with when they are not valid.
local function parse_close(payload)
  if #payload == 0 then return 1005, "" end
  if #payload == 1 then return nil, 1002, "bad close frame" end
  local code, reason = byte(payload, 1) * 256 + byte(payload, 2), sub(payload, 3)
  if not valid_close_code(code) then return nil, 1002, "bad close code" end
  if not M.valid_utf8(reason) then return nil, 1007, "bad UTF-8 in close reason" end
  return code, reason
end

-- Sends a close frame (once), then unless the client has closed already
-- reads and drops what comes until its close frame, the end of its stream
-- or close_timeout, and ends the connection: closing with input unread
-- would make the kernel reset it and the client lose the close frame.
function Socket:close_handshake(code, reason, peer_closed)
  if self.state == "open" then
    self.state = "closing"
    self.code, self.reason = code, reason
    self:write(frame(CLOSE, close_payload(code, reason)))
  end
  if not peer_closed then
    local deadline = self.now() + self.close_timeout
    local skip = self.skip
    self.skip = nil
    if not skip or self:discard(skip, deadline) then
      repeat
        local opcode, _, payload = self:read_frame(deadline, nil)
        if opcode == CLOSE then self.peer_code = parse_close(payload) or 1002 end
      until not opcode or opcode == CLOSE
    end
  end
  self:finish(code, reason)
end

-- Fails the connection with a close code (1002, 1007, 1009, 1011, ...).
function Socket:fail(code, reason)
  self:close_handshake(code, reason, false)
  return nil, "failed", code, reason
end

-- A close frame from the client: its code and reason checked, the close
-- echoed with the same code (none for none), the connection ended.
function Socket:peer_close(payload)
  local code, reason, why = parse_close(payload)
  if not code then return self:fail(reason, why) end
  self.peer_code, self.peer_reason = code, reason
  self:close_handshake(code ~= 1005 and code or nil, "", true)
  -- Later calls of receive report what the client sent, as this one does.
  self.code, self.reason = code, reason
  return nil, "closed", code, reason
end

-- The next message: its text or bytes and "text" or "binary". Pings are
-- answered and pongs dropped on the way. With seconds, waits at most that
-- long for a message to start and gives nil, "timeout" (the connection
-- stays open); the idle time-out still ends a connection whose client sends
-- nothing at all. At the end: nil, "closed" and the client's close code and
-- reason, or nil, "failed", the code this server closed with and why.
function Socket:receive(seconds)
  if self.state ~= "open" then return nil, "closed", self.code, self.reason end
  local parts, size, kind, pending = {}, 0, nil, ""
  while true do
    if seconds and not kind and self.pos > #self.buf and seconds < self.idle_timeout then
      local err = self:fill(self.now() + seconds)
      if err == "timeout" then return nil, "timeout" end
      if err then
        self:finish(1006, "eof")
        return nil, "closed", 1006, ""
      end
    end
    local opcode, fin, payload = self:read_frame(nil, size)
    if not opcode then
      local code, why = fin, payload
      if code == 1006 then
        self:finish(1006, "eof")
        return nil, "closed", 1006, ""
      end
      return self:fail(code, code == 1001 and "idle time-out" or why)
    end
    if opcode == CLOSE then return self:peer_close(payload) end
    if opcode == PING then
      self:write(frame(PONG, payload))
    elseif opcode == PONG then
      -- an answer to a ping, or unsolicited: nothing to do either way
    elseif (opcode == CONTINUATION) ~= (kind ~= nil) then
      return self:fail(1002, kind and "new message inside a fragmented one" or "continuation without a message")
    else
      kind = kind or (opcode == TEXT and "text" or "binary")
      if kind == "text" then
        -- Checked as it comes: a character may span fragments.
        local s = pending == "" and payload or pending .. payload
        local stop = utf8_scan(s, 1)
        if not stop or (fin and stop <= #s) then return self:fail(1007, "bad UTF-8") end
        pending = sub(s, stop)
      end
      parts[#parts + 1] = payload
      size = size + #payload
      if fin then return concat(parts), kind end
    end
  end
end

-- Sends one message frame; false once the connection is gone.
function Socket:send(opcode, payload)
  if self.state ~= "open" then return false end
  if self:write(frame(opcode, payload)) then return true end
  self:finish(1006, "write failed")
  return false
end

function Socket:send_text(s)
  if type(s) ~= "string" or not M.valid_utf8(s) then error("send_text: UTF-8 text expected", 2) end
  return self:send(TEXT, s)
end

function Socket:send_binary(s)
  if type(s) ~= "string" then error("send_binary: string expected", 2) end
  return self:send(BINARY, s)
end

function Socket:ping(payload)
  payload = payload or ""
  if type(payload) ~= "string" or #payload > 125 then error("ping: at most 125 bytes", 2) end
  return self:send(PING, payload)
end

-- Starts the close handshake with a code (1000 if absent) and a reason of
-- at most 123 bytes of UTF-8, waits for the client's answer and ends the
-- connection. True when the client answered with its close frame.
function Socket:close(code, reason)
  code, reason = code or 1000, reason or ""
  if type(code) ~= "number" or not valid_close_code(code) then
    error("close: not a close code: " .. tostring(code), 2)
  end
  if type(reason) ~= "string" or #reason > 123 or not M.valid_utf8(reason) then
    error("close: the reason must be at most 123 bytes of UTF-8", 2)
  end
  if self.state == "closed" then return false end
  self:close_handshake(code, reason, false)
  return self.peer_code ~= nil
end

local REASONS = {
  [101] = "Switching Protocols", [400] = "Bad Request", [403] = "Forbidden",
  [405] = "Method Not Allowed", [426] = "Upgrade Required",
}

-- The handshake answered on conn by this module itself, for a plugin that
-- reads the request's head on its own: 101 and the WebSocket, or the
-- refusal sent (the caller closes) and nil, the status and the reason.
-- options as for handshake() and new(); buffered is what was read past the
-- head.
function M.upgrade(conn, req, options)
  options = options or {}
  local answer, protocol_or_status, reason, extra = M.handshake(req, options)
  local lines, headers = {}, answer
  if answer then
    lines[1] = "HTTP/1.1 101 Switching Protocols"
  else
    lines[1] = "HTTP/1.1 " .. protocol_or_status .. " " .. REASONS[protocol_or_status]
    headers = extra or {}
    headers["Content-Length"], headers["Connection"] = "0", "close"
  end
  for name, value in pairs(headers) do lines[#lines + 1] = name .. ": " .. value end
  lines[#lines + 1] = "\r\n"
  local ws = M.new(conn, {
    buffered = options.buffered, max_message = options.max_message,
    idle_timeout = options.idle_timeout, close_timeout = options.close_timeout,
    now = options.now, protocol = answer and protocol_or_status,
  })
  if not answer then
    ws:write(concat(lines, "\r\n"))
    return nil, protocol_or_status, reason
  end
  if not ws:write(concat(lines, "\r\n")) then return nil, 0, "write failed" end
  return ws
end

return M
