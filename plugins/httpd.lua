-- httpd.lua: the web dispatcher: reads HTTP/1.x requests from a connection, routes them and answers each in turn.
--
-- Other plugins use it from their hooks (never from their main chunk, since the
-- load order of plugins is not fixed):
--   httpd.route(method, pattern, handler)   in "register"
--   httpd.add_filter(fn)                     in "filter"
-- The table holds no function named after a hook other than "filter"
-- (which writes the start-up line) and "accept": the daemon would call it
-- as one.
-- README.md ("Writing a web plugin") describes the records they get. The
-- work is done by the modules tessaryd.http.*, which other plugins may
-- require too; this file holds the settings, the connection loop and the
-- functions other plugins call.

-- Our own C module: the connection's descriptor, both ends' addresses,
-- TCP_NODELAY, corking and waiting, and the clock, file facts and syslog
-- line of the dispatcher, so that the daemon's parent, which each fork
-- copies, maps no larger library for them. Without it the dispatcher still
-- answers routes: one request a connection, no client address, time-outs
-- in whole seconds of the wall clock, the syslog access log on standard
-- error, and no file.
local has_conn, sockconn = pcall(require, "tessaryd.conn")

local config = require "tessaryd.settings"
local util = require "tessaryd.http.util"
local request = require "tessaryd.http.request"
local router = require "tessaryd.http.router"
local static = require "tessaryd.http.static"
local response = require "tessaryd.http.response"
local accesslog = require "tessaryd.http.accesslog"

-- The standard functions and libraries this file uses, as upvalues: a
-- plugin's globals are looked up in its own namespace first, and only then
-- through its metatable, which every request would pay for each name.
local type, pairs, ipairs, pcall, tostring = type, pairs, ipairs, pcall, tostring
local string, os = string, os

-- Every setting of the web server, with its default. Another plugin may
-- change a field in its "initialize" hook; the dispatcher reads them at
-- every request. The names are written as configuration options would be.
-- The administrator's values are the options of section "httpd" in the
-- configuration package "tessaryd" (`uci set tessaryd.httpd.max_body=65536`),
-- read once, when the daemon loads this file; a value that has not the form
-- of its default is reported here, at start-up, and the default kept.
-- Options of other names are left to the other bundled plugins (site.lua's
-- hello_text).
settings = config.read("httpd", {
  max_request_line = 8192,  -- bytes of the request line, its line end not counted
  max_header_block = 32768, -- bytes of all header lines (and of a chunked body's trailer), line ends counted
  max_body = 1048576,       -- bytes of a request body, after chunked decoding
  document_root = nil,      -- nil: the directory www beside this file
  server = "tessaryd",      -- the Server header
  keepalive = true,         -- false: every connection carries one request
  keepalive_requests = 100, -- requests on one connection at most
  keepalive_timeout = 5,    -- seconds a connection may stay silent between requests
  head_timeout = 10,        -- seconds for the whole head of a request to arrive
  body_timeout = 10,        -- seconds for a body's start; after that...
  body_min_rate = 1024,     -- ...its bytes must keep coming at this many a second
  send_timeout = 10,        -- seconds for a large file's first piece to leave; after that...
  send_min_rate = 1024,     -- ...its bytes must keep leaving at this many a second
  access_log = "syslog",    -- "syslog", "off" or the path of a file to append to
  dotfiles = false,         -- true: serve files and directories whose names start with "."
  trusted_proxy = "",       -- address of a proxy whose X-Forwarded-For names the client; "": none
}, { forms = { document_root = "string" } })
local settings = settings

if not has_conn then
  io.stderr:write("httpd: ", tostring(sockconn),
    "\nhttpd: without tessaryd.conn every connection carries one request, no file is served,",
    " time-outs count whole seconds of the wall clock and the syslog access log goes to standard error\n")
end

-- Seconds on a clock that only goes forward.
local now = has_conn and sockconn.time.monotonic or os.time

-- The plugin directory is where this file was loaded from; the daemon loads
-- every plugin by a path that starts with it.
local plugin_dir = debug.getinfo(1, "S").source:match("^@(.*/)[^/]*$") or "./"
local own_module = router.module_name(plugin_dir, debug.getinfo(1, "S").source)

local function report(...) util.report("httpd", ...) end
local get_header, status_response, well_formed = util.get_header, response.status, response.well_formed
local buffered, read = request.buffered, request.read_request
local send, client_address_of = response.send, accesslog.client_address

local files = static.new(settings, plugin_dir .. "www", has_conn and sockconn.files or nil)
local routes = router.new(plugin_dir, files.serve)
local log_access = accesslog.new(settings, has_conn and sockconn.log.syslog or nil).log
local dispatch_request, run_filters = routes.dispatch, routes.run_filters
local route_methods = routes.methods

------------------------------------------------------------------------------
-- What other plugins call.

route, add_filter = routes.route, routes.add_filter

-- The sorted names of the plugins that registered routes or filters, and this one.
function registered_modules()
  return routes.registered_modules(own_module)
end

http_date, parse_http_date = util.http_date, util.parse_http_date
escape_html, percent_decode, parse_form, get_header =
  util.escape_html, util.percent_decode, util.parse_form, util.get_header

-- The client's address: the peer's, or the one the trusted proxy names.
function client_address(req)
  return accesslog.client_address(req, settings.trusted_proxy)
end

-- The access log's line of one answered request at time t.
function access_line(req, res, t)
  return accesslog.line(req, res, t, settings.trusted_proxy)
end

local reader_options = { settings = settings, methods = route_methods, clock = now }

-- A new input record over conn, with this dispatcher's limits and methods.
local function new_input(conn)
  return request.new_input(conn, reader_options)
end

-- Reads one request of conn (see tessaryd.http.request).
function read_request(conn, input, deadline)
  return read(conn, input or new_input(conn), deadline)
end

-- The response to a request that was read whole.
dispatch = dispatch_request

------------------------------------------------------------------------------
-- Start-up.

-- The line that says where the daemon will serve: its port (see
-- tessaryd.settings' daemon()), the document root and the plugins that
-- added routes; filter hooks run after every plugin's register hook.
function startup_line()
  local root = settings.document_root or plugin_dir:gsub("/+$", "/") .. "www"
  local note = ""
  if not has_conn then
    note = " (no file is served without tessaryd.conn)"
  elseif not sockconn.files.realpath(root) then
    note = " (not found: every file request gets 404)"
  end
  local owners = routes.route_modules()
  return string.format("httpd: tessaryd will listen on port %d; document root %s%s; routes of %s",
    config.daemon().port, root, note, #owners > 0 and table.concat(owners, ", ") or "no plugin")
end

-- Writes the start-up line on standard error and to syslog, and says once
-- when syslog cannot be reached (its lines would be lost without a word).
-- Under tessaryd-check, which runs the start-up hooks too, the line goes to
-- standard output with the check's own and not to syslog. The test kit
-- replaces this function.
function write_startup_line(line)
  local args = config.command_line() or {}
  if (args[1] or ""):match("[^/]*$") == "tessaryd-check" then
    io.stdout:write(line, "\n")
    return
  end
  io.stderr:write(line, "\n")
  if not has_conn then return end
  local ok, _, why = sockconn.log.reachable()
  if ok then
    sockconn.log.syslog(line)
  else
    report("syslog cannot be reached at /dev/log (", tostring(why),
      "): this line, the syslog access log and the daemon's own syslog lines are lost")
  end
end

function filter()
  write_startup_line(startup_line())
end

------------------------------------------------------------------------------
-- Connections.

-- Runs the filters and sends the answer; whether it went out whole, and the
-- response sent.
local function send_response(conn, req, res, close)
  run_filters(req, res)
  if not well_formed(res) then
    report("a filter left a broken response")
    if res.file then res.file:close() end
    res = status_response(500)
  end
  return send(conn, req, res, close, settings, now), res
end

local drain = response.drain

local NO_VALUES = {}

-- Whether the connection ends after this request: asked for by either side,
-- an HTTP/1.0 client that did not ask to keep it, or keep-alive turned off.
local function closes_after(req, res)
  if not settings.keepalive then return true end
  local asked, answered = req.headers["connection"], res and get_header(res, "Connection")
  local close, keep = false, false
  for _, value in ipairs((asked or answered) and { asked or "", answered or "" } or NO_VALUES) do
    -- A list of options, each a token between commas and optional blanks.
    for token in value:lower():gmatch("[^,]+") do
      token = token:match("^[ \t]*(.-)[ \t]*$")
      if token == "close" then close = true elseif token == "keep-alive" then keep = true end
    end
  end
  if close then return true end
  return req.minor == 0 and not keep
end

-- How long and how much a closing connection reads and drops once its
-- sending side is shut, so that unread requests do not make the kernel
-- reset it and the client lose the answers already sent.
local LINGER_SECONDS, LINGER_BYTES = 2, 1048576

-- Ends the connection as RFC 9112 (section 9.6) says: a half-close, then what
-- the client still sends is read and dropped, for a bounded time and size,
-- until it closes its side too. Without conn.shutdown_write, just closes.
local function close_connection(conn)
  if conn.shutdown_write and conn.shutdown_write() then
    local stop, left = now() + LINGER_SECONDS, LINGER_BYTES
    while left > 0 do
      local wait = stop - now()
      if wait <= 0 or not conn.wait(wait) then break end
      local chunk = conn.read(math.min(left, 65536))
      if not chunk then break end
      left = left - #chunk
    end
  end
  conn.close()
end

-- A fresh copy of an address record, so that no request sees what a handler
-- of an earlier one changed.
local function copy_address(a)
  return a and { address = a.address, port = a.port }
end

-- Requests from start to end over a connection record { read, write,
-- sendfile, close } whose functions behave like the sockio_ functions, and
-- optionally wait(seconds) (true when bytes come within that time, with
-- "write" when bytes can be sent), cork(on), shutdown_write(), and the
-- address records peer and local ({ address, port }). The
-- connection carries requests while both sides keep it, up to
-- settings.keepalive_requests; it ends after an answer to a request that
-- could not be read (400, 408, 413 and the like), and when it stays silent
-- for settings.keepalive_timeout between requests.
function serve(conn)
  local input = new_input(conn)
  local persistent = settings.keepalive and conn.wait ~= nil
  local count, ended = 0, false
  repeat
    count = count + 1
    input.head_timeout = settings.head_timeout
    local req, status = read(conn, input)
    req.peer, req["local"] = copy_address(conn.peer), copy_address(conn["local"])
    req.client = client_address_of(req, settings.trusted_proxy)
    local res
    if not status then
      local ok, result = pcall(dispatch_request, req)
      if ok then
        res = result
      else
        report(req.method, " ", req.path, ": ", tostring(result))
        res = status_response(500)
      end
    elseif status ~= 0 then
      res = status_response(status)
    end
    -- No answer: the client has closed its side, or the connection broke.
    ended = not res
    if ended then break end
    local close = status ~= nil or not persistent or count >= settings.keepalive_requests
      or closes_after(req, res)
    local sent
    sent, res = send_response(conn, req, res, close)
    log_access(req, res)
    if sent and req.unread then drain(conn, req.unread) end
    if not sent or close then break end
    -- The next request may already be buffered; otherwise wait for it.
    if buffered(input) == 0 then
      if not conn.wait(settings.keepalive_timeout) then break end
      input.ready = true
    end
  until false
  if ended then conn.close() else close_connection(conn) end
end

-- The connection record of this worker's connection, over the sockio_
-- functions and, with tessaryd.conn, the socket itself.
local function worker_connection()
  local conn = { read = sockio_read, write = sockio_write,
                 sendfile = sockio_sendfile, close = sockio_close }
  files.forget() -- this worker resolves the document root afresh
  if not has_conn then return conn end
  local socket = sockconn.socket
  local fd = socket.descriptor(sockio_read)
  socket.nodelay(fd, true)
  function conn.cork(on) socket.cork(fd, on) end
  -- An error or a hang-up counts as ready: the read that follows tells.
  function conn.wait(seconds, direction) return socket.wait(fd, seconds, direction) ~= false end
  function conn.shutdown_write() return socket.shutdown_write(fd) end
  local address, port = socket.peer(fd)
  if address then conn.peer = { address = address, port = port } end
  address, port = socket.sockname(fd)
  if address then conn["local"] = { address = address, port = port } end
  return conn
end

function accept()
  -- A peer that resets the connection makes the next write or transfer
  -- give -1; the connection functions keep SIGPIPE from ending the worker.
  serve(worker_connection())
end

-- Under LuaJIT the dispatcher's own functions run interpreted: a worker
-- answers at most keepalive_requests requests and then ends, so what the
-- compiler records and compiles in each worker costs more than it saves
-- (and a loop over many plugins' filters, compiled for one of them, would
-- leave its trace for every other). Plugins' own functions are not
-- affected; the modules tessaryd.http.* do the same for theirs.
if jit then jit.off(true, true) end
