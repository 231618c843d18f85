-- parser_test.lua: the dispatcher's request reader on well-formed, malformed and over-long requests.

local httpd = load_plugin("httpd")

-- Every request is read in pieces of these sizes, one byte at a time included.
local CHUNKS = { 1, 3, 4096 }

local function read(raw, chunk, final)
  local conn = connection(raw, { chunk = chunk, final = final })
  local req, status = httpd.read_request(conn)
  return req, status, conn
end

local good = {
  { name = "minimal 1.1",
    raw = "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
    method = "GET", path = "/", version = "HTTP/1.1", headers = { host = "a" }, body = "" },
  { name = "HTTP/1.0 needs no Host",
    raw = "GET /x HTTP/1.0\r\n\r\n",
    method = "GET", path = "/x", version = "HTTP/1.0", body = "" },
  { name = "empty lines before the request line",
    raw = "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
    method = "GET", path = "/" },
  { name = "query and percent-decoding",
    raw = "GET /a%20b/c%2Fd?x=1&y=%41 HTTP/1.1\r\nHost: a\r\n\r\n",
    path = "/a b/c/d", query = "x=1&y=%41", raw_path = "/a%20b/c%2Fd" },
  { name = "absolute-form target",
    raw = "GET http://example.test:8080/p?q HTTP/1.1\r\nHost: a\r\n\r\n",
    path = "/p", query = "q" },
  { name = "absolute-form without a path",
    raw = "GET http://example.test HTTP/1.1\r\nHost: a\r\n\r\n",
    path = "/" },
  { name = "header names fold to lower case, values are trimmed",
    raw = "GET / HTTP/1.1\r\nHOST:  a  \r\nX-Thing:\tv w\t\r\nEmpty:\r\n\r\n",
    headers = { host = "a", ["x-thing"] = "v w", empty = "" } },
  { name = "repeated fields are joined",
    raw = "GET / HTTP/1.1\r\nHost: a\r\nAccept: x\r\naccept: y\r\n\r\n",
    headers = { accept = "x, y" } },
  { name = "empty lines of a repeated field are empty list elements",
    raw = "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\nX:\r\nY:\r\nY: b\r\nExpect: 100-continue\r\nExpect:\r\n\r\n",
    headers = { x = "a", y = "b", expect = "100-continue" } },
  { name = "body up to Content-Length",
    raw = "POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
    method = "POST", body = "hello" },
  { name = "bytes after the body are left alone",
    raw = "POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhello",
    body = "he" },
  { name = "body with zero bytes and line ends",
    raw = "PUT /f HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\na\0\r\nb\n",
    body = "a\0\r\nb\n" },
  { name = "the same Content-Length twice",
    raw = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nz",
    body = "z" },
  { name = "HTTP/1.1 Expect with HTTP/1.0 is ignored",
    raw = "POST / HTTP/1.0\r\nExpect: something\r\nContent-Length: 1\r\n\r\nz",
    body = "z" },
  { name = "a later minor version is read as 1.1",
    raw = "GET / HTTP/1.7\r\nHost: a\r\n\r\n", version = "HTTP/1.7" },
  { name = "chunked body, sizes in either case, extensions ignored",
    raw = "POST /f HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      .. "5\r\nhello\r\n00C;name=value ; other=\"x;\\\"y\" ;flag\r\n, wide world\r\na\r\n0123456789\r\n0\r\n\r\n",
    body = "hello, wide world0123456789" },
  { name = "chunked body with a trailer, which is dropped",
    raw = "PUT /f HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n"
      .. "3\r\na\r\n\r\n0\r\nChecksum: 1\r\nX-More: 2\r\n\r\n",
    body = "a\r\n", headers = { checksum = false } },
  { name = "empty chunked body",
    raw = "POST /f HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n000\r\n\r\n", body = "" },
  { name = "OPTIONS with the asterisk target",
    raw = "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", method = "OPTIONS", path = "*" },
}

it("well-formed requests", function()
  for _, c in ipairs(good) do
    for _, chunk in ipairs(CHUNKS) do
      local where = c.name .. " (pieces of " .. chunk .. ")"
      local req, status = read(c.raw, chunk)
      eq(status, nil, where .. ": status")
      for _, field in ipairs({ "method", "path", "query", "version", "body", "raw_path" }) do
        if c[field] ~= nil then eq(req[field], c[field], where .. ": " .. field) end
      end
      for name, value in pairs(c.headers or {}) do
        eq(req.headers[name], value or nil, where .. ": header " .. name)
      end
    end
  end
end)

local bad = {
  { "no version", "GET /\r\n\r\n", 400 },
  { "two spaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400 },
  { "tab as separator", "GET\t/ HTTP/1.1\r\nHost: a\r\n\r\n", 400 },
  { "trailing space", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", 400 },
  { "method not a token", "G@T / HTTP/1.1\r\nHost: a\r\n\r\n", 400 },
  { "lower-case protocol", "GET / http/1.1\r\nHost: a\r\n\r\n", 400 },
  { "two-digit minor", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", 400 },
  { "version garbage", "GET / HTTP/x\r\nHost: a\r\n\r\n", 400 },
  { "relative target", "GET index.html HTTP/1.1\r\nHost: a\r\n\r\n", 400 },
  { "asterisk with GET", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400 },
  { "control byte in target", "GET /a\1b HTTP/1.1\r\nHost: a\r\n\r\n", 400 },
  { "raw non-ASCII in target", "GET /\195\169 HTTP/1.1\r\nHost: a\r\n\r\n", 400 },
  { "bad escape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400 },
  { "cut escape", "GET /a%4 HTTP/1.1\r\nHost: a\r\n\r\n", 400 },
  { "encoded NUL", "GET /a%00b HTTP/1.1\r\nHost: a\r\n\r\n", 400 },
  { "dot-dot segment", "GET /a/../b HTTP/1.1\r\nHost: a\r\n\r\n", 400 },
  { "encoded dot-dot", "GET /%2e%2E/etc/passwd HTTP/1.1\r\nHost: a\r\n\r\n", 400 },
  { "dot-dot behind an encoded slash", "GET /a%2F..%2Fb HTTP/1.1\r\nHost: a\r\n\r\n", 400 },
  { "trailing dot-dot", "GET /a/.. HTTP/1.1\r\nHost: a\r\n\r\n", 400 },
  { "only empty lines", "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n", 400 },
  { "header without colon", "GET / HTTP/1.1\r\nHost: a\r\nBroken\r\n\r\n", 400 },
  { "space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400 },
  { "empty header name", "GET / HTTP/1.1\r\nHost: a\r\n: v\r\n\r\n", 400 },
  { "folded header line", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n  b\r\n\r\n", 400 },
  { "control byte in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 400 },
  { "bare CR in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", 400 },
  { "1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400 },
  { "two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400 },
  { "Content-Length not a number", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5x\r\n\r\nhello", 400 },
  { "negative Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400 },
  { "differing Content-Lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400 },
  { "body cut short", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nhello", 400 },
  { "headers cut short", "GET / HTTP/1.1\r\nHost: a\r\n", 400 },
  { "request line cut short", "GET / HT", 400 },
  { "unknown method", "BREW /pot HTTP/1.1\r\nHost: a\r\n\r\n", 501 },
  { "bare LF ends the request line", "GET /x HTTP/1.1\nHost: a\r\n\r\n", 400 },
  { "bare LF ends a header line", "GET /x HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", 400 },
  { "bare LF ends the head", "GET /x HTTP/1.1\r\nHost: a\r\n\n", 400 },
  { "bare LF as an empty line before the request", "\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", 400 },
  { "bare CR in the request line", "GET /x\rHTTP/1.1\r\nHost: a\r\n\r\n", 400 },
  { "CR CR LF", "GET / HTTP/1.1\r\r\nHost: a\r\n\r\n", 400 },
  { "Content-Length beside Transfer-Encoding",
    "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400 },
  { "Transfer-Encoding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400 },
  { "codings that do not end in chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400 },
  { "only an unknown coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400 },
  { "chunked twice", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400 },
  { "an unknown coding before chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501 },
  { "chunk size not hex", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" .. "g\r\nx\r\n0\r\n\r\n", 400 },
  { "chunk size with a sign", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" .. "+1\r\nx\r\n0\r\n\r\n", 400 },
  { "space inside the chunk size", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" .. "1 0\r\nx\r\n0\r\n\r\n", 400 },
  { "chunk longer than its size", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" .. "1\r\nxy\r\n0\r\n\r\n", 400 },
  { "chunk size ended by a bare LF", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" .. "1\nx\r\n0\r\n\r\n", 400 },
  { "chunked body cut short", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" .. "5\r\nab", 400 },
  { "no last chunk", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" .. "1\r\nx\r\n", 400 },
  { "chunk extension without a name", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" .. "2;\r\naa\r\n0\r\n\r\n", 400 },
  { "chunk extension with an open quote", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" .. "2;a=\"b\r\naa\r\n0\r\n\r\n", 400 },
  { "chunk extension value not a token", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" .. "2;a=b c\r\naa\r\n0\r\n\r\n", 400 },
  { "CONNECT, no proxy here", "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n", 501 },
  { "trailer line without a colon", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" .. "0\r\nbroken\r\n\r\n", 400 },
  { "chunk size past the body limit", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" .. "FFFFFFFFFFFFFFFFFFFF\r\n", 413 },
  { "HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505 },
  { "HTTP/0.9 in a request line", "GET / HTTP/0.9\r\n\r\n", 505 },
  { "unknown expectation", "POST / HTTP/1.1\r\nHost: a\r\nExpect: tea\r\nContent-Length: 1\r\n\r\nz", 417 },
  { "huge Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n", 413 },
}

it("malformed requests", function()
  for _, c in ipairs(bad) do
    for _, chunk in ipairs(CHUNKS) do
      local _, status = read(c[2], chunk)
      eq(status, c[3], c[1] .. " (pieces of " .. chunk .. ")")
    end
  end
end)

-- The body read in pieces by body_stream: its text, or nil and the status.
local function streamed(raw, chunk)
  local reader = require "tessaryd.http.request"
  local conn = connection(raw, { chunk = chunk })
  local input = reader.new_input(conn)
  local req, status = reader.read_head(conn, input)
  if status then return nil, status end
  local stream, refused = reader.body_stream(conn, input, req)
  if not stream then return nil, refused end
  local parts = {}
  for _ = 1, 100000 do
    local piece, err = stream.read()
    if not piece then
      if err then return nil, err end
      assert(stream.done, "the end without done")
      return table.concat(parts)
    end
    parts[#parts + 1] = piece
  end
  error("the stream never ended")
end

it("a body read in pieces is the body read whole, and refused alike", function()
  for _, c in ipairs(good) do
    for _, chunk in ipairs(CHUNKS) do
      local body = streamed(c.raw, chunk)
      eq(body, c.body or "", c.name .. " (pieces of " .. chunk .. ")")
    end
  end
  for _, c in ipairs(bad) do
    for _, chunk in ipairs(CHUNKS) do
      local body, status = streamed(c[2], chunk)
      eq(status, c[3], c[1] .. " (pieces of " .. chunk .. ")")
    end
  end
end)

local function request_line_of(length)
  local prefix, suffix = "GET /", " HTTP/1.1"
  return prefix .. string.rep("a", length - #prefix - #suffix) .. suffix
end

-- A header block of exactly `length` bytes, line ends counted.
local function header_block_of(length)
  local lines, left = { "Host: a\r\n" }, length - 9
  while left > 0 do
    local size = math.min(left, 1000)
    if size < 6 then -- too short for a field of its own: lengthen the last one
      lines[#lines] = lines[#lines]:sub(1, -3) .. string.rep("z", size) .. "\r\n"
    else
      lines[#lines + 1] = "X: " .. string.rep("y", size - 5) .. "\r\n"
    end
    left = left - size
  end
  local block = table.concat(lines)
  assert(#block == length)
  return block
end

local function body_request(length, declared)
  return "POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: " .. (declared or length)
    .. "\r\n\r\n" .. string.rep("b", length)
end

-- A chunked request of `length` body bytes in chunks of at most `size`;
-- without a size, only its last chunk, waiting for the trailer.
local function chunked_request(length, size)
  local parts = { "POST /f HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" }
  if not size then return parts[1] .. "0\r\n" end
  local left = length
  while left > 0 do
    local n = math.min(left, size)
    parts[#parts + 1] = string.format("%x\r\n%s\r\n", n, string.rep("c", n))
    left = left - n
  end
  parts[#parts + 1] = "0\r\n\r\n"
  return table.concat(parts)
end

it("limits", function()
  local s = httpd.settings
  local cases = {
    { "request line at the limit", request_line_of(s.max_request_line) .. "\r\nHost: a\r\n\r\n", nil },
    { "request line one over", request_line_of(s.max_request_line + 1) .. "\r\nHost: a\r\n\r\n", 414 },
    { "request line one over with a bare line feed", request_line_of(s.max_request_line + 1) .. "\nHost: a\n\n", 400 },
    { "request line far over, never ended", "GET /" .. string.rep("a", 100000), 414 },
    { "header block at the limit", "GET / HTTP/1.1\r\n" .. header_block_of(s.max_header_block) .. "\r\n", nil },
    { "header block one over", "GET / HTTP/1.1\r\n" .. header_block_of(s.max_header_block + 1) .. "\r\n", 431 },
    { "one header line far over, never ended", "GET / HTTP/1.1\r\nHost: a\r\nX: " .. string.rep("v", 100000), 431 },
    { "body at the limit", body_request(s.max_body), nil },
    { "body one over, refused before it is read", body_request(0, s.max_body + 1), 413 },
    { "chunked body at the limit", chunked_request(s.max_body, 1000), nil },
    { "chunked body one over", chunked_request(s.max_body + 1, 1000), 413 },
    { "trailer at the header limit",
      chunked_request(0) .. header_block_of(s.max_header_block) .. "\r\n", nil },
    { "trailer one over", chunked_request(0) .. header_block_of(s.max_header_block + 1) .. "\r\n", 431 },
  }
  for _, c in ipairs(cases) do
    for _, chunk in ipairs({ 1, 4096 }) do
      local req, status = read(c[2], chunk)
      eq(status, c[3], c[1] .. " (pieces of " .. chunk .. ")")
      if c[3] == nil and req.method == "POST" and c[1]:find("body") then
        eq(#req.body, s.max_body, c[1] .. ": body")
      end
    end
  end
end)

it("limits are read from the settings at every request", function()
  local saved = httpd.settings.max_body
  httpd.settings.max_body = 4
  local _, status = read(body_request(5), 4096)
  httpd.settings.max_body = saved
  eq(status, 413, "status")
end)

it("read failures", function()
  local cases = {
    { "silent client times out", "", 11, 408 },
    { "client falls silent in the headers", "GET / HTTP/1.1\r\nHo", 11, 408 },
    { "client falls silent in the body", body_request(3, 9), 11, 408 },
    { "connection closed before a byte", "", 0, 0 },
    { "connection reset before a byte", "", 104, 0 },
    { "connection reset in the headers", "GET / HTTP/1.1\r\n", 104, 0 },
  }
  for _, c in ipairs(cases) do
    local _, status = read(c[2], 4096, c[3])
    eq(status, c[4], c[1])
  end
end)

it("interrupted reads are retried", function()
  local raw = "GET / HTTP/1.0\r\n\r\n"
  local inner, interrupted = reader(raw, 4), false
  local conn = { write = function() return -1 end }
  function conn.read(n)
    interrupted = not interrupted
    if interrupted then return nil, 4 end
    return inner(n)
  end
  local req, status = httpd.read_request(conn)
  eq(status, nil, "status")
  eq(req.path, "/", "path")
end)

it("100-continue is answered before the body is read", function()
  local raw = "POST /f HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\nabc"
  local req, status, conn = read(raw, 4096)
  eq(status, nil, "status")
  eq(req.body, "abc", "body")
  eq(conn.out, "HTTP/1.1 100 Continue\r\n\r\n", "interim answer")

  _, status, conn = read(body_request(0, httpd.settings.max_body + 1):gsub("\r\n\r\n",
    "\r\nExpect: 100-continue\r\n\r\n"), 4096)
  eq(status, 413, "over-long body with an expectation")
  eq(conn.out, "", "no interim answer for a refused body")
end)

it("the rest of a refused body is read and dropped before closing", function()
  local httpd = load_plugin("httpd")
  local limit = httpd.settings.max_body
  local head = "POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: " .. (limit + 10) .. "\r\n"
  -- Reading past the announced end would wait for bytes that never come.
  local cases = {
    { "whole body sent", head .. "\r\n" .. string.rep("b", limit + 10), 0 },
    { "part of it sent, then the end", head .. "\r\n" .. string.rep("b", 5000), 1 },
    { "client waits for 100 Continue", head .. "Expect: 100-continue\r\n\r\n", 0 },
  }
  for _, c in ipairs(cases) do
    for _, chunk in ipairs({ 1000, 65536 }) do
      local where = c[1] .. " (pieces of " .. chunk .. ")"
      local conn = connection(c[2], { chunk = chunk })
      local inner, taken, after_end = conn.read, 0, 0
      function conn.read(n)
        local s, err = inner(n)
        if s then taken = taken + #s else after_end = after_end + 1 end
        return s, err
      end
      httpd.serve(conn)
      eq(parse_response(conn.out), 413, where .. ": status")
      eq(taken, #c[2], where .. ": bytes read")
      eq(after_end, c[3], where .. ": reads at the end")
    end
  end
end)

it("the version is judged before the method and the target", function()
  local cases = {
    { "HTTP/2 connection preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505 },
    { "unknown method and a bad target", "BREW pot HTTP/1.1\r\nHost: a\r\n\r\n", 501 },
    { "bad header before a bad version", "GET / HTTP/3.0\r\nBroken\r\n\r\n", 400 },
  }
  for _, c in ipairs(cases) do
    local _, status = read(c[2], 4096)
    eq(status, c[3], c[1])
  end
end)
