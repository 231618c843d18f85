-- counter.lua: an example web plugin: a greeting, a visit counter that shows what a worker keeps, an echo, a streamed countdown, a JSON endpoint behind a guard, and a header filter.
--
-- It needs the bundled dispatcher httpd.lua in the same plugin directory.

-- The main chunk runs once, in the daemon, when the file is loaded. Its
-- global assignments land in this plugin's own table, `counter`.
visits = 0

-- Start-up hooks run in the daemon before it listens; what they leave, like
-- this time, is what every connection starts from.
function initialize()
  started = os.time()
end

-- Settings of its own are the options of section "counter" in the
-- configuration package tessaryd, which the administrator sets with
-- `uci set tessaryd.counter=counter`, `uci set tessaryd.counter.greeting=Hi`
-- and `uci commit tessaryd`. They are read once, here; a missing package,
-- section or option leaves the default.
local my = require("tessaryd.settings").read("counter", { greeting = "Hello", token = "" })
local greeting, token = my.greeting, my.token

local function greet(req, res, name)
  return greeting .. ", " .. name .. "!\n"
end

-- Each connection is served by a fresh worker process with its own copy of
-- the plugins' state. The increment is made in that copy and is gone when
-- the worker exits, so the first request of every connection counts its
-- visit as the first; later requests on the same connection count on.
local function visit(req, res)
  visits = visits + 1
  res.headers["Content-Type"] = "application/json"
  return string.format('{"visits":%d,"started":%d}\n', visits, started)
end

local function echo(req, res)
  if req.body == "" then
    res.status = 400
    return "nothing to echo\n"
  end
  res.headers["Content-Type"] = req.headers["content-type"] or "application/octet-stream"
  return req.body
end

-- A streamed answer: the dispatcher asks for the next piece until nil, and
-- sends each as it comes (chunked to HTTP/1.1 clients).
local function countdown(req, res, n)
  local left = tonumber(n)
  return function(aborted)
    if aborted or left < 0 then return nil end
    left = left - 1
    return left + 1 .. "\n"
  end
end

-- A guard runs before every route and file, and before the body is read:
-- without the token, /counter/private/ answers 401 and no handler runs.
local function signed_in(req, res)
  if req.path:sub(1, 17) ~= "/counter/private/" then return nil end
  if token ~= "" and req.headers["authorization"] == "Bearer " .. token then return nil end
  res.status = 401
  res.headers["WWW-Authenticate"] = 'Bearer realm="counter"'
  res.headers["Content-Type"] = "application/json"
  res.body = '{"error":"sign in first"}\n'
  return true
end

-- Only signed-in clients get here; the cookie remembers their last visit.
local function private_stats(req, res)
  local last = httpd.cookies(req).last_visit
  httpd.set_cookie(res, "last_visit", tostring(os.time()), { max_age = 86400 })
  res.headers["Content-Type"] = "application/json"
  return string.format('{"visits":%d,"started":%d,"last_visit":%s}\n', visits, started,
    last and last:match("^%d+$") or "null")
end

function register()
  httpd.add_guard(signed_in)
  httpd.route("GET", "/counter/hello/([%w_]+)", greet)
  httpd.route("GET", "/counter/visits", visit)
  httpd.route("POST", "/counter/echo", echo)
  httpd.route("GET", "/counter/countdown/(%d+)", countdown)
  httpd.route("GET", "/counter/private/stats", private_stats)
end

function filter()
  httpd.add_filter(function(req, res)
    if req.path and req.path:find("^/counter/") then
      res.headers["X-Example"] = "counter"
    end
  end)
end
