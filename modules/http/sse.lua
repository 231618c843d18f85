-- sse.lua: the module tessaryd.http.sse: server-sent events (the text/event-stream format) as wire text.
--
--   local sse = require "tessaryd.http.sse"
--   res.headers = sse.headers()
--   piece = sse.event{ event = "tick", data = "12:00:01\nUTC", id = "41", retry = 5000 }
--   piece = sse.comment()          -- a heartbeat: clients skip it
--   local from = sse.last_event_id(req)
--
-- Each function gives the text of one piece of a streamed answer; sending
-- it, and ending the stream when the client goes away, is the streamed
-- response's concern. Misuse (a field that would break the framing) raises.
-- M.stream runs an event handler as such a streamed answer's body.

local M = {}

local type, tostring, error = type, tostring, error
local concat = table.concat

-- The headers of an event stream: never cached, never buffered by a proxy.
function M.headers()
  return {
    ["Content-Type"] = "text/event-stream",
    ["Cache-Control"] = "no-store",
    ["X-Accel-Buffering"] = "no",
  }
end

-- A field's value as one line: a CR or LF would end the field early and
-- let the value forge fields of its own.
local function one_line(name, value)
  if type(value) == "number" then value = tostring(value) end
  if type(value) ~= "string" then error("sse: " .. name .. " must be a string", 3) end
  if value:find("[\r\n]") then error("sse: " .. name .. " must not contain CR or LF", 3) end
  return value
end

-- The lines of data: a text is split at CRLF, CR and LF, as the client
-- splits it; a list gives its items, each split likewise.
local function data_lines(data, out)
  if type(data) == "table" then
    for i = 1, #data do data_lines(data[i], out) end
    return
  end
  if type(data) == "number" then data = tostring(data) end
  if type(data) ~= "string" then error("sse: data must be a string or a list of strings", 4) end
  data = data:gsub("\r\n", "\n"):gsub("\r", "\n")
  for line in (data .. "\n"):gmatch("([^\n]*)\n") do
    out[#out + 1] = "data: " .. line .. "\n"
  end
end

-- The wire text of one event: event, id, retry (whole milliseconds) and
-- the data lines, then the empty line that dispatches it. An event without
-- data is not dispatched by clients but still sets their id and retry.
function M.event(fields)
  if type(fields) ~= "table" then error("sse.event: a table of fields expected", 2) end
  local out = {}
  if fields.event ~= nil then out[#out + 1] = "event: " .. one_line("event", fields.event) .. "\n" end
  if fields.id ~= nil then
    local id = one_line("id", fields.id)
    -- A client ignores an id with a NUL in it.
    if id:find("%z") then error("sse: id must not contain NUL", 2) end
    out[#out + 1] = "id: " .. id .. "\n"
  end
  if fields.retry ~= nil then
    local retry = fields.retry
    if type(retry) ~= "number" or retry < 0 or retry % 1 ~= 0 then
      error("sse: retry must be a whole number of milliseconds", 2)
    end
    out[#out + 1] = ("retry: %d\n"):format(retry)
  end
  if fields.data ~= nil then data_lines(fields.data, out) end
  out[#out + 1] = "\n"
  return concat(out)
end

-- A comment, which clients skip: a heartbeat that keeps proxies and the
-- client's own time-outs from ending a quiet stream.
function M.comment(text)
  return ":" .. (text and " " .. one_line("comment", text) or "") .. "\n\n"
end

-- The id of the last event the client saw, when it reconnects; nil if none.
function M.last_event_id(req)
  local id = req.headers and req.headers["last-event-id"]
  if id == nil or id == "" or id:find("%z") then return nil end
  return id
end

local yield, resume, create, status_of = coroutine.yield, coroutine.resume, coroutine.create, coroutine.status
local select, unpack, pairs = select, unpack, pairs
local CLIENT_GONE = {}

-- The body of an event stream for req: handler(req, events, ...) runs in a
-- coroutine, after the head has gone out. events.send(fields) sends an
-- event (see M.event) and events.comment(text) a comment; both give false
-- once the client has gone. events.wait(seconds) waits, sending a heartbeat
-- comment every `heartbeat` seconds, and gives false as soon as the client
-- has gone; events.last_id is the request's Last-Event-ID (nil if none).
-- wait(seconds) is the connection's: false when the client has gone; now()
-- a clock in seconds. Sets res's headers and gives the body function.
function M.stream(req, res, handler, heartbeat, wait, now, ...)
  for name, value in pairs(M.headers()) do res.headers[name] = value end
  res.headers["Connection"] = "close"
  local gone = false
  -- Each piece leaves through yield; the answer's writer resumes with
  -- "aborted" when the client has gone.
  local function put(piece)
    if gone then return false end
    if yield(piece) == "aborted" then gone = true end
    return not gone
  end
  local events = { last_id = M.last_event_id(req) }
  -- A handler that goes on after being told the client has gone is
  -- stopped at its next call.
  local function check()
    if gone then error(CLIENT_GONE, 0) end
  end
  function events.send(fields) check() return put(M.event(fields)) end
  function events.comment(text) check() return put(M.comment(text)) end
  function events.wait(seconds)
    check()
    local stop = now() + seconds
    while not gone do
      local left = stop - now()
      if left <= 0 then return true end
      if not wait(left < heartbeat and left or heartbeat) then
        gone = true
      elseif left > heartbeat then
        put(M.comment())
      end
    end
    return false
  end
  local body, started = create(handler), false
  local args, n = { req, events, ... }, select("#", ...) + 2
  return function(aborted)
    if aborted then gone = true end
    if status_of(body) == "dead" or (aborted and not started) then return nil end
    local ok, piece
    if started then
      ok, piece = resume(body, aborted)
    else
      started = true
      ok, piece = resume(body, unpack(args, 1, n))
    end
    if not ok then
      if piece == CLIENT_GONE then return nil end
      error(piece, 0)
    end
    if status_of(body) == "dead" then return nil end
    return piece
  end
end

return M
