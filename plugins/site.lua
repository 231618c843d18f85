-- site.lua: the demo site's dynamic pages: /hello, /status, the answer to the form on / and its live clock.

-- The text of /hello: option hello_text of section httpd in the
-- configuration package tessaryd, read once, when the daemon loads this file.
local hello_text = require("tessaryd.settings").read("httpd", { hello_text = "Hello, world!" },
  { name = "site" }).hello_text

local function hello(req, res)
  return hello_text .. "\n"
end

-- The JSON and process modules are loaded by the first /status a worker
-- answers, not with this file: what the daemon's parent loads, every fork
-- copies.
local function status(req, res)
  local cjson, conn = require "cjson", require "tessaryd.conn"
  local now = os.time()
  res.headers["Content-Type"] = "application/json"
  return cjson.encode({
    pid = conn.process.getpid(),
    plugins = httpd.registered_modules(),
    time = os.date("!%Y-%m-%dT%H:%M:%SZ", now),
    unixtime = now,
  }) .. "\n"
end

local PAGE = [[
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Received</title>
<link rel="stylesheet" href="/style.css">
<link rel="icon" href="/logo.svg" type="image/svg+xml">
</head>
<body>
<main>
<h1>What the form sent</h1>
<dl id="received">
%s</dl>
<p><a href="/">Back</a></p>
</main>
</body>
</html>
]]

local function form(req, res)
  local ctype = (req.headers["content-type"] or ""):lower()
  if not ctype:find("^application/x%-www%-form%-urlencoded") then
    res.status = 415
    return "415 Unsupported Media Type\n"
  end
  local _, fields = httpd.parse_form(req.body)
  local rows = {}
  for _, field in ipairs(fields) do
    rows[#rows + 1] = string.format("<dt>%s</dt><dd>%s</dd>\n",
      httpd.escape_html(field[1]), httpd.escape_html(field[2]))
  end
  res.headers["Content-Type"] = "text/html; charset=utf-8"
  return string.format(PAGE, table.concat(rows))
end

-- The live clock of /: the server's time once a second over a WebSocket.
-- A browser sends nothing of its own, so a ping every 15 seconds keeps
-- its pongs coming, well within the WebSocket's idle time-out.
local function clock(ws, req)
  local last_ping = os.time()
  while true do
    if not ws:send_text(os.date("!%Y-%m-%dT%H:%M:%SZ")) then return end
    local message, why = ws:receive(1)
    if not message and why ~= "timeout" then return end
    if os.time() - last_ping >= 15 then
      ws:ping()
      last_ping = os.time()
    end
  end
end

-- The same clock as server-sent events, for an EventSource.
local function clock_events(req, events)
  repeat
    if not events.send({ data = os.date("!%Y-%m-%dT%H:%M:%SZ") }) then return end
  until not events.wait(1)
end

function register()
  httpd.route("GET", "/hello", hello)
  httpd.route("GET", "/status", status)
  httpd.route("POST", "/form", form)
  httpd.websocket("/clock", clock)
  httpd.sse("/clock/events", clock_events)
end
