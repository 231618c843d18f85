-- websocket_fixture.lua: a plugin of the WebSocket tests: reads an upgrade request's head minimally and serves an echo over tessaryd.http.websocket.
--
-- A text message "!close CODE REASON" makes the server close, "!ping DATA"
-- ping, "!protocol" tell the chosen subprotocol; anything else comes back
-- as it came.

local websocket = require "tessaryd.http.websocket"
local sockconn = require "tessaryd.conn"

-- The socket calls and the clock, wherever the module keeps them.
local socket = sockconn.socket or sockconn
local clock = sockconn.time and sockconn.time.monotonic or sockconn.clock

-- The request's head as { method, target, major, minor, headers } with
-- header names in lower case, and what was read past it; nil for anything
-- that is not a request head within 16 KiB and 5 seconds.
local function read_head(conn)
  local buf = ""
  while not buf:find("\r\n\r\n", 1, true) do
    if #buf > 16384 or not conn.wait(5) then return nil end
    local chunk = conn.read(4096)
    if not chunk then return nil end
    buf = buf .. chunk
  end
  local stop = buf:find("\r\n\r\n", 1, true)
  local head, rest = buf:sub(1, stop + 1), buf:sub(stop + 4)
  local method, target, major, minor = head:match("^(%S+) (%S+) HTTP/(%d)%.(%d)\r\n")
  if not method then return nil end
  local req = { method = method, target = target, major = tonumber(major), minor = tonumber(minor),
                headers = {} }
  for name, value in head:gmatch("\n([^:\r\n]+):[ \t]*([^\r\n]-)[ \t]*\r") do
    name = name:lower()
    local old = req.headers[name]
    req.headers[name] = old and old .. ", " .. value or value
  end
  return req, rest
end

function accept()
  local fd = socket.descriptor(sockio_read)
  local conn = { read = sockio_read, write = sockio_write, close = sockio_close,
                 wait = function(seconds) return socket.wait(fd, seconds) ~= false end }
  local req, rest = read_head(conn)
  if not req then return end
  local ws = websocket.upgrade(conn, req, {
    buffered = rest, protocols = { "echo.v2", "echo" }, max_message = 1048576,
    idle_timeout = 1.5, close_timeout = 1, now = clock,
  })
  if not ws then return end
  while true do
    local message, kind = ws:receive()
    if not message then break end
    local command, argument = message:match("^!(%a+) ?(.*)$")
    if kind == "text" and command == "close" then
      local code, reason = argument:match("^(%d+) ?(.*)$")
      ws:close(tonumber(code), reason)
    elseif kind == "text" and command == "ping" then
      ws:ping(argument)
    elseif kind == "text" and command == "protocol" then
      ws:send_text(ws.protocol or "")
    elseif kind == "text" then
      ws:send_text(message)
    else
      ws:send_binary(message)
    end
  end
end
