-- request.lua: the module tessaryd.http.request: reads HTTP/1.x requests, head and body, from a connection.
--
--   local request = require "tessaryd.http.request"
--   local input = request.new_input(conn, { settings = limits })
--   local req, status = request.read_request(conn, input)
--
-- conn.read behaves like sockio_read; conn.wait(seconds), optional, tells
-- whether bytes arrive within that time; conn.write (like sockio_write)
-- sends "100 Continue". The input record carries what was read past one
-- request to the next one of the connection.

local M = {}

local util = require "tessaryd.http.util"

local type, pairs, ipairs, tostring, tonumber = type, pairs, ipairs, tostring, tonumber
local string, table, math = string, table, math
local find, sub, byte = string.find, string.sub, string.byte
local STANDARD_METHODS, TOKEN, TOKEN_AT = util.STANDARD_METHODS, util.TOKEN, util.TOKEN_AT
local checked_name, percent_decode, write_all = util.checked_name, util.percent_decode, util.write_all

-- The error numbers a read is compared against, from the system's headers
-- through tessaryd.conn; the Linux numbers without it.
local has_conn, sockconn = pcall(require, "tessaryd.conn")
local errno = has_conn and sockconn.errno or { EAGAIN = 11, EINTR = 4 }
local EAGAIN, EINTR = errno.EAGAIN, errno.EINTR

local READ_SIZE = 4096
-- Bytes of a chunk's size line, extensions included.
local CHUNK_LINE_MAX = 4096
-- After a 413 answer, at most this much of the refused body is read and
-- dropped, so that closing does not reset the connection while the client
-- is still sending, which would make it lose the answer.
local DRAIN_BYTES = 4 * 1048576

-- The limits and time-outs the reader takes from its settings, with their
-- defaults (the web server's settings of the same names).
M.DEFAULTS = {
  max_request_line = 8192,  -- bytes of the request line, its line end not counted
  max_header_block = 32768, -- bytes of all header lines (and of a chunked body's trailer), line ends counted
  max_body = 1048576,       -- bytes of a request body, after chunked decoding
  body_timeout = 10,        -- seconds for a body's start; after that...
  body_min_rate = 1024,     -- ...its bytes must keep coming at this many a second
}

local NO_METHODS = {}

-- A new input record over conn. options: settings (a table with the fields
-- of DEFAULTS, read at every request; DEFAULTS when not given), methods (a
-- table whose keys are further methods to take besides the standard ones)
-- and clock (seconds on a clock that only goes forward; os.time when not
-- given). input.head_timeout, when set, gives the head that many seconds
-- from the first wait for it.
function M.new_input(conn, options)
  options = options or NO_METHODS
  return { read = conn.read, wait = conn.wait, buf = "", pos = 1, received = 0, ready = false,
           deadline = false, head_timeout = false,
           settings = options.settings or M.DEFAULTS, methods = options.methods or NO_METHODS,
           clock = options.clock or os.time }
end
local new_input = M.new_input

-- The bytes read and not yet taken.
local function buffered(input)
  return #input.buf - input.pos + 1
end
M.buffered = buffered

-- The moment by which the next bytes must have come: the head deadline, or
-- while a body is read its start time plus the time its minimum rate allows.
local function deadline(input)
  local body = input.body
  if body then
    local settings = input.settings
    return body.start + settings.body_timeout + (input.received - body.mark) / settings.body_min_rate
  end
  local stop = input.deadline
  -- A head deadline of head_timeout seconds is set by the first wait, so a
  -- request whose head came whole needs no clock.
  if not stop and input.head_timeout then
    stop = input.clock() + input.head_timeout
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
      local left = stop - input.clock()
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

-- Whether a Host field's value, or the authority of a target, is
-- host[:port] as a URI writes it: a bracketed IP literal or a name of
-- unreserved characters, escapes and sub-delimiters (no user information).
local function judge_host(value)
  local name, port = value:match("^(%[[%x:.]+%])(.*)$")
  if not name then name, port = value:match("^([%w%-%._~%%!%$&'%(%)%*%+,;=]*)(.*)$") end
  if port ~= "" and not port:find("^:%d*$") then return false end
  return not (name:find("%", 1, true) and name:gsub("%%%x%x", ""):find("%", 1, true))
end

-- A worker meets few hosts: each is judged once, up to 256 of them.
local judged_hosts, judged_count = {}, 0
local function valid_host(value)
  local valid = judged_hosts[value]
  if valid == nil then
    valid = judge_host(value)
    if judged_count < 256 then
      judged_hosts[value], judged_count = valid, judged_count + 1
    end
  end
  return valid
end
M.valid_host = valid_host

-- Splits the target into its path and query, and gives the authority of an
-- absolute-form target; nil for a target that is not origin-form,
-- absolute-form or "*".
local function split_target(target)
  if target:find("[%z\1-\32\127-\255]") then return nil end
  local authority, rest = target:match("^[hH][tT][tT][pP][sS]?://([^/?#]*)(.*)$")
  if authority then
    if authority == "" or not valid_host(authority) then return nil end
    target = rest:sub(1, 1) == "/" and rest or "/" .. rest
  end
  if target == "*" then return "*", nil end
  if target:sub(1, 1) ~= "/" then return nil end
  target = target:gsub("#.*$", "")
  local path, query = target:match("^([^?]*)%?(.*)$")
  return path or target, query, authority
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
  local raw_path, query, authority = split_target(target)
  if not raw_path or (raw_path == "*" and req.method ~= "OPTIONS") then return 400 end
  -- The host of an absolute-form target is the one the request is for.
  if authority then req.host, req.headers["host"] = authority, authority end
  req.raw_path, req.query = raw_path, query
  req.path = decode_path(raw_path)
  if not req.path then return 400 end
  return nil
end

-- Reads field lines up to the empty line into `headers` (names in lower
-- case; repeated fields joined with ", ", Cookie fields with "; " since a
-- cookie's value may hold a comma): a request's header block, or the
-- trailer of a chunked body.
local function read_fields(input, headers)
  local left = input.settings.max_header_block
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
      headers[name] = old .. (name == "cookie" and "; " or ", ") .. value
    end
  end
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

-- Bytes of the extensions of all chunks of a body at most.
local CHUNK_EXTENSIONS_MAX = 16384
local PIECES = 256

-- The size of the next chunk, from its size line, and the bytes of chunk
-- extensions so far with its own; or nil and the status to answer.
local function chunk_size(input, extensions)
  local line, err = read_line(input, CHUNK_LINE_MAX)
  if not line then return nil, line_failure(input, err, 400) end
  local hex, ext = line:match("^(%x+)(.*)$")
  if not hex then return nil, 400 end
  extensions = extensions + #ext
  if extensions > CHUNK_EXTENSIONS_MAX then return nil, 413 end
  if not valid_extensions(ext) then return nil, 400 end
  hex = hex:gsub("^0+", "")
  if #hex > 8 then return nil, 413 end
  return tonumber(hex == "" and "0" or hex, 16), extensions
end

-- A chunked body: chunks of hexadecimal size, their extensions ignored,
-- then a trailer that is read and dropped. max_body bounds the decoded
-- size, CHUNK_EXTENSIONS_MAX the extensions of all chunks. The data is
-- gathered in pieces of up to PIECES chunks each, so that a body of many
-- small chunks keeps one string a piece rather than one a chunk.
local function read_chunked(input, req, max_body)
  local pieces, parts, count = {}, {}, 0
  local size, extensions = 0, 0
  while true do
    -- Mostly a size line without extensions, its data and their CR LF are
    -- all in the buffer: taken from it in place, chunk after chunk.
    local buf, pos = input.buf, input.pos
    local length = #buf
    while true do
      local cr = find(buf, "\r", pos, true)
      if not cr or cr == pos or cr - pos > 8 or byte(buf, cr + 1) ~= 10 then break end
      local hex = sub(buf, pos, cr - 1)
      if find(hex, "%X") then break end
      local n = tonumber(hex, 16)
      local last = cr + 1 + n
      if n == 0 or last + 2 > length or byte(buf, last + 1) ~= 13 or byte(buf, last + 2) ~= 10 then break end
      size = size + n
      if size > max_body then return 413 end
      count = count + 1
      parts[count] = sub(buf, cr + 2, last)
      pos = last + 3
      if count == PIECES then
        pieces[#pieces + 1] = table.concat(parts, "", 1, count)
        count = 0
      end
    end
    input.pos = pos
    -- Any other chunk, and the last one, the general way.
    local n
    n, extensions = chunk_size(input, extensions)
    if not n then return extensions end
    if n == 0 then break end
    size = size + n
    if size > max_body then return 413 end
    local data, err = read_bytes(input, n + 2)
    if not data then return input_failure(input, err) end
    if data:sub(-2) ~= "\r\n" then return 400 end
    count = count + 1
    parts[count] = data:sub(1, -3)
    if count == PIECES then
      pieces[#pieces + 1] = table.concat(parts, "", 1, count)
      count = 0
    end
  end
  local status = read_fields(input, {})
  if status then return status end
  pieces[#pieces + 1] = table.concat(parts, "", 1, count)
  req.body = table.concat(pieces)
  return nil
end

-- How the body of req is framed: "none", "length" and its length, or
-- "chunked"; or nil and the status to answer (a 413 for a length over
-- max_body, with req.unread what to drop of it); and the request's
-- expectation of "100 Continue".
local function body_framing(input, req, max_body)
  local h = req.headers
  local codings, refused = transfer_codings(req)
  if refused then return nil, refused end
  local length = h["content-length"]
  if not codings and not length then return "none" end
  -- Leading zeros are no part of the length's size.
  length = length and length:match("^0*(%d+)$")
  if h["content-length"] and not length then return nil, 400 end
  -- HTTP/1.0 clients know no expectations; theirs are ignored. Expect is a
  -- list, which may also come in several fields.
  local expect = false
  if req.minor >= 1 and h["expect"] then
    for item in h["expect"]:gmatch("[^,]*") do
      item = item:match("^[ \t]*(.-)[ \t]*$"):lower()
      if item == "100-continue" then
        expect = true
      elseif item ~= "" then
        return nil, 417
      end
    end
    if not expect then return nil, 417 end
  end
  if length and (#length > 15 or tonumber(length) > max_body) then
    -- A client that waits for "100 Continue" sends no body after the refusal.
    if not expect then
      req.unread = #length > 15 and DRAIN_BYTES
        or math.max(math.min(tonumber(length) - buffered(input), DRAIN_BYTES), 0)
    end
    return nil, 413
  end
  if codings then return "chunked", nil, expect end
  return "length", tonumber(length), expect
end

-- Reads the body of a request whose head read_head read into req.body,
-- sending "100 Continue" through conn.write when the client waits for it;
-- nil, or the status to answer. max_body (the setting when nil) bounds it.
local function read_body(conn, input, req, max_body)
  max_body = max_body or input.settings.max_body
  -- Mostly a request without a body.
  local h = req.headers
  if not h["content-length"] and not h["transfer-encoding"] then req.body = "" return nil end
  local framing, length, expect = body_framing(input, req, max_body)
  if not framing then return length end
  if framing == "none" then req.body = "" return nil end
  if expect and length ~= 0 then write_all(conn.write, "HTTP/1.1 100 Continue\r\n\r\n") end
  input.body = { start = input.clock(), mark = input.received - buffered(input) }
  local status
  if framing == "chunked" then
    status = read_chunked(input, req, max_body)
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

-- Up to `most` bytes of what is buffered or, with none, of the next read;
-- nil and the errno.
local function take(input, most)
  if input.pos > #input.buf then
    local ok, err = fill(input)
    if not ok then return nil, err end
  end
  local pos = input.pos
  local piece = input.buf:sub(pos, pos + most - 1)
  input.pos = pos + #piece
  return piece
end

-- The body of req as a stream: a record whose read() gives the next piece
-- (a string of at most 64 KiB), nil at the end, or nil and the status to
-- answer (400, 408, 413) when the body cannot be read; then `failed` holds
-- that status, `done` is true once the end was read, and `unread` is what
-- to drop of the rest after the answer when the body was not read to its
-- end. "100 Continue" is sent at the first read. Or nil and the status
-- when the head alone refuses the body.
function M.body_stream(conn, input, req, max_body)
  max_body = max_body or input.settings.max_body
  local framing, length, expect = body_framing(input, req, max_body)
  if not framing then return nil, length end
  local stream = { done = framing == "none" or length == 0, failed = nil, unread = 0 }
  local started, left, size, chunk_left, chunk_end = false, length, 0, 0, false
  local extensions = 0

  local function fail(status)
    stream.failed, input.body = status, nil
    return nil, status
  end
  local function finish()
    stream.done, input.body = true, nil
    return nil
  end

  -- The next piece of a chunked body: data of the chunk under way, or the
  -- next chunk's size line, or the last chunk and the trailer.
  local function next_chunked()
    while chunk_left == 0 do
      if chunk_end then
        local crlf, err = read_bytes(input, 2)
        if not crlf then return fail(input_failure(input, err)) end
        if crlf ~= "\r\n" then return fail(400) end
        chunk_end = false
      end
      local n
      n, extensions = chunk_size(input, extensions)
      if not n then return fail(extensions) end
      if n == 0 then
        local status = read_fields(input, {})
        if status then return fail(status) end
        return finish()
      end
      size = size + n
      if size > max_body then return fail(413) end
      chunk_left, chunk_end = n, true
    end
    local piece, err = take(input, chunk_left)
    if not piece then return fail(input_failure(input, err)) end
    chunk_left = chunk_left - #piece
    return piece
  end

  function stream.read()
    if stream.failed then return nil, stream.failed end
    if stream.done then return nil end
    if not started then
      started = true
      if expect then write_all(conn.write, "HTTP/1.1 100 Continue\r\n\r\n") end
      input.body = { start = input.clock(), mark = input.received - buffered(input) }
    end
    if framing == "chunked" then return next_chunked() end
    local piece, err = take(input, left < 65536 and left or 65536)
    if not piece then return fail(input_failure(input, err)) end
    left = left - #piece
    if left == 0 then finish() end
    return piece
  end

  -- What to drop after the answer: nothing when the body was read or its
  -- client still waits for "100 Continue"; else the rest, up to a bound.
  function stream.rest()
    if stream.done or stream.failed or (expect and not started) then return 0 end
    if framing == "chunked" then return DRAIN_BYTES end
    return math.max(math.min(left - buffered(input), DRAIN_BYTES), 0)
  end

  return stream
end

-- Reads the head of one request through conn.read: the request record as
-- far as the head goes, and nil; or the record as far as it was read and the
-- status to answer with, 0 meaning no answer at all. `input` (a new one
-- with the defaults when nil) carries what was read after the previous
-- request of the connection; the head must be complete by the time
-- `deadline` (seconds on the input's clock), if given. The body is left
-- for read_body or body_stream.
function M.read_head(conn, input, deadline)
  input = input or new_input(conn)
  input.received = buffered(input)
  input.deadline = deadline
  local req = { headers = {} }
  local line, used
  local max_line = input.settings.max_request_line
  -- Empty lines before the request line are skipped; a connection that
  -- ends after them has sent no request.
  local mark
  for _ = 1, 8 do
    mark = input.received - #input.buf + input.pos - 1 -- the bytes taken so far
    line, used = read_line(input, max_line + 2)
    if line ~= "" then break end
  end
  if not line and used == 0 and input.received == mark then return req, 0 end
  if not line then return req, line_failure(input, used, 414) end
  if #line > max_line then return req, 414 end
  if line == "" then return req, 400 end
  req.line = line
  local status = parse_request_line(line, req)
    or read_fields(input, req.headers)
  if status then return req, status end
  if req.major ~= 1 then return req, 505 end
  local method = req.method
  if not (STANDARD_METHODS[method] or input.methods[method]) then return req, 501 end
  -- HTTP/1.1 names the host in every request; a name that is none is refused.
  local host = req.headers["host"]
  if host then
    -- Mostly a host judged before, looked up without a call.
    local valid = judged_hosts[host]
    if valid == nil then valid = valid_host(host) end
    if not valid then return req, 400 end
  elseif req.minor >= 1 then
    return req, 400
  end
  req.host = host
  input.deadline, input.head_timeout = nil, nil
  return req, parse_target(req)
end
local read_head = M.read_head

M.read_body = read_body

-- Reads one request, head and body: the request record and nil; or the
-- record as far as it was read and the status to answer with, 0 meaning no
-- answer at all (see read_head).
function M.read_request(conn, input, deadline)
  input = input or new_input(conn)
  local req, status = read_head(conn, input, deadline)
  if status then return req, status end
  return req, read_body(conn, input, req)
end

-- The fast paths' general forms, for tests that compare the two.
M.split_target, M.decode_path = split_target, decode_path
M.parse_request_line, M.parse_target, M.read_fields = parse_request_line, parse_target, read_fields

if jit then jit.off(true, true) end

return M
