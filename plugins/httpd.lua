-- httpd.lua: the web dispatcher: reads HTTP/1.x requests from a connection, routes them and answers each in turn.
--
-- Other plugins use it from their hooks (never from their main chunk, since the
-- load order of plugins is not fixed):
--   httpd.route(method, pattern, handler[, options])   in "register"
--   httpd.add_guard(fn)                                 in "register"
--   httpd.websocket(pattern, handler[, options])        in "register"
--   httpd.sse(pattern, handler[, options])              in "register"
--   httpd.add_filter(fn)                                in "filter"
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
local cookie = require "tessaryd.http.cookie"
local conditional = require "tessaryd.http.conditional"
local compress = require "tessaryd.http.compress"

-- The standard functions and libraries this file uses, as upvalues: a
-- plugin's globals are looked up in its own namespace first, and only then
-- through its metatable, which every request would pay for each name.
local type, pairs, ipairs, pcall, tostring, tonumber, unpack = type, pairs, ipairs, pcall, tostring, tonumber, unpack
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
  compress = compress.DEFAULTS.compress,                   -- gzip answers of the types below when accepted
  compress_types = compress.DEFAULTS.compress_types,       -- media types: "text/*", "+json" and exact ones
  compress_min_size = compress.DEFAULTS.compress_min_size, -- bytes of a body at least, to be compressed
  upload_dir = "/tmp",      -- where bodies of routes with body = "file" go without $STATE_DIRECTORY
  websocket_max_message = 1048576, -- bytes of one WebSocket message, its fragments joined
  websocket_idle_timeout = 60,     -- seconds a WebSocket may stay silent before it is closed (1001)
  websocket_close_timeout = 5,     -- seconds the close handshake waits for the client's answer
  session_lifetime = 43200, -- seconds a session cookie is valid from its start
  session_key_file = "/var/lib/tessaryd/session.key", -- the session key without $STATE_DIRECTORY
  tls_certificate = nil,    -- PEM file of the certificate chain (the server's first): HTTPS on the port; nil: HTTP
  tls_key = nil,            -- PEM file of its private key; a name without "/" is a file of $CREDENTIALS_DIRECTORY
}, { forms = { document_root = "string", tls_certificate = "string", tls_key = "string" } })
local settings = settings

-- HTTPS on the port: the TLS context is made here, in the parent, so that
-- every worker shares its session-ticket keys; lua-sec and libssl are only
-- loaded when a certificate or key is set.
local tls_server = (settings.tls_certificate or settings.tls_key)
  and require("tessaryd.http.tls").new(settings.tls_certificate, settings.tls_key)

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
local buffered, read, read_head, read_body, body_stream =
  request.buffered, request.read_request, request.read_head, request.read_body, request.body_stream
local send, client_address_of = response.send, accesslog.client_address

local files = static.new(settings, plugin_dir .. "www", has_conn and sockconn.files or nil)
local routes = router.new(plugin_dir, files.serve)
local log_access = accesslog.new(settings, has_conn and sockconn.log.syslog or nil).log
local dispatch_request, run_filters = routes.dispatch, routes.run_filters
local find_route, run_route, run_guards, guards = routes.find, routes.run, routes.run_guards, routes.guards
local route_methods = routes.methods

------------------------------------------------------------------------------
-- What other plugins call.

route, add_filter, add_guard, websocket = routes.route, routes.add_filter, routes.add_guard, routes.websocket

-- The connection being served; the event streams wait on it.
local serving

-- Waits up to `seconds` on the connection of an event stream; false when
-- the client has gone. Such a client sends nothing after its request, so
-- a readable connection means the end (or a client to be let go of).
local function stream_wait(seconds)
  local conn = serving
  if not (conn and conn.wait) then return false end
  if seconds <= 0 or not conn.wait(seconds) then return true end
  return false
end

-- Adds an event stream: a GET for the pattern is answered with
-- text/event-stream, and handler(req, events, captures...) runs as its body
-- (tessaryd.http.sse's stream, which says what events offers). The stream
-- ends when the handler returns or the client goes: no keep-alive limit
-- applies to it, and the connection closes after it. The module is loaded
-- by the first worker that serves a stream.
function sse(pattern, handler, options)
  assert(type(handler) == "function", "httpd.sse: handler must be a function")
  assert(options == nil or type(options) == "table", "httpd.sse: options must be a table")
  local heartbeat = options and options.heartbeat or 15
  assert(type(heartbeat) == "number" and heartbeat > 0, "httpd.sse: heartbeat must be a positive number")
  routes.add_route(1, "GET", pattern, function(req, res, ...)
    return require("tessaryd.http.sse").stream(req, res, handler, heartbeat, stream_wait, now, ...)
  end)
end

------------------------------------------------------------------------------
-- Sign-in: Basic credentials and session cookies (tessaryd.http.signin). Its
-- crypto module is loaded by the first worker that uses one of them.

local signin
local function signin_module()
  signin = signin or require "tessaryd.http.signin"
  return signin
end

-- The request being answered: start_session marks its cookie Secure when
-- it came over TLS (req.tls, set by a TLS layer).
local answering

-- The user whose Basic credentials the request carries, when the password
-- matches: users maps names to crypt(3) hashes ($y$ or $6$), or is a
-- function(name) giving one. Unknown users cost the same hashing.
local reported_faults = {}
local function report_fault(fault)
  if fault and not reported_faults[fault] then
    reported_faults[fault] = true
    report(fault)
  end
end
function basic_user(req, users)
  local user, fault = signin_module().basic_user(req, users)
  report_fault(fault)
  return user
end

-- Whether password is user name's in users (as for basic_user), as a login
-- form checks it.
function check_password(users, name, password)
  local ok, fault = signin_module().check_password(users, name, password)
  report_fault(fault)
  return ok
end

-- Fills res with a 401 asking for Basic credentials; true, for a guard.
function basic_challenge(res, realm)
  return signin_module().challenge(res, realm)
end

-- Whether a request may change state as far as its origin goes (see
-- tessaryd.http.signin): false for a POST, PUT, PATCH or DELETE that a
-- browser marks as sent from another site.
function same_origin(req)
  return signin_module().same_origin(req)
end

-- The key that signs session cookies: session.key in the service's state
-- directory (else the setting), made by the first worker that needs it.
local session_key
local function session_secret()
  if session_key then return session_key end
  local dir = os.getenv("STATE_DIRECTORY")
  dir = dir and dir:match("^[^:]+")
  local path = dir and dir .. "/session.key" or settings.session_key_file
  local key, errno = require("tessaryd.crypto").key_file(path, 32)
  if not key then error("the session key " .. path .. " cannot be used (errno " .. tostring(errno) .. ")", 0) end
  session_key = key
  return key
end

local SESSION_COOKIE = "session"

-- The data of the request's session, or nil and why ("none", "malformed",
-- "forged", "expired", or "cross-site": a state-changing request from
-- another site, whose cookie is not taken as a sign-in).
function session(req)
  local value = cookie.parse(req.headers["cookie"])[SESSION_COOKIE]
  if not value then return nil, "none" end
  local module = signin_module()
  if not module.same_origin(req) then return nil, "cross-site" end
  return module.open(session_secret(), value, os.time())
end

local function session_attributes(req, lifetime)
  return { path = "/", http_only = true, same_site = "Strict",
           secure = req ~= nil and req.tls ~= nil, max_age = lifetime }
end

-- Starts a session holding data (a table of what cjson can encode) by a
-- Set-Cookie on res, valid for lifetime seconds (the setting by default).
function start_session(res, data, lifetime)
  lifetime = lifetime or settings.session_lifetime
  local value = signin_module().seal(session_secret(), data, lifetime, os.time())
  set_cookie(res, SESSION_COOKIE, value, session_attributes(answering, lifetime))
end

-- Ends the session: its cookie is expired.
function end_session(res)
  set_cookie(res, SESSION_COOKIE, nil, session_attributes(answering, nil))
end

-- The cookies of a request: name -> value (see tessaryd.http.cookie).
function cookies(req)
  return cookie.parse(req.headers["cookie"])
end

-- Adds a Set-Cookie field to res for name and value with the attributes
-- (see tessaryd.http.cookie: Path=/, HttpOnly and SameSite=Lax unless
-- changed); a value of nil expires the cookie. Raises with the reason for a
-- name, value or attribute that cannot be sent.
function set_cookie(res, name, value, attributes)
  local field, err
  if value == nil then
    field, err = cookie.expired(name, attributes)
  else
    field, err = cookie.format(name, value, attributes)
  end
  if not field then error("httpd.set_cookie: " .. err, 2) end
  local headers = res.headers
  local old = headers["Set-Cookie"]
  if type(old) == "table" then
    old[#old + 1] = field
  elseif old ~= nil then
    headers["Set-Cookie"] = { old, field }
  else
    headers["Set-Cookie"] = { field }
  end
end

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

local NO_OPTIONS, NO_VALUES = {}, {}

-- The key under which res has a header, its name compared without regard
-- to case; nil when it has none.
local function header_key(res, name)
  local n = #name
  for k in pairs(res.headers) do
    if type(k) == "string" and #k == n and k:lower() == name then return k end
  end
  return nil
end

-- A handler's answer of the kind compress_types names, large enough and
-- without a coding, is gzip-coded when the request accepts it; Vary says
-- that the answer depends on Accept-Encoding either way. A strong ETag
-- becomes weak: the coded bytes differ, what they say does not.
local function compressed(req, res)
  local body, headers = res.body, res.headers
  local coding = get_header(res, "Content-Encoding")
  if not compress.wanted(settings, res.status, get_header(res, "Content-Type"), coding, #body,
                         req.headers["range"] ~= nil) then
    return
  end
  local vary_key = header_key(res, "vary") or "Vary"
  local vary = headers[vary_key]
  if type(vary) ~= "string" or vary == "" then
    headers[vary_key] = "Accept-Encoding"
  elseif not vary:lower():find("accept-encoding", 1, true) and not vary:find("*", 1, true) then
    headers[vary_key] = vary .. ", Accept-Encoding"
  end
  if not compress.accepts_gzip(req.headers["accept-encoding"]) then return end
  res.body = compress.gzip(body)
  headers["Content-Encoding"] = "gzip"
  local etag_key = header_key(res, "etag")
  local etag = etag_key and headers[etag_key]
  if type(etag) == "string" and etag:byte(1) == 34 then headers[etag_key] = "W/" .. etag end
end

-- Runs the filters and sends the answer; whether it went out whole, the
-- response sent, and whether the connection must close after it (a
-- streamed body to an HTTP/1.0 client ends with the connection).
local function send_response(conn, req, res, close)
  run_filters(req, res)
  if not well_formed(res) then
    report("a filter left a broken response")
    if res.file then res.file:close() end
    res = status_response(500)
  end
  local body = res.body
  if type(body) == "string" then
    if #body >= (tonumber(settings.compress_min_size) or 1024) then compressed(req, res) end
  elseif req.minor == 0 then
    -- A streamed body to HTTP/1.0 ends with the connection.
    close = true
  end
  local ok, sent = send(conn, req, res, close, settings, now)
  return ok, sent, close
end

local drain = response.drain

-- A handler's answer with an ETag to a GET or HEAD: 304 (or 412) as the
-- request's If-None-Match or If-Match says.
local function validated(req, res)
  local method, headers = req.method, req.headers
  if (method ~= "GET" and method ~= "HEAD") or res.status ~= 200 then return res end
  local etag = get_header(res, "ETag")
  if type(etag) ~= "string" then return res end
  local status = conditional.evaluate(method, headers, etag, nil)
  if not status then return res end
  if type(res.body) == "function" then pcall(res.body, "aborted") end
  if status == 412 then return status_response(412) end
  res.status, res.body = 304, ""
  return res
end

-- Where the bodies of routes with body = "file" are written: the service's
-- state directory (the first, when systemd names several), else the setting.
local function upload_dir()
  local dir = os.getenv("STATE_DIRECTORY")
  dir = dir and dir:match("^[^:]+")
  return dir or settings.upload_dir
end

local pid = has_conn and sockconn.process.getpid or function() return os.time() end
local uploads = 0

-- Writes the body of a stream to a new file of the upload directory, named
-- in req.body_file (the caller removes it after the request) with its size
-- in req.body_size; nil, or the status to answer.
local function body_to_file(stream, req)
  local dir, fh, path = upload_dir(), nil, nil
  -- "x": created here or not at all, never through a link or over a file.
  for _ = 1, 8 do
    uploads = uploads + 1
    path = string.format("%s/tessaryd-upload-%d-%d", dir, pid(), uploads)
    fh = io.open(path, "wbx")
    if fh then break end
  end
  if not fh then
    report("cannot create a file for a request body in ", dir)
    return 500
  end
  req.body_file = path
  local size = 0
  while true do
    local piece, status = stream.read()
    if not piece then
      if status then fh:close() return status end
      break
    end
    if not fh:write(piece) then
      fh:close()
      report("cannot write a request body to ", path)
      return 500
    end
    size = size + #piece
  end
  if not fh:close() then return 500 end
  req.body_size = size
  return nil
end

-- Whether a stream's body has been read to its end; when not, what is left
-- of it is dropped after the answer (req.unread) and the connection closes.
local function stream_read_whole(stream, req)
  if stream.done then return true end
  req.unread = stream.rest()
  return false
end

-- The answer for a body that could not be read: none (nil) when the
-- connection ended or broke (status 0).
local function refused(status)
  return status ~= 0 and status_response(status) or nil
end

-- The answer to an upgrade request of a WebSocket route: a refusal (the
-- connection closes after it), or 101 with res.websocket holding what
-- serve_websocket needs. The WebSocket module, and with it the crypto
-- module's libraries, is loaded here, by the first worker that needs it,
-- never by the daemon's parent.
local function upgrade(req, route, found)
  local headers = req.headers
  local length = headers["content-length"]
  if headers["transfer-encoding"] or (length and length ~= "0") then return status_response(400), true end
  local ws_module = require "tessaryd.http.websocket"
  local options = route.options.websocket
  local answer_headers, protocol, _, extra = ws_module.handshake(req, options)
  if not answer_headers then
    local res = status_response(protocol)
    for name, value in pairs(extra or NO_VALUES) do res.headers[name] = value end
    return res, true
  end
  local res = response.new(101)
  res.headers = answer_headers
  res.websocket = { module = ws_module, route = route, found = found, protocol = protocol }
  return res, false
end

-- After the 101: the route's handler with the WebSocket over conn, which
-- gets the bytes read past the request's head; the connection ends with
-- it, closed with 1000 if the handler left it open, failed with 1011 if
-- it raised. No keep-alive limit applies: the WebSocket's own idle
-- time-out does, and a wait comes before every read.
local function serve_websocket(conn, input, req, res)
  local upgraded, options = res.websocket, res.websocket.route.options.websocket
  local ws = upgraded.module.new(conn, {
    buffered = input.buf:sub(input.pos), now = now, protocol = upgraded.protocol,
    max_message = options.max_message or settings.websocket_max_message,
    idle_timeout = options.idle_timeout or settings.websocket_idle_timeout,
    close_timeout = options.close_timeout or settings.websocket_close_timeout,
  })
  local route, found = upgraded.route, upgraded.found
  local ok, err = pcall(route.handler, ws, req, unpack(found, 1, found.n))
  if not ok then
    report(route.module, ": ", req.method, " ", req.path, ": ", tostring(err))
    if ws.state ~= "closed" then ws:fail(1011, "internal error") end
  elseif ws.state ~= "closed" then
    ws:close(1000)
  end
end

-- The answer to a request whose head was read, and whether the connection
-- must close after it: the guards, then the body as the route asks for it
-- (whole by default, as req.body; in pieces through req.read_body(); or in
-- a file), then the route's handler or the files.
local function answer(conn, input, req)
  answering = req
  local route, found = find_route(req)
  if guards[1] then
    local res = run_guards(req)
    if res then
      -- The body was not read: unless there is none, the connection ends.
      local stream = body_stream(conn, input, req, math.huge)
      return res, not (stream and stream_read_whole(stream, req))
    end
  end
  local options = route and route.options or NO_OPTIONS
  if options.websocket then return upgrade(req, route, found) end
  local max_body = options.max_body or settings.max_body
  local kind = options.body
  if kind ~= "stream" and kind ~= "file" then
    local status = read_body(conn, input, req, max_body)
    if status then return refused(status), true end
    local res = run_route(req, route, found)
    local headers = req.headers
    if headers["if-none-match"] or headers["if-match"] then res = validated(req, res) end
    return res, false
  end
  local stream, status = body_stream(conn, input, req, max_body)
  if not stream then return refused(status), true end
  if kind == "file" then
    status = body_to_file(stream, req)
    if status then
      stream_read_whole(stream, req)
      return refused(status), true
    end
  else
    req.read_body = stream.read
  end
  local res = validated(req, run_route(req, route, found))
  -- A body that could not be read is answered for, whatever the handler said.
  if stream.failed then
    if type(res.body) == "function" then pcall(res.body, "aborted") end
    return refused(stream.failed), true
  end
  return res, not stream_read_whole(stream, req)
end

-- Whether the connection ends after this request: asked for by either side,
-- an HTTP/1.0 client that did not ask to keep it, or keep-alive turned off.
local function closes_after(req, res)
  if not settings.keepalive then return true end
  local asked, answered = req.headers["connection"], res and get_header(res, "Connection")
  if answered and type(answered) ~= "string" then answered = nil end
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
-- "write" when bytes can be sent), cork(on), shutdown_write(), the
-- address records peer and local ({ address, port }) and, over HTTPS, tls
-- (see tessaryd.http.tls). The
-- connection carries requests while both sides keep it, up to
-- settings.keepalive_requests; it ends after an answer to a request that
-- could not be read (400, 408, 413 and the like), and when it stays silent
-- for settings.keepalive_timeout between requests.
function serve(conn)
  serving = conn
  local input = new_input(conn)
  local persistent = settings.keepalive and conn.wait ~= nil
  local count, ended = 0, false
  repeat
    count = count + 1
    input.head_timeout = settings.head_timeout
    local req, status = read_head(conn, input)
    req.peer, req["local"] = copy_address(conn.peer), copy_address(conn["local"])
    req.tls = conn.tls and { version = conn.tls.version, cipher = conn.tls.cipher, alpn = conn.tls.alpn }
    req.client = client_address_of(req, settings.trusted_proxy)
    local res, broken
    if not status then
      local ok, result, closing = pcall(answer, conn, input, req)
      if ok then
        res, broken = result, closing
      else
        report(req.method, " ", req.path, ": ", tostring(result))
        -- Where the body stands is not known when it was not read.
        res, broken = status_response(500), req.body == nil
      end
    elseif status ~= 0 then
      res = status_response(status)
    end
    -- No answer: the client has closed its side, or the connection broke.
    ended = not res
    if ended then break end
    if res.websocket then
      -- The 101 goes out as it stands: no filter, no Connection: close.
      local sent = response.send(conn, req, res, false, settings.server)
      log_access(req, res)
      if sent then return serve_websocket(conn, input, req, res) end
      break
    end
    local close = status ~= nil or broken or not persistent or count >= settings.keepalive_requests
      or closes_after(req, res)
    local sent
    sent, res, close = send_response(conn, req, res, close)
    log_access(req, res)
    if req.body_file then os.remove(req.body_file) end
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
  if tls_server then return tls_server.wrap(conn, fd, settings.head_timeout) end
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
