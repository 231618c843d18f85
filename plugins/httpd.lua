-- httpd.lua: the web dispatcher: reads HTTP/1.x requests from a connection, routes them and answers each in turn.
--
-- Other plugins use it from their hooks (never from their main chunk, since the
-- load order of plugins is not fixed):
--   httpd.route(method, pattern, handler)   in "register"
--   httpd.add_filter(fn)                     in "filter"
-- The table holds no function named after a hook other than "accept": the
-- daemon would call it as one.
-- README.md ("Writing a web plugin") describes the records they get.

-- Our own C module: the connection's descriptor, both ends' addresses,
-- TCP_NODELAY, corking and waiting, and the clock, file facts and syslog
-- line of the dispatcher, so that the daemon's parent, which each fork
-- copies, maps no larger library for them. Without it the dispatcher still
-- answers routes: one request a connection, no client address, time-outs
-- in whole seconds of the wall clock, the syslog access log on standard
-- error, and no file.
local has_conn, sockconn = pcall(require, "tessaryd.conn")

-- The standard functions and libraries this file uses, as upvalues: a
-- plugin's globals are looked up in its own namespace first, and only then
-- through its metatable, which every request would pay for each name.
local type, pairs, ipairs, pcall, tostring, tonumber = type, pairs, ipairs, pcall, tostring, tonumber
local string, table, math = string, table, math

-- Every setting of the web server, with its default. Another plugin may
-- change a field in its "initialize" hook; the dispatcher reads them at
-- every request. The names are written as configuration options would be.
settings = {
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
  access_log = "syslog",    -- "syslog", "off" or the path of a file to append to
  dotfiles = false,         -- true: serve files and directories whose names start with "."
  trusted_proxy = "",       -- address of a proxy whose X-Forwarded-For names the client; "": none
}

if not has_conn then
  io.stderr:write("httpd: ", tostring(sockconn),
    "\nhttpd: without tessaryd.conn every connection carries one request, no file is served,",
    " time-outs count whole seconds of the wall clock and the syslog access log goes to standard error\n")
end

-- The administrator's values of these settings are the options of section
-- "httpd" in the configuration package "tessaryd" (`uci set
-- tessaryd.httpd.max_body=65536`), read once, when the daemon loads this
-- file. Each must have the form of its default; a value that has not is
-- reported here, at start-up, and the default kept. Options of other names
-- are left to the other bundled plugins (site.lua's hello_text).
local setting_forms = { document_root = "string" }
for name, default in pairs(settings) do
  setting_forms[name] = setting_forms[name] or type(default)
end

local BOOLEANS = { ["1"] = true, ["true"] = true, yes = true, on = true,
                   ["0"] = false, ["false"] = false, no = false, off = false }
local FORM_NAMES = { number = "a number", boolean = "1, 0, true, false, yes, no, on or off" }

-- The value of an option's text in a form, or nil when it has not that form.
local function setting_value(form, text)
  if type(text) ~= "string" then return nil end
  if form == "number" then
    return text:match("^%d+%.?%d*$") and tonumber(text)
  elseif form == "boolean" then
    return BOOLEANS[text]
  end
  return text
end

local function read_configured_settings()
  local has_uci, uci = pcall(require, "uci")
  if not has_uci then
    io.stderr:write("httpd: ", tostring(uci),
      "\nhttpd: without the Lua module uci the settings keep their defaults\n")
    return
  end
  local section = uci.cursor():get_all("tessaryd", "httpd")
  if type(section) ~= "table" then return end
  local names = {}
  for name in pairs(setting_forms) do names[#names + 1] = name end
  table.sort(names)
  for _, name in ipairs(names) do
    local text = section[name]
    if text ~= nil then
      local value = setting_value(setting_forms[name], text)
      if value == nil then
        local shown = type(text) == "string" and "'" .. text .. "'" or "a list"
        io.stderr:write(string.format("httpd: tessaryd.httpd.%s: %s is not %s; the default %s stays\n",
          name, shown, FORM_NAMES[setting_forms[name]] or "text", tostring(settings[name])))
      else
        settings[name] = value
      end
    end
  end
end
read_configured_settings()

local READ_SIZE = 4096
-- Bytes of a chunk's size line, extensions included.
local CHUNK_LINE_MAX = 4096
-- After a 413 answer, at most this much of the refused body is read and
-- dropped, so that closing does not reset the connection while the client
-- is still sending, which would make it lose the answer.
local DRAIN_BYTES = 4 * 1048576
local EAGAIN, EINTR = 11, 4

-- Seconds on a clock that only goes forward.
local function now()
  if has_conn then return sockconn.clock() end
  return os.time()
end

-- The plugin directory is where this file was loaded from; the daemon loads
-- every plugin by a path that starts with it.
local plugin_dir = debug.getinfo(1, "S").source:match("^@(.*/)[^/]*$") or "./"
local default_root = plugin_dir .. "www"

local REASONS = {
  [100] = "Continue", [200] = "OK", [201] = "Created", [204] = "No Content",
  [206] = "Partial Content", [301] = "Moved Permanently", [302] = "Found",
  [303] = "See Other", [304] = "Not Modified", [307] = "Temporary Redirect",
  [400] = "Bad Request", [403] = "Forbidden", [404] = "Not Found",
  [405] = "Method Not Allowed", [408] = "Request Timeout",
  [413] = "Content Too Large", [414] = "URI Too Long",
  [415] = "Unsupported Media Type", [416] = "Range Not Satisfiable",
  [417] = "Expectation Failed", [431] = "Request Header Fields Too Large",
  [500] = "Internal Server Error", [501] = "Not Implemented",
  [505] = "HTTP Version Not Supported",
}

-- Methods that HTTP defines; any other one gets 501 unless a route names it.
-- CONNECT is among the others: this server is no proxy and opens no tunnels.
local STANDARD_METHODS = {
  GET = true, HEAD = true, POST = true, PUT = true, DELETE = true,
  OPTIONS = true, PATCH = true, TRACE = true,
}

-- Headers that the dispatcher writes itself; a handler's own are dropped.
local OWN_HEADERS = {
  ["date"] = true, ["server"] = true, ["content-length"] = true,
  ["connection"] = true, ["transfer-encoding"] = true,
}

local MIME_TYPES = {
  html = "text/html; charset=utf-8", htm = "text/html; charset=utf-8",
  css = "text/css; charset=utf-8", js = "text/javascript; charset=utf-8",
  mjs = "text/javascript; charset=utf-8", json = "application/json",
  txt = "text/plain; charset=utf-8", xml = "application/xml",
  svg = "image/svg+xml", png = "image/png", jpg = "image/jpeg",
  jpeg = "image/jpeg", gif = "image/gif", webp = "image/webp",
  ico = "image/x-icon", pdf = "application/pdf", wasm = "application/wasm",
  woff = "font/woff", woff2 = "font/woff2", mp4 = "video/mp4",
  webm = "video/webm", mp3 = "audio/mpeg", ogg = "audio/ogg",
  gz = "application/gzip", zip = "application/zip",
}

local TOKEN = "^[%w!#%$%%&'%*%+%-%.%^_`|~]+$"

-- make(key), remembered for up to 256 keys: a worker meets few distinct
-- ones (header names, files, modification times), but nothing bounds what
-- clients send.
local function remembered(make)
  local known, count = {}, 0
  return function(key)
    local value = known[key]
    if value == nil then
      value = make(key)
      if count < 256 then
        known[key] = value
        count = count + 1
      end
    end
    return value
  end
end

-- A header name's lower case, or false for a name that is no token.
local checked_name = remembered(function(name)
  return type(name) == "string" and name:find(TOKEN) ~= nil and name:lower()
end)

local route_methods = {} -- method -> true, for every method a route names
local filters = {}  -- { fn, module } in registration order
local modules = {}  -- module name -> true, for every plugin that registered

local function report(...)
  io.stderr:write("httpd: ", table.concat({ ... }), "\n")
end

-- The module name of the plugin file that defined the function at `level`.
local function caller_module(level)
  local source = debug.getinfo(level + 1, "S").source
  local path = source:match("^@(.*)$")
  if path and path:sub(1, #plugin_dir) == plugin_dir then
    local rel = path:sub(#plugin_dir + 1):gsub("^/+", "")
    return (rel:gsub("%.[^.]*$", ""):gsub("/", "."))
  end
  return source
end

------------------------------------------------------------------------------
-- Small helpers that plugins may use too.

local DAYS = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" }
local MONTHS = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" }
local MONTH_NUMBER = {}
for i, name in ipairs(MONTHS) do MONTH_NUMBER[name] = i end

-- An HTTP date (IMF-fixdate) for a time in seconds since the epoch.
function http_date(t)
  local d = os.date("!*t", t)
  return string.format("%s, %02d %s %04d %02d:%02d:%02d GMT",
    DAYS[d.wday], d.day, MONTHS[d.month], d.year, d.hour, d.min, d.sec)
end

-- The Date header's text for now, made once a second: a kept connection
-- answers many requests within one.
local date_second, date_text
local function current_http_date()
  local t = os.time()
  if t ~= date_second then date_second, date_text = t, http_date(t) end
  return date_text
end

-- Seconds since the epoch of a UTC calendar time (days-from-civil).
local function utc_seconds(year, month, day, hour, min, sec)
  if month < 1 or month > 12 or day < 1 or day > 31 or hour > 23 or min > 59 or sec > 60 then
    return nil
  end
  local y = month <= 2 and year - 1 or year
  local era = math.floor(y / 400)
  local yoe = y - era * 400
  local mp = (month + 9) % 12
  local doy = math.floor((153 * mp + 2) / 5) + day - 1
  local doe = yoe * 365 + math.floor(yoe / 4) - math.floor(yoe / 100) + doy
  local days = era * 146097 + doe - 719468
  return ((days * 24 + hour) * 60 + min) * 60 + sec
end

-- Seconds since the epoch of an HTTP date in any of its three forms, or nil.
function parse_http_date(s)
  local day, mon, year, h, m, sec =
    s:match("^%a%a%a, (%d%d) (%a%a%a) (%d%d%d%d) (%d%d):(%d%d):(%d%d) GMT$")
  if not day then -- the obsolete RFC 850 form, two-digit year
    day, mon, year, h, m, sec =
      s:match("^%a+, (%d%d)%-(%a%a%a)%-(%d%d) (%d%d):(%d%d):(%d%d) GMT$")
    if year then
      year = tonumber(year)
      year = year < 70 and year + 2000 or year + 1900
    end
  end
  if not day then -- the asctime form
    mon, day, h, m, sec, year =
      s:match("^%a%a%a (%a%a%a) ([ %d]%d) (%d%d):(%d%d):(%d%d) (%d%d%d%d)$")
  end
  local month = mon and MONTH_NUMBER[mon]
  if not month then return nil end
  return utc_seconds(tonumber(year), month, tonumber(day), tonumber(h), tonumber(m), tonumber(sec))
end

local HTML_ESCAPES = { ["&"] = "&amp;", ["<"] = "&lt;", [">"] = "&gt;",
                       ['"'] = "&quot;", ["'"] = "&#39;" }

-- Text made safe to stand in HTML, in element content and in quoted attributes.
function escape_html(s)
  return (tostring(s):gsub("[&<>\"']", HTML_ESCAPES))
end

local function hex_char(h) return string.char(tonumber(h, 16)) end

-- Percent-decoding; nil when a '%' is not followed by two hex digits.
function percent_decode(s)
  if s:find("%%%X") or s:find("%%%x%X") or s:find("%%.?$") then return nil end
  return (s:gsub("%%(%x%x)", hex_char))
end

-- The fields of an application/x-www-form-urlencoded text: name -> value
-- (the last value of a repeated name) and, in order, { name, value } pairs.
function parse_form(s)
  local fields, list = {}, {}
  for pair in (s or ""):gmatch("[^&]+") do
    local name, value = pair:match("^([^=]*)=?(.*)$")
    name = percent_decode((name:gsub("%+", " ")))
    value = percent_decode((value:gsub("%+", " ")))
    if name and value then
      fields[name] = value
      list[#list + 1] = { name, value }
    end
  end
  return fields, list
end

-- A header of a response record, its name compared without regard to case.
function get_header(res, name)
  name = name:lower()
  local n = #name
  for k, v in pairs(res.headers) do
    if #k == n and k:lower() == name then return v end
  end
  return nil
end

------------------------------------------------------------------------------
-- Reading a request.

-- Input over a connection record: its read function behaves like
-- sockio_read; its optional wait(seconds) tells whether bytes arrive within
-- that time. What is buffered carries over from one request to the next.
local function new_input(conn)
  return { read = conn.read, wait = conn.wait, buf = "", pos = 1, received = 0, ready = false,
           deadline = false, head_timeout = false }
end

local function buffered(input)
  return #input.buf - input.pos + 1
end

-- The moment by which the next bytes must have come: the head deadline, or
-- while a body is read its start time plus the time its minimum rate allows.
local function deadline(input)
  local body = input.body
  if body then
    return body.start + settings.body_timeout + (input.received - body.mark) / settings.body_min_rate
  end
  local stop = input.deadline
  -- A head deadline of head_timeout seconds is set by the first wait, so a
  -- request whose head came whole needs no clock.
  if not stop and input.head_timeout then
    stop = now() + input.head_timeout
    input.deadline = stop
  end
  return stop
end

-- Takes one more chunk into the buffer; nil and the errno (0: end of stream,
-- "late": past the deadline). When the connection's wait has just said that
-- bytes are there (input.ready), it reads without waiting again.
local function fill(input)
  if input.ready then
    input.ready = false
  else
    local stop = deadline(input)
    if stop then
      local left = stop - now()
      if left <= 0 or (input.wait and not input.wait(left)) then return nil, "late" end
    end
  end
  local chunk, err
  repeat
    chunk, err = input.read(READ_SIZE)
  until chunk or err ~= EINTR
  if not chunk then return nil, err end
  input.buf, input.pos = chunk, 1
  input.received = input.received + #chunk
  return true
end

-- The status to answer when the input failed with `err`: 408 past a
-- deadline or the time-out, 400 for a request cut short, 0 (no answer) for
-- a connection that ended before sending anything or broke.
local function input_failure(input, err)
  if err == "late" or err == EAGAIN then return 408 end
  if err == 0 and input.received > 0 then return 400 end
  return 0
end

-- The status for a line that could not be read: `long` when it was too long,
-- 400 when it did not end in CR LF.
local function line_failure(input, err, long)
  if err == "long" then return long end
  if err == "bare" then return 400 end
  return input_failure(input, err)
end

-- One line without its CR LF, at most `limit` bytes consumed; nil and
-- "long", nil and "bare" for a line end other than CR LF or a CR inside the
-- line, or nil and the errno.
local function read_line(input, limit)
  local parts, used = nil, 0
  while true do
    local buf, pos = input.buf, input.pos
    local nl = buf:find("\n", pos, true)
    local stop = nl or #buf
    used = used + stop - pos + 1
    if used > limit then return nil, "long" end
    -- A CR anywhere but right before the LF is refused at once; one that is
    -- the last byte to have arrived waits for the byte after it. The search
    -- for a plain CR ends at the line's own CR, so a buffer of pipelined
    -- requests is not scanned again for every line.
    local cr = buf:find("\r", pos, true)
    if cr and cr < stop and cr ~= (nl or 0) - 1 then return nil, "bare" end
    input.pos = stop + 1
    if nl then
      -- Mostly the whole line is in the buffer and its one CR ends it.
      if not parts and cr == nl - 1 then return buf:sub(pos, nl - 2), used end
      local line = buf:sub(pos, nl - 1)
      if parts then line = table.concat(parts) .. line end
      if line:sub(-1) ~= "\r" then return nil, "bare" end
      line = line:sub(1, -2)
      if line:find("\r", 1, true) then return nil, "bare" end
      return line, used
    end
    parts = parts or {}
    parts[#parts + 1] = buf:sub(pos, stop)
    local ok, err = fill(input)
    if not ok then return nil, err end
  end
end

-- Exactly n bytes, or nil and the errno.
local function read_bytes(input, n)
  local parts, left = {}, n
  while left > 0 do
    if input.pos > #input.buf then
      local ok, err = fill(input)
      if not ok then return nil, err end
    end
    local piece = input.buf:sub(input.pos, input.pos + left - 1)
    input.pos = input.pos + #piece
    left = left - #piece
    parts[#parts + 1] = piece
  end
  return table.concat(parts)
end

local function write_all(write, s)
  local sent = 1
  while sent <= #s do
    local n = write(sent == 1 and s or s:sub(sent))
    if not n or n <= 0 then return false end
    sent = sent + n
  end
  return true
end

-- Splits the target into its path and query; nil for a target that is not
-- origin-form, absolute-form or "*".
local function split_target(target)
  if target:find("[%z\1-\32\127-\255]") then return nil end
  local rest = target:match("^[hH][tT][tT][pP][sS]?://[^/?#]+(.*)$")
  if rest then
    target = rest:sub(1, 1) == "/" and rest or "/" .. rest
  end
  if target == "*" then return "*", nil end
  if target:sub(1, 1) ~= "/" then return nil end
  target = target:gsub("#.*$", "")
  local path, query = target:match("^([^?]*)%?(.*)$")
  return path or target, query
end

-- The decoded path, or nil when it is malformed or could leave the root:
-- a bad escape, a NUL byte or a ".." segment, written plainly or encoded.
local function decode_path(raw)
  if raw == "*" then return raw end
  local path = percent_decode(raw)
  if not path or path:find("%z") then return nil end
  for segment in path:gmatch("[^/]+") do
    if segment == ".." then return nil end
  end
  return path
end

local VERSIONS = { ["HTTP/1.1"] = 1, ["HTTP/1.0"] = 0 }

local function parse_request_line(line, req)
  -- The usual line: a standard method, a target without white space and
  -- HTTP/1.1 or 1.0, taken apart without patterns.
  local first = line:find(" ", 1, true)
  local second = first and line:find(" ", first + 1, true)
  if second and second > first + 1 and second < #line and not line:find(" ", second + 1, true) then
    local method, version = line:sub(1, first - 1), line:sub(second + 1)
    local minor = VERSIONS[version]
    local target = line:sub(first + 1, second - 1)
    if minor and STANDARD_METHODS[method] and not (target:find("\t", 1, true)
        or target:find("\v", 1, true) or target:find("\f", 1, true)) then
      req.method, req.target, req.version = method, target, version
      req.major, req.minor = 1, minor
      return nil
    end
  end
  local method, target, version = line:match("^(%S+) (%S+) (%S+)$")
  if not method or not method:find(TOKEN) then return 400 end
  local major, minor = version:match("^HTTP/(%d)%.(%d)$")
  if not major then return 400 end
  req.method, req.target, req.version = method, target, version
  req.major, req.minor = tonumber(major), tonumber(minor)
  return nil
end

-- Path and query of the target, the path decoded; the status when the
-- target is not one that this server can take.
local function parse_target(req)
  local target = req.target
  -- A plain path: nothing to split off, decode or refuse.
  if target:byte(1) == 47 and not target:find("[%z\1-\32\127-\255#%%?]")
      and not target:find("/..", 1, true) then
    req.raw_path, req.query, req.path = target, nil, target
    return nil
  end
  local raw_path, query = split_target(target)
  if not raw_path or (raw_path == "*" and req.method ~= "OPTIONS") then return 400 end
  req.raw_path, req.query = raw_path, query
  req.path = decode_path(raw_path)
  if not req.path then return 400 end
  return nil
end

-- Reads field lines up to the empty line into `headers` (names in lower
-- case; repeated fields joined with ", "): a request's header block, or the
-- trailer of a chunked body.
local function read_fields(input, headers)
  local left = settings.max_header_block
  while true do
    -- Room for the empty line that ends the block, which is not counted.
    local line, used = read_line(input, left + 2)
    if not line then return line_failure(input, used, 431) end
    if line == "" then return nil end
    if used > left then return 431 end
    left = left - used
    local colon = line:find(":", 1, true)
    local name = colon and checked_name(line:sub(1, colon - 1))
    if not name then return 400 end
    local value
    -- Mostly one space, then the value with no blank at its end.
    local after, last = line:byte(colon + 2), line:byte(-1)
    if line:byte(colon + 1) == 32 and after ~= 32 and after ~= 9 and last ~= 32 and last ~= 9 then
      value = line:sub(colon + 2)
    else
      value = line:sub(colon + 1):match("^[ \t]*(.-)[ \t]*$")
    end
    if value:find("[%z\1-\8\10-\31\127]") then return 400 end
    -- A length that cannot be one is refused before the rest of the head.
    if name == "content-length" and not value:find("^%d+$") then return 400 end
    local old = headers[name]
    if old == nil then
      headers[name] = value
    elseif name == "host" then
      return 400
    elseif name == "content-length" then
      if old ~= value then return 400 end
    else
      headers[name] = old .. ", " .. value
    end
  end
end

local function known_method(method)
  return STANDARD_METHODS[method] or route_methods[method] or false
end

-- The Transfer-Encoding of a request as a list of codings in lower case,
-- or nil; the status when it cannot be taken: the last coding must be
-- chunked, and no other coding is known.
local function transfer_codings(req)
  local value = req.headers["transfer-encoding"]
  if not value then return nil end
  -- Which length would count is not sure, so neither does; and HTTP/1.0
  -- knows no transfer codings, so its framing cannot be trusted.
  if req.headers["content-length"] or req.minor == 0 then return nil, 400 end
  local codings = {}
  for coding in value:gmatch("[^,]+") do
    coding = coding:match("^[ \t]*(.-)[ \t]*$"):lower()
    if coding ~= "" then codings[#codings + 1] = coding end
  end
  if codings[#codings] ~= "chunked" then return nil, 400 end
  -- chunked twice is a framing error; any other coding is unknown here.
  for i = 1, #codings - 1 do
    if codings[i] == "chunked" then return nil, 400 end
  end
  if #codings > 1 then return nil, 501 end
  return codings
end

local TOKEN_AT = "^[%w!#%$%%&'%*%+%-%.%^_`|~]+"

-- Whether the text after a chunk size is a well-formed list of extensions,
-- ;name or ;name=value with a token or a quoted string as the value. Their
-- meaning is ignored.
local function valid_extensions(ext)
  local pos = 1
  while pos <= #ext do
    local _, stop = ext:find("^[ \t]*;[ \t]*", pos)
    if not stop then return false end
    _, stop = ext:find(TOKEN_AT, stop + 1)
    if not stop then return false end
    pos = stop + 1
    _, stop = ext:find("^[ \t]*=[ \t]*", pos)
    if stop then
      local _, token_end = ext:find(TOKEN_AT, stop + 1)
      pos = stop + 1
      if token_end then
        pos = token_end + 1
      else
        -- A quoted string: plain text and backslash pairs up to the closing quote.
        if ext:sub(pos, pos) ~= '"' then return false end
        pos = pos + 1
        while true do
          local c = ext:sub(pos, pos)
          if c == '"' then pos = pos + 1 break end
          if c == "\\" then
            c = ext:sub(pos + 1, pos + 1)
            pos = pos + 1
          end
          if c == "" or c:find("[%z\1-\8\10-\31\127]") then return false end
          pos = pos + 1
        end
      end
    end
  end
  return true
end

-- A chunked body: chunks of hexadecimal size, their extensions ignored,
-- then a trailer that is read and dropped. max_body bounds the decoded size.
local function read_chunked(input, req)
  local parts, size = {}, 0
  while true do
    local line, err = read_line(input, CHUNK_LINE_MAX)
    if not line then return line_failure(input, err, 400) end
    local hex, ext = line:match("^(%x+)(.*)$")
    if not hex or not valid_extensions(ext) then return 400 end
    hex = hex:gsub("^0+", "")
    if #hex > 8 then return 413 end
    local n = tonumber(hex == "" and "0" or hex, 16)
    if n == 0 then break end
    size = size + n
    if size > settings.max_body then return 413 end
    local data, err = read_bytes(input, n + 2)
    if not data then return input_failure(input, err) end
    if data:sub(-2) ~= "\r\n" then return 400 end
    parts[#parts + 1] = data:sub(1, -3)
  end
  local status = read_fields(input, {})
  if status then return status end
  req.body = table.concat(parts)
  return nil
end

local function read_body(input, req, write)
  local h = req.headers
  local codings, refused = transfer_codings(req)
  if refused then return refused end
  local length = h["content-length"]
  if not codings and not length then req.body = "" return nil end
  if length and not length:find("^%d+$") then return 400 end
  -- HTTP/1.0 clients know no expectations; theirs are ignored.
  local expect = req.minor >= 1 and h["expect"]
  if expect and expect:lower() ~= "100-continue" then return 417 end
  if length and (#length > 15 or tonumber(length) > settings.max_body) then
    -- A client that waits for "100 Continue" sends no body after the refusal.
    if not expect then
      req.unread = math.max(math.min(tonumber(length) - buffered(input), DRAIN_BYTES), 0)
    end
    return 413
  end
  length = tonumber(length)
  if expect and length ~= 0 then write_all(write, "HTTP/1.1 100 Continue\r\n\r\n") end
  input.body = { start = now(), mark = input.received - buffered(input) }
  local status
  if codings then
    status = read_chunked(input, req)
    -- The rest of a refused body is of unknown length: some of it is
    -- dropped, so that the answer is not lost to a reset.
    if status == 413 and not expect then req.unread = DRAIN_BYTES end
  else
    local body, err = read_bytes(input, length)
    req.body = body
    status = not body and input_failure(input, err) or nil
  end
  input.body = nil
  return status
end

-- Reads one request through conn.read (and conn.write for "100 Continue").
-- Returns the request record and nil; or the record as far as it was read and
-- the status to answer with, 0 meaning no answer at all. `input` carries
-- what was read after the previous request of the connection; the head must
-- be complete by the time `deadline` (seconds on the clock of now()).
function read_request(conn, input, deadline)
  input = input or new_input(conn)
  input.received = buffered(input)
  input.deadline = deadline
  local req = { headers = {} }
  local line, used
  -- Empty lines before the request line are skipped.
  for _ = 1, 8 do
    line, used = read_line(input, settings.max_request_line + 2)
    if line ~= "" then break end
  end
  if not line then return req, line_failure(input, used, 414) end
  if #line > settings.max_request_line then return req, 414 end
  if line == "" then return req, 400 end
  req.line = line
  local status = parse_request_line(line, req)
    or read_fields(input, req.headers)
  if status then return req, status end
  if req.major ~= 1 then return req, 505 end
  if not known_method(req.method) then return req, 501 end
  if req.minor >= 1 and not req.headers["host"] then return req, 400 end
  input.deadline, input.head_timeout = nil, nil
  status = parse_target(req) or read_body(input, req, conn.write)
  return req, status
end

------------------------------------------------------------------------------
-- Routes and filters.

local function anchored(pattern)
  if pattern:sub(1, 1) ~= "^" then pattern = "^" .. pattern end
  if pattern:sub(-1) ~= "$" or pattern:sub(-2) == "%$" then pattern = pattern .. "$" end
  return pattern
end

-- What an anchored pattern says of every path it matches: the literal text
-- the path must start with, and whether that text is the whole pattern.
-- An item counts as literal when it is a plain character or a "%" escape of
-- one, and no quantifier follows it.
local function literal_prefix(pattern)
  local parts, i, last = {}, 2, #pattern
  while i < last do
    local c = pattern:sub(i, i)
    local width = 1
    if c == "%" then
      c = pattern:sub(i + 1, i + 1)
      if c:find("^[%w]$") or i + 1 >= last then break end
      width = 2
    elseif c == "\0" or c:find("^[%^%$%*%+%-%?%.%(%)%[%]]$") then
      break
    end
    if pattern:sub(i + width, i + width):find("^[%*%+%-%?]$") then break end
    parts[#parts + 1] = c
    i = i + width
  end
  return table.concat(parts), i == last
end

-- The routes a request may match are found by the first segment of its
-- path: each path segment's list holds, in registration order, the routes
-- whose pattern starts with "/" and that segment written literally, and the
-- routes whose first segment is not literal ("wild" ones), which every list
-- holds. A route whose whole pattern is literal is listed under its exact
-- path too and matches by comparison. Routes are only ever appended, so
-- every list stays in registration order.
local wild_routes = {}     -- routes that any path may match
local segment_routes = {}  -- first segment -> routes for paths with that first segment
local exact_routes = {}    -- exact path -> routes for that path

local function first_segment(path)
  if path:byte(1) ~= 47 then return nil end -- "/"
  local slash = path:find("/", 2, true)
  return path:sub(2, (slash or #path + 1) - 1)
end

local function copy_list(list)
  local copy = {}
  for i = 1, #list do copy[i] = list[i] end
  return copy
end

local function index_route(r)
  local prefix, whole = literal_prefix(r.pattern)
  local slash = prefix:find("/", 2, true)
  local segment = prefix:byte(1) == 47 and (whole or slash) and first_segment(prefix)
  if whole then r.literal = prefix end
  if not segment then
    wild_routes[#wild_routes + 1] = r
    for _, list in pairs(segment_routes) do list[#list + 1] = r end
    for _, list in pairs(exact_routes) do list[#list + 1] = r end
    return
  end
  local list = segment_routes[segment]
  if not list then
    list = copy_list(wild_routes)
    segment_routes[segment] = list
  end
  if whole then
    local exact = exact_routes[prefix]
    if not exact then
      exact = copy_list(list)
      exact_routes[prefix] = exact
    end
    exact[#exact + 1] = r
    return
  end
  for path, exact in pairs(exact_routes) do
    if first_segment(path) == segment then exact[#exact + 1] = r end
  end
  list[#list + 1] = r
end

-- The routes that may match a path, in registration order.
local function candidate_routes(path)
  local exact = exact_routes[path]
  if exact then return exact end
  local segment = first_segment(path)
  return segment and segment_routes[segment] or wild_routes
end

-- Adds a route: requests for `method` whose decoded path matches the Lua
-- pattern (anchored at both ends) go to handler(req, res, captures...).
-- A GET route answers HEAD too. Routes are tried in the order added.
function route(method, pattern, handler)
  assert(type(method) == "string" and method:find(TOKEN), "httpd.route: bad method")
  assert(type(pattern) == "string", "httpd.route: pattern must be a string")
  assert(type(handler) == "function", "httpd.route: handler must be a function")
  local module = caller_module(2)
  local r = { method = method, pattern = anchored(pattern), handler = handler, module = module,
              literal = false }
  route_methods[method] = true
  index_route(r)
  modules[module] = true
end

-- Adds a filter: fn(req, res) runs on every response before it is sent,
-- in the order added. For a request that could not be read, req holds what
-- was read of it.
function add_filter(fn)
  assert(type(fn) == "function", "httpd.add_filter: fn must be a function")
  local module = caller_module(2)
  filters[#filters + 1] = { fn = fn, module = module }
  modules[module] = true
end

-- The sorted names of the plugins that registered routes or filters, and this one.
function registered_modules()
  local names = { caller_module(1) }
  for name in pairs(modules) do
    if name ~= names[1] then names[#names + 1] = name end
  end
  table.sort(names)
  return names
end

local function new_response(status)
  return { status = status or 200, headers = {}, body = "" }
end

-- A short text answer for a status without a page of its own.
local function status_response(status)
  local res = new_response(status)
  res.headers["Content-Type"] = "text/plain; charset=utf-8"
  res.body = status .. " " .. (REASONS[status] or "Unknown") .. "\n"
  return res
end

local function allow_list(methods)
  local list, seen = {}, {}
  local function add(m)
    if not seen[m] then seen[m] = true list[#list + 1] = m end
  end
  for _, m in ipairs(methods) do
    add(m)
    if m == "GET" then add("HEAD") end
  end
  return table.concat(list, ", ")
end

local function well_formed(res)
  return type(res) == "table" and type(res.status) == "number"
    and res.status >= 100 and res.status <= 599
    and type(res.body) == "string" and type(res.headers) == "table"
end

local function run_handler(r, req, ...)
  local res = new_response(200)
  local ok, result = pcall(r.handler, req, res, ...)
  if not ok then
    report(r.module, ": ", req.method, " ", req.path, ": ", tostring(result))
    return status_response(500)
  end
  if type(result) == "string" then res.body = result end
  if not well_formed(res) then
    report(r.module, ": ", req.method, " ", req.path, ": the handler left a broken response")
    return status_response(500)
  end
  if not get_header(res, "Content-Type") and res.body ~= "" then
    res.headers["Content-Type"] = "text/plain; charset=utf-8"
  end
  return res
end

------------------------------------------------------------------------------
-- Static files.

local function is_inside(root, path)
  return root == "/" or path == root or path:sub(1, #root + 1) == root .. "/"
end

-- The real path of rel below root, if it exists and lies inside root, and
-- what it names: its kind, size and modification time.
local function resolve(root, rel)
  local real, kind, size, mtime = sockconn.lookup(root, rel)
  if real and is_inside(root, real) then return real, kind, size, mtime end
  return nil
end

-- The real path of the document root, made once in a worker (the next
-- connection's worker sees a root that was switched in the meantime) and
-- again whenever settings.document_root changes; nil when it does not
-- exist, and without tessaryd.conn, which alone can tell where a symbolic
-- link leads: then no file is served.
local root_setting, root_real
local function document_root()
  local setting = settings.document_root or default_root
  if setting ~= root_setting then
    root_setting = setting
    root_real = has_conn and sockconn.realpath(setting) or nil
  end
  return root_real
end

local function mime_type(name)
  local ext = name:match("%.([^./]+)$")
  return ext and MIME_TYPES[ext:lower()] or "application/octet-stream"
end

-- The Last-Modified text and the type of the files answered so far, by
-- modification time and by name.
local modified_text = remembered(function(mtime) return http_date(mtime) end)
local file_type = remembered(mime_type)

-- First and last byte of a single byte range; false when it cannot be
-- satisfied; nil when the header is to be ignored (bad syntax, several ranges).
local function parse_range(value, size)
  local first, last = value:lower():match("^bytes=(%d*)%-(%d*)$")
  if not first or (first == "" and last == "") then return nil end
  if first == "" then
    local n = tonumber(last)
    if n == 0 or size == 0 then return false end
    return math.max(size - n, 0), size - 1
  end
  first, last = tonumber(first), tonumber(last)
  if last and last < first then return nil end
  if first >= size then return false end
  return first, math.min(last or size - 1, size - 1)
end

local function file_response(req, real, name, size, mtime)
  local fh = io.open(real, "rb")
  if not fh then return status_response(403) end
  local res = new_response(200)
  local last_modified = modified_text(mtime)
  res.headers["Content-Type"] = file_type(name)
  res.headers["Last-Modified"] = last_modified
  res.headers["Accept-Ranges"] = "bytes"
  res.size = size
  local since = req.headers["if-modified-since"]
  since = since and parse_http_date(since)
  if since and mtime <= since then
    fh:close()
    res.status = 304
    return res
  end
  local first, last = 0, size - 1
  local range = req.headers["range"]
  if range and req.headers["if-range"] and req.headers["if-range"] ~= last_modified then
    range = nil
  end
  if range then
    local a, b = parse_range(range, size)
    if a == false then
      fh:close()
      res = status_response(416)
      res.headers["Content-Range"] = "bytes */" .. size
      return res
    elseif a then
      first, last = a, b
      res.status = 206
      res.headers["Content-Range"] = string.format("bytes %d-%d/%d", first, last, size)
    end
  end
  res.file, res.offset, res.count = fh, first, last - first + 1
  return res
end

-- Whether a path below the root names something whose name starts with ".".
local function hidden(rel)
  for segment in rel:gmatch("[^/]+") do
    if segment:sub(1, 1) == "." and segment ~= "." then return true end
  end
  return false
end

-- Serves req.path from the document root: GET and HEAD; other methods get
-- 405 for a file that exists. Names that start with "." are not served
-- unless settings.dotfiles, also when a symbolic link leads to one.
local function serve_static(req)
  local root = document_root()
  if not root or req.path == "*" then return status_response(404) end
  if not settings.dotfiles and hidden(req.path) then return status_response(404) end
  local real, kind, size, mtime = resolve(root, req.path)
  if not real or (not settings.dotfiles and hidden(real:sub(#root + 1))) then
    return status_response(404)
  end
  local name, is_dir = real, kind == "directory"
  if is_dir then
    real, kind, size, mtime = resolve(root, real:sub(#root + 1) .. "/index.html")
    name = "index.html"
    if not real then return status_response(404) end
  end
  if kind ~= "file" then return status_response(404) end
  if req.method ~= "GET" and req.method ~= "HEAD" then
    local res = status_response(405)
    res.headers["Allow"] = "GET, HEAD"
    return res
  end
  if is_dir and req.path:sub(-1) ~= "/" then
    -- Relative links in the index page need the directory's own URL. One
    -- leading slash only: "//name/" would send the client to another host.
    local res = status_response(301)
    res.headers["Location"] = req.raw_path:gsub("^/+", "/") .. "/" .. (req.query and "?" .. req.query or "")
    return res
  end
  return file_response(req, real, name, size, mtime)
end

-- The answer of route r when its pattern matched (start given) and the
-- method is its own; false when only the method differs; nil when the
-- pattern did not match.
local function try_route(r, req, start, _, ...)
  if not start then return nil end
  local method = req.method
  if r.method == method or (method == "HEAD" and r.method == "GET") then
    return run_handler(r, req, ...)
  end
  return false
end

-- The response to a request that was read whole.
function dispatch(req)
  local allowed -- the methods of routes that matched all but the method, made when one does
  local path = req.path
  local list = candidate_routes(path)
  for i = 1, #list do
    local r = list[i]
    local literal, res = r.literal, nil
    if literal then
      if literal == path then res = try_route(r, req, 1, #path) end
    else
      res = try_route(r, req, path:find(r.pattern))
    end
    if res then return res end
    if res == false then
      allowed = allowed or {}
      allowed[#allowed + 1] = r.method
    end
  end
  if allowed then
    local res = status_response(405)
    res.headers["Allow"] = allow_list(allowed)
    return res
  end
  return serve_static(req)
end

------------------------------------------------------------------------------
-- Writing the response.

local function no_body(status)
  return status < 200 or status == 204 or status == 304
end

-- Status lines, made once each.
local status_lines = {}
local function status_line(status)
  local line = status_lines[status]
  if not line then
    line = string.format("HTTP/1.1 %d %s\r\n", status, REASONS[status] or "Unknown")
    if status % 1 == 0 then status_lines[status] = line end
  end
  return line
end

-- The Date and Server lines, made again when the second or the setting changes.
local common_second, common_server, common_lines
local function common_header_lines()
  local date, server = current_http_date(), settings.server
  if date ~= common_second or server ~= common_server then
    common_second, common_server = date, server
    common_lines = "Date: " .. date .. "\r\nServer: " .. tostring(server) .. "\r\n"
  end
  return common_lines
end

local function unsafe_value(value)
  return value:find("\r", 1, true) or value:find("\n", 1, true) or value:find("\0", 1, true)
end

-- The lines of response headers made so far: name -> value -> the line,
-- or false for a header of the dispatcher's own; 256 entries at most, as
-- for remembered().
local header_lines, header_lines_count = {}, 0

-- The line of a response header; nil when it is not sent: the dispatcher's
-- own, or one that is unsafe to send (reported).
local function header_line(name, value)
  local by_value = header_lines[name]
  local line = by_value and by_value[value]
  if line ~= nil then return line or nil end
  local text = tostring(value)
  local lower = checked_name(name)
  if not lower or unsafe_value(text) then
    report("dropped the response header ", string.format("%q", tostring(name)))
    return nil
  end
  line = not OWN_HEADERS[lower] and name .. ": " .. text .. "\r\n"
  if header_lines_count < 256 and type(value) == "string" then
    by_value = by_value or {}
    header_lines[name] = by_value
    by_value[value] = line
    header_lines_count = header_lines_count + 1
  end
  return line or nil
end

-- The header names of a response in the order they are sent: sorted, so
-- that answers do not depend on the order of a table.
local function sorted_names(headers, names)
  local n, plain = 0, true
  for name in pairs(headers) do
    n = n + 1
    names[n] = name
    if type(name) ~= "string" then plain = false end
  end
  -- What an answer that raised half-way left behind.
  local i = n + 1
  while names[i] ~= nil do
    names[i] = nil
    i = i + 1
  end
  if not plain then
    table.sort(names, function(a, b) return tostring(a) < tostring(b) end)
  elseif n > 16 then
    table.sort(names)
  else
    for i = 2, n do
      local name, j = names[i], i - 1
      while j > 0 and names[j] > name do
        names[j + 1] = names[j]
        j = j - 1
      end
      names[j + 1] = name
    end
  end
  return names, n
end

-- The tables header_block fills, kept from one answer to the next.
local head_lines, head_names = {}, {}

local function header_block(res, close, keep_10)
  local lines = head_lines
  lines[1], lines[2] = status_line(res.status), common_header_lines()
  local n = 2
  local headers = res.headers
  local names, count = sorted_names(headers, head_names)
  for i = 1, count do
    local line = header_line(names[i], headers[names[i]])
    names[i] = nil
    if line then
      n = n + 1
      lines[n] = line
    end
  end
  local length = res.file and res.count or res.size or #res.body
  if res.status == 304 then length = res.size end
  if length and res.status >= 200 and res.status ~= 204 then
    n = n + 1
    lines[n] = "Content-Length: " .. string.format("%d", length) .. "\r\n"
  end
  if close then
    n = n + 1
    lines[n] = "Connection: close\r\n"
  elseif keep_10 then
    n = n + 1
    lines[n] = "Connection: keep-alive\r\n"
  end
  lines[n + 1] = "\r\n"
  local head = table.concat(lines, "", 1, n + 1)
  for i = 3, n + 1 do lines[i] = nil end
  return head
end

-- Sends count bytes of the file from offset; the bytes sent, and false when
-- the transfer failed.
local function send_file(sendfile, fh, offset, count)
  local start, stop = offset, offset + count
  while offset < stop do
    local n, next_offset = sendfile(fh, offset, stop - offset)
    if not n or n <= 0 then return offset - start, false end
    offset = next_offset
  end
  return count, true
end

-- Runs the filters from the first'th on, noting in filter_at which one runs.
local filter_at = 0
local function filters_from(first, req, res)
  for i = first, #filters do
    filter_at = i
    filters[i].fn(req, res)
  end
end

-- All filters run under one protected call; after one fails, the rest run
-- under the next.
local function run_filters(req, res)
  local first = 1
  while first <= #filters do
    local ok, err = pcall(filters_from, first, req, res)
    if ok then return end
    report(filters[filter_at].module, ": filter: ", tostring(err))
    first = filter_at + 1
  end
end

-- Sends the answer; whether it went out whole, and the bytes of its body
-- that were sent. The head leaves together with the body: in one write, or
-- corked with the file, so that the client's delayed ACK never holds up the
-- second half of an answer.
local function send_response(conn, req, res, close)
  run_filters(req, res)
  if not well_formed(res) then
    report("a filter left a broken response")
    if res.file then res.file:close() end
    res = status_response(500)
  end
  res.sent = 0
  local head_only = req.method == "HEAD" or no_body(res.status)
  local head = header_block(res, close, req.minor == 0)
  local ok
  if head_only then
    ok = write_all(conn.write, head)
  elseif res.file then
    if conn.cork then conn.cork(true) end
    ok = write_all(conn.write, head)
    -- A transfer uncorks the connection when it ends; without one, the head
    -- is let out here.
    local transferred = ok and res.count > 0
    if ok then res.sent, ok = send_file(conn.sendfile, res.file, res.offset, res.count) end
    if conn.cork and not transferred then conn.cork(false) end
  else
    ok = write_all(conn.write, head .. res.body)
    if ok then res.sent = #res.body end
  end
  if res.file then res.file:close() end
  return ok, res
end

-- Reads and drops up to count bytes, while they keep coming.
local function drain(conn, count)
  while count > 0 do
    if conn.wait and not conn.wait(1) then return end
    local chunk = conn.read(math.min(count, 65536))
    if not chunk then return end
    count = count - #chunk
  end
end

------------------------------------------------------------------------------
-- The access log.

-- A field of a log line: quotes, backslashes and bytes that are not
-- printable ASCII escaped, "-" for nothing.
local function log_text(s)
  if not s or s == "" then return "-" end
  return (s:gsub('[%c"\\\127-\255]', function(c)
    if c == '"' or c == "\\" then return "\\" .. c end
    return string.format("\\x%02x", c:byte())
  end))
end

-- The client's address: the peer's, or, when the peer is the trusted proxy,
-- the last address in its X-Forwarded-For (the one that proxy added itself;
-- anything before it came from the client and proves nothing).
function client_address(req)
  local peer = req.peer and req.peer.address
  local proxy = settings.trusted_proxy
  if not peer or proxy == "" or peer ~= proxy then return peer end
  local forwarded = req.headers and req.headers["x-forwarded-for"]
  local last = forwarded and forwarded:match("([^,%s]+)%s*$")
  if last and last:match("^[%x:.]+$") then return last end
  return peer
end

-- The line of one answered request, in the Combined Log Format.
local stamp_second, stamp_text
function access_line(req, res, t)
  if t ~= stamp_second then
    local d = os.date("*t", t)
    stamp_second, stamp_text = t, string.format("%02d/%s/%04d:%02d:%02d:%02d %s",
      d.day, MONTHS[d.month], d.year, d.hour, d.min, d.sec, os.date("%z", t))
  end
  local stamp = stamp_text
  local h = req.headers or {}
  return string.format('%s - - [%s] "%s" %d %s "%s" "%s"',
    req.client or client_address(req) or "-", stamp, log_text(req.line), res.status,
    res.sent and res.sent > 0 and string.format("%d", res.sent) or "-",
    log_text(h["referer"]), log_text(h["user-agent"]))
end

local log_failed = false

local function write_log(line)
  local target = settings.access_log
  if target == "off" or target == false then return end
  if target == nil or target == "syslog" then
    if has_conn then sockconn.syslog(line) else io.stderr:write(line .. "\n") end
    return
  end
  local f, err = io.open(target, "a")
  if not f then error(err, 0) end
  -- One write, which O_APPEND places whole after what other workers wrote.
  f:setvbuf("full", #line + 2)
  local ok, werr = f:write(line, "\n")
  f:close()
  if not ok then error(werr, 0) end
end

local function log_line(req, res)
  write_log(access_line(req, res, os.time()))
end

-- Logs an answered request; a failure is reported once a connection and
-- never reaches the request.
local function log_access(req, res)
  local target = settings.access_log
  if target == "off" or target == false then return end
  local ok, err = pcall(log_line, req, res)
  if not ok and not log_failed then
    log_failed = true
    report("access log: ", tostring(err))
  end
end

------------------------------------------------------------------------------
-- Connections.

local NO_VALUES = {}

-- Whether the connection ends after this request: asked for by either side,
-- an HTTP/1.0 client that did not ask to keep it, or keep-alive turned off.
local function closes_after(req, res)
  if not settings.keepalive then return true end
  local asked, answered = req.headers["connection"], res and get_header(res, "Connection")
  local close, keep = false, false
  for _, value in ipairs((asked or answered) and { asked or "", answered or "" } or NO_VALUES) do
    for token in value:lower():gmatch("[^,%s]+") do
      if token == "close" then close = true elseif token == "keep-alive" then keep = true end
    end
  end
  if close then return true end
  return req.minor == 0 and not keep
end

-- A fresh copy of an address record, so that no request sees what a handler
-- of an earlier one changed.
local function copy_address(a)
  return a and { address = a.address, port = a.port }
end

-- Requests from start to end over a connection record { read, write,
-- sendfile, close } whose functions behave like the sockio_ functions, and
-- optionally wait(seconds) (true when bytes come within that time), cork(on),
-- and the address records peer and local ({ address, port }). The
-- connection carries requests while both sides keep it, up to
-- settings.keepalive_requests; it ends after an answer to a request that
-- could not be read (400, 408, 413 and the like), and when it stays silent
-- for settings.keepalive_timeout between requests.
function serve(conn)
  local input = new_input(conn)
  local persistent = settings.keepalive and conn.wait ~= nil
  local count = 0
  repeat
    count = count + 1
    input.head_timeout = settings.head_timeout
    local req, status = read_request(conn, input)
    req.peer, req["local"] = copy_address(conn.peer), copy_address(conn["local"])
    req.client = client_address(req)
    local res
    if not status then
      local ok, result = pcall(dispatch, req)
      if ok then
        res = result
      else
        report(req.method, " ", req.path, ": ", tostring(result))
        res = status_response(500)
      end
    elseif status ~= 0 then
      res = status_response(status)
    end
    if not res then break end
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
  conn.close()
end

-- The connection record of this worker's connection, over the sockio_
-- functions and, with tessaryd.conn, the socket itself.
local function worker_connection()
  local conn = { read = sockio_read, write = sockio_write,
                 sendfile = sockio_sendfile, close = sockio_close }
  root_setting = nil -- this worker resolves the document root afresh
  if not has_conn then return conn end
  local fd = sockconn.descriptor(sockio_read)
  sockconn.nodelay(fd, true)
  function conn.cork(on) sockconn.cork(fd, on) end
  -- An error or a hang-up counts as ready: the read that follows tells.
  function conn.wait(seconds) return sockconn.wait(fd, seconds) ~= false end
  local address, port = sockconn.peer(fd)
  if address then conn.peer = { address = address, port = port } end
  address, port = sockconn.sockname(fd)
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
-- leave its trace for every other). Plugins' own functions are not affected.
if jit then jit.off(true, true) end
