-- counter.lua: an example web plugin: a greeting, a visit counter that shows what a worker keeps, an echo, and a header filter.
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
local greeting = require("tessaryd.settings").read("counter", { greeting = "Hello" }).greeting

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

function register()
  httpd.route("GET", "/counter/hello/([%w_]+)", greet)
  httpd.route("GET", "/counter/visits", visit)
  httpd.route("POST", "/counter/echo", echo)
end

function filter()
  httpd.add_filter(function(req, res)
    if req.path and req.path:find("^/counter/") then
      res.headers["X-Example"] = "counter"
    end
  end)
end
