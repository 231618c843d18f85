-- response.lua: the module tessaryd.http.response: response records and how they are written to a connection.
--
-- A response record is { status, headers = { name -> value }, body } and,
-- for a file, file (an io library handle), offset and count, and size (the
-- file's whole size, for a 304 answer's Content-Length). A header's value
-- is a string, a number (sent as its text) or a list of them: Set-Cookie
-- goes out as one line each, any other name as one line of the list
-- joined with ", ". The body is a string or a function that gives the next
-- piece at each call and nil at the end (a streamed body: chunked to
-- HTTP/1.1 clients, delimited by closing to HTTP/1.0 ones).

local M = {}

local util = require "tessaryd.http.util"
local status = require "tessaryd.http.status"
local chunked = require "tessaryd.http.chunked"

local type, pairs, tostring = type, pairs, tostring
local string, table = string, table
local checked_name, write_all = util.checked_name, util.write_all
local reason = status.reason
local current_http_date = util.current_http_date

-- Headers that the writer makes itself; a handler's own are dropped.
local OWN_HEADERS = {
  ["date"] = true, ["server"] = true, ["content-length"] = true,
  ["connection"] = true, ["transfer-encoding"] = true,
}

local function report(...)
  util.report("httpd", ...)
end

function M.new(status)
  return { status = status or 200, headers = {}, body = "" }
end
local new_response = M.new

-- A short text answer for a status without a page of its own.
function M.status(status)
  local res = new_response(status)
  res.headers["Content-Type"] = "text/plain; charset=utf-8"
  res.body = status .. " " .. reason(status) .. "\n"
  return res
end

-- Whether a record is one that can be sent. (Header values are checked
-- as the head is made.)
function M.well_formed(res)
  if type(res) ~= "table" or type(res.status) ~= "number" or type(res.headers) ~= "table"
      or res.status < 100 or res.status > 599 then
    return false
  end
  local body = type(res.body)
  return body == "string" or body == "function"
end
local well_formed = M.well_formed

local function no_body(status)
  return status < 200 or status == 204 or status == 304
end

-- Status lines, made once each.
local status_lines = {}
local function status_line(status)
  local line = status_lines[status]
  if not line then
    line = string.format("HTTP/1.1 %d %s\r\n", status, reason(status))
    if status % 1 == 0 then status_lines[status] = line end
  end
  return line
end

-- The Date and Server lines, made again when the second or the setting changes.
local common_second, common_server, common_lines
local function common_header_lines(server)
  local date = current_http_date()
  if date ~= common_second or server ~= common_server then
    common_second, common_server = date, server
    common_lines = "Date: " .. date .. "\r\nServer: " .. tostring(server) .. "\r\n"
  end
  return common_lines
end

-- Whether a value holds a control byte other than HTAB: CR and LF would end
-- the line, and NUL, VT, DEL and the others are no part of a field value.
local function unsafe_value(value)
  return value:find("[%z\1-\8\10-\31\127]") ~= nil
end

-- The lines of response headers made so far: name -> value -> the line,
-- or false for a header of the dispatcher's own; 256 entries at most, as
-- for remembered().
local header_lines, header_lines_count = {}, 0

-- The text of a header value that is a string or a number; nil for any
-- other. A whole number is written without a fraction or an exponent.
local function value_text(value)
  local kind = type(value)
  if kind == "string" then return value end
  if kind ~= "number" then return nil end
  if value % 1 == 0 and value >= -2^53 and value <= 2^53 then return string.format("%.0f", value) end
  return tostring(value)
end

-- The text of a list value joined with ", ", or the lines of a Set-Cookie
-- list; nil when an element is neither a string nor a number.
local function list_lines(name, list)
  local texts = {}
  for i = 1, #list do
    texts[i] = value_text(list[i])
    if not texts[i] then return nil end
  end
  if #texts == 0 then return false end
  if name:lower() ~= "set-cookie" then return false, table.concat(texts, ", ") end
  for i = 1, #texts do
    if unsafe_value(texts[i]) then
      report('dropped the response header "', name, '"')
      return false
    end
    texts[i] = name .. ": " .. texts[i] .. "\r\n"
  end
  return table.concat(texts)
end

-- The line (or lines) of a response header; false when it is not sent: the
-- dispatcher's own, or one that is unsafe to send (reported); nil when its
-- value has a type that cannot be sent.
local function header_line(name, value)
  local by_value = header_lines[name]
  local line = by_value and by_value[value]
  if line ~= nil then return line end
  local text = value_text(value)
  if not text then
    if type(value) ~= "table" then return nil end
    local lines
    lines, text = list_lines(tostring(name), value)
    if lines == nil then return nil end
    if not text then return lines end
  end
  local lower = checked_name(name)
  if not lower or unsafe_value(text) then
    report('dropped the response header "', tostring(name), '"')
    return false
  end
  line = not OWN_HEADERS[lower] and name .. ": " .. text .. "\r\n"
  if header_lines_count < 256 and type(value) == "string" then
    by_value = by_value or {}
    header_lines[name] = by_value
    by_value[value] = line
    header_lines_count = header_lines_count + 1
  end
  return line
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

-- The head of an answer: status line, Date, Server, the record's own headers,
-- Content-Length (Transfer-Encoding for a streamed body to an HTTP/1.1
-- client) and Connection; nil and the header's name when a value has a
-- type that cannot be sent.
local function header_block(res, close, keep_10, server)
  local lines = head_lines
  lines[1], lines[2] = status_line(res.status), common_header_lines(server)
  local n = 2
  local headers = res.headers
  local names, count = sorted_names(headers, head_names)
  local bad
  for i = 1, count do
    local line = header_line(names[i], headers[names[i]])
    if line == nil then bad = bad or tostring(names[i]) end
    names[i] = nil
    if line then
      n = n + 1
      lines[n] = line
    end
  end
  if bad then
    for i = 3, n do lines[i] = nil end
    return nil, bad
  end
  local status, body = res.status, res.body
  if status >= 200 and status ~= 204 then
    if type(body) == "function" then
      if status ~= 304 and not keep_10 then
        n = n + 1
        lines[n] = "Transfer-Encoding: chunked\r\n"
      end
    else
      local length = res.file and res.count or res.size or #body
      if status == 304 then length = res.size end
      if length then
        n = n + 1
        lines[n] = "Content-Length: " .. string.format("%d", length) .. "\r\n"
      end
    end
  end
  if status == 101 then
    -- The connection goes on in the protocol the Upgrade header names.
    n = n + 1
    lines[n] = "Connection: Upgrade\r\n"
  elseif close then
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

M.header_block = header_block

-- Files larger than this go in pieces of this size, with a wait between
-- them that keeps the transfer to a minimum rate: one transfer may block
-- for the connection's whole time-out, whatever it moves.
local PIECE = 262144

-- Sends count bytes of the file from offset over conn; the bytes sent, and
-- false when the transfer failed or fell below the rate: a file answer may
-- take pace.send_timeout seconds plus its bytes over pace.send_min_rate.
local function send_file(conn, fh, offset, count, pace, clock)
  local sendfile, wait = conn.sendfile, conn.wait
  local start, stop = offset, offset + count
  local paced = count > PIECE and pace and wait
  local begun = paced and clock()
  while offset < stop do
    local size = stop - offset
    if paced then
      local left = begun + pace.send_timeout + (offset - start) / pace.send_min_rate - clock()
      if left <= 0 or not wait(left, "write") then return offset - start, false end
      if size > PIECE then size = PIECE end
    end
    local n, next_offset = sendfile(fh, offset, size)
    if not n or n <= 0 then return offset - start, false end
    offset = next_offset
  end
  return count, true
end

-- Pieces of a streamed body at least this large are written as they
-- stand, between their size line and CR LF, rather than copied into one.
local COPY_LIMIT = 16384

-- Sends the pieces of a streamed body, each as it comes: chunked when
-- `framed`, else as they are (the connection's end delimits them). The
-- bytes of pieces sent and whether all went out. A piece that is no
-- string, or a function that raises, is reported and ends the answer
-- short; when the client has gone, next("aborted") is called once more.
local function send_pieces(conn, next_piece, framed)
  local write, sent = conn.write, 0
  while true do
    local ok, piece = pcall(next_piece)
    if not ok or (piece ~= nil and type(piece) ~= "string") then
      report("a streamed body ", ok and "gave a " .. type(piece) or "raised: " .. tostring(piece))
      pcall(next_piece, "aborted")
      return sent, false
    end
    local written
    if piece == nil then
      return sent, not framed or write_all(write, chunked.LAST)
    elseif not framed or #piece == 0 then
      written = write_all(write, piece)
    elseif #piece < COPY_LIMIT then
      written = write_all(write, chunked.chunk(piece))
    else
      written = write_all(write, chunked.size_line(#piece)) and write_all(write, piece)
        and write_all(write, "\r\n")
    end
    if not written then
      pcall(next_piece, "aborted")
      return sent, false
    end
    sent = sent + #piece
  end
end

-- Sends the answer over conn ({ write, sendfile, cork, wait }, cork and wait
-- optional) with the Server header settings.server; whether it went out
-- whole, and the record sent. A large file keeps to settings.send_timeout
-- and send_min_rate on the clock given, when conn has wait(seconds,
-- "write"). res.sent is set to the bytes of its body that were sent. The
-- head leaves together with the body: in one write, or corked with the
-- file, so that the client's delayed ACK never holds up the second half of
-- an answer. The file is closed. A streamed body goes chunked to an HTTP/1.1 client and as it is to an
-- HTTP/1.0 one, whose connection must then close; one that is not sent
-- (HEAD, a status without a body) is called once with "aborted". A header
-- value of a type that cannot be sent turns the answer into a 500
-- (reported), before anything is written.
function M.send(conn, req, res, close, settings, clock)
  res.sent = 0
  local head_only = req.method == "HEAD" or no_body(res.status)
  local head, bad = header_block(res, close, req.minor == 0, settings.server)
  if not head then
    report('the response header "', bad, '" has a value that is no string, number or list of them')
    if res.file then res.file:close() end
    if type(res.body) == "function" then pcall(res.body, "aborted") end
    res = M.status(500)
    local ok = M.send(conn, req, res, close, settings, clock)
    return ok, res
  end
  local body, ok = res.body, nil
  if head_only then
    ok = write_all(conn.write, head)
    if type(body) == "function" then pcall(body, "aborted") end
  elseif res.file then
    if conn.cork then conn.cork(true) end
    ok = write_all(conn.write, head)
    -- A transfer uncorks the connection when it ends; without one, the head
    -- is let out here.
    local transferred = ok and res.count > 0
    if ok then res.sent, ok = send_file(conn, res.file, res.offset, res.count, settings, clock) end
    if conn.cork and not transferred then conn.cork(false) end
  elseif type(body) == "function" then
    ok = write_all(conn.write, head)
    if ok then
      res.sent, ok = send_pieces(conn, body, req.minor ~= 0)
    else
      pcall(body, "aborted")
    end
  else
    ok = write_all(conn.write, head .. body)
    if ok then res.sent = #body end
  end
  if res.file then res.file:close() end
  return ok, res
end

-- Reads and drops up to count bytes, while they keep coming.
function M.drain(conn, count)
  while count > 0 do
    if conn.wait and not conn.wait(1) then return end
    local chunk = conn.read(math.min(count, 65536))
    if not chunk then return end
    count = count - #chunk
  end
end

if jit then jit.off(true, true) end

return M
