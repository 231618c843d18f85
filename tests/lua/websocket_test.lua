-- websocket_test.lua: tessaryd.http.websocket under busted: the handshake's checks, and frames over an in-memory connection record.

local modules = assert(os.getenv("TESSARYD_LUA_MODULES"), "TESSARYD_LUA_MODULES")
package.path = modules .. "/?.lua;" .. package.path
package.cpath = modules .. "/?.so;" .. package.cpath

local websocket = require "tessaryd.http.websocket"
local crypto = require "tessaryd.crypto"
local wsframe = require "tessaryd.wsframe"

local char, byte, floor = string.char, string.byte, math.floor

-- A client frame; masked unless opts.unmasked. opts.fin false leaves it
-- open, opts.first sets the first byte outright, opts.length the length
-- field's text (the payload follows as given).
local function client_frame(opcode, payload, opts)
  opts = opts or {}
  local len = #payload
  local first = opts.first or ((opts.fin == false and 0 or 0x80) + opcode)
  local mask = opts.unmasked and 0 or 0x80
  local head
  if opts.length then
    head = char(first) .. opts.length
  elseif len < 126 then
    head = char(first, mask + len)
  elseif len < 65536 then
    head = char(first, mask + 126, floor(len / 256), len % 256)
  else
    head = char(first, mask + 127, 0, 0, 0, 0, floor(len / 16777216) % 256,
      floor(len / 65536) % 256, floor(len / 256) % 256, len % 256)
  end
  if opts.unmasked then return head .. payload end
  local key = crypto.random(4)
  return head .. key .. wsframe.xor_mask(payload, key)
end

local function close_frame(code, reason)
  return client_frame(8, code and char(floor(code / 256), code % 256) .. (reason or "") or "")
end

-- The server's frames in s: { fin, opcode, payload, masked } each.
local function server_frames(s)
  local frames, i = {}, 1
  while i <= #s do
    local b1, b2 = byte(s, i, i + 1)
    local len, at = b2 % 128, i + 2
    if len == 126 then
      len, at = byte(s, at) * 256 + byte(s, at + 1), at + 2
    elseif len == 127 then
      len = 0
      for k = 0, 7 do len = len * 256 + byte(s, at + k) end
      at = at + 8
    end
    frames[#frames + 1] = { fin = b1 >= 128, opcode = b1 % 16, payload = s:sub(at, at + len - 1),
                            masked = b2 >= 128 }
    i = at + len
  end
  return frames
end

local function close_code(frame)
  if #frame.payload < 2 then return nil end
  return byte(frame.payload, 1) * 256 + byte(frame.payload, 2), frame.payload:sub(3)
end

-- A connection record over input given as a list of pieces, each read in
-- reads of at most `step` bytes; time passes only when wait finds nothing.
-- With pieces.eof the stream ends after them; without, it stays silent.
local function memory_conn(pieces, step)
  local conn = { out = {}, closed = false, clock = 0, reads = 0 }
  local i = 1
  function conn.read(n)
    local piece = pieces[i]
    if conn.closed or not piece then return nil, 0 end
    n = math.min(n, step or n)
    conn.reads = conn.reads + 1
    if #piece > n then
      pieces[i] = piece:sub(n + 1)
      return piece:sub(1, n)
    end
    i = i + 1
    return piece
  end
  function conn.wait(seconds)
    if pieces[i] or pieces.eof then return true end
    conn.clock = conn.clock + seconds
    return false
  end
  function conn.write(s)
    if conn.closed then return -1 end
    conn.out[#conn.out + 1] = s
    return #s
  end
  function conn.close() conn.closed = true end
  function conn.now() return conn.clock end
  function conn.frames() return server_frames(table.concat(conn.out)) end
  -- Input that arrives later, as a client's answer would.
  function conn.add(s) pieces[#pieces + 1] = s end
  return conn
end

-- A WebSocket over the given client bytes, with short time-outs.
local function open(pieces, options, step)
  local conn = memory_conn(pieces, step)
  options = options or {}
  options.now = conn.now
  options.idle_timeout = options.idle_timeout or 10
  options.close_timeout = options.close_timeout or 2
  return websocket.new(conn, options), conn
end

describe("tessaryd.wsframe.xor_mask", function()
  it("masks as RFC 6455 does, both ways, and wants a 4-byte key", function()
    -- Section 5.7: a masked "Hello".
    assert.are.equal(char(0x7f, 0x9f, 0x4d, 0x51, 0x58), wsframe.xor_mask("Hello", char(0x37, 0xfa, 0x21, 0x3d)))
    assert.are.equal("", wsframe.xor_mask("", "abcd"))
    local s, k = crypto.random(65536) .. crypto.random(3), crypto.random(4)
    assert.are.equal(s, wsframe.xor_mask(wsframe.xor_mask(s, k), k))
    assert.are.equal(s, wsframe.xor_mask(s, "\0\0\0\0"))
    assert.has_error(function() wsframe.xor_mask("abc", "abc") end)
  end)
end)

describe("websocket.handshake", function()
  local function request(headers, method, minor)
    local h = {
      host = "device.local:8080", upgrade = "websocket", connection = "Upgrade",
      ["sec-websocket-version"] = "13", ["sec-websocket-key"] = "dGhlIHNhbXBsZSBub25jZQ==",
    }
    for k, v in pairs(headers or {}) do h[k] = v or nil end
    return { method = method or "GET", major = 1, minor = minor or 1, headers = h }
  end

  it("answers the example of RFC 6455", function()
    assert.are.equal("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", websocket.accept_key("dGhlIHNhbXBsZSBub25jZQ=="))
    local headers, protocol = websocket.handshake(request())
    assert.are.same({ Upgrade = "websocket", Connection = "Upgrade",
                      ["Sec-WebSocket-Accept"] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" }, headers)
    assert.is_nil(protocol)
  end)

  it("takes the header lists as HTTP allows them", function()
    for _, h in ipairs {
      { connection = "keep-alive, Upgrade" }, { connection = "upgrade" }, { connection = "keep-alive Upgrade" },
      { upgrade = "WebSocket" }, { upgrade = "foo/2, websocket" },
    } do
      assert.truthy(websocket.handshake(request(h)), next(h))
    end
  end)

  it("refuses what is no WebSocket upgrade", function()
    local cases = {
      { request({}, "POST"), 405 },
      { request({}, "GET", 0), 400 },
      { request { upgrade = false }, 400 },
      { request { upgrade = "h2c" }, 400 },
      { request { connection = "keep-alive" }, 400 },
      { request { connection = false }, 400 },
      { request { ["sec-websocket-version"] = "8" }, 426 },
      { request { ["sec-websocket-version"] = false }, 426 },
      { request { ["sec-websocket-key"] = false }, 400 },
      { request { ["sec-websocket-key"] = "c2hvcnQ=" }, 400 },                  -- 5 bytes
      { request { ["sec-websocket-key"] = "dGhlIHNhbXBsZSBub25jZQ" }, 400 },    -- no padding
      { request { ["sec-websocket-key"] = "dGhlIHNhbXBsZSBub25jZSE=" }, 400 },  -- 17 bytes
      { request { ["sec-websocket-key"] = " dGhlIHNhbXBsZSBub25jZQ==" }, 400 },
      { request { ["sec-websocket-protocol"] = "chat, a b" }, 400 },
      { request { ["sec-websocket-protocol"] = "chat, x/y" }, 400 },
      { request { origin = "http://evil.example" }, 403 },
      { request { origin = "null" }, 403 },
    }
    for i, c in ipairs(cases) do
      local headers, status, reason = websocket.handshake(c[1])
      assert.is_nil(headers, i)
      assert.are.equal(c[2], status, i .. ": " .. tostring(reason))
    end
    local _, _, _, extra = websocket.handshake(request { ["sec-websocket-version"] = "8" })
    assert.are.same({ ["Sec-WebSocket-Version"] = "13" }, extra)
    _, _, _, extra = websocket.handshake(request({}, "PUT"))
    assert.are.same({ Allow = "GET" }, extra)
  end)

  it("chooses a subprotocol in the server's order of preference", function()
    local cases = {
      { "chat, superchat", { "superchat", "chat" }, "superchat" },
      { "chat,,  superchat", { "chat" }, "chat" },
      { "other", { "chat" }, nil },
      { nil, { "chat" }, nil },
      { "chat", nil, nil },
      { "a, b", function(offered) return offered[2] end, "b" },
      { "a, b", function() return "c" end, nil }, -- only an offered one counts
    }
    for i, c in ipairs(cases) do
      local headers, protocol = websocket.handshake(request { ["sec-websocket-protocol"] = c[1] },
        { protocols = c[2] })
      assert.truthy(headers, i)
      assert.are.equal(c[3], protocol, i)
      assert.are.equal(c[3], headers["Sec-WebSocket-Protocol"], i)
    end
  end)

  it("lets a page of its own host in, and what the plugin's origin rule allows", function()
    local cases = {
      { nil, nil, true },
      { "http://device.local:8080", nil, true },
      { "https://DEVICE.local:8080", nil, true },
      { "http://device.local", nil, false },
      { "http://device.local:8080.evil.example", nil, false },
      { "http://app.example", { "http://app.example" }, true },
      { "http://device.local:8080", { "http://app.example" }, false },
      { nil, { "http://app.example" }, false },
      { "http://any", function(origin) return origin == "http://any" end, true },
      { "http://other", function(origin) return origin == "http://any" end, false },
    }
    for i, c in ipairs(cases) do
      local headers = websocket.handshake(request { origin = c[1] }, { origin = c[2] })
      assert.are.equal(c[3], headers ~= nil, i)
    end
  end)

  it("over HTTPS lets only an https:// page of its own host in", function()
    for origin, allowed in pairs { ["https://device.local:8080"] = true, ["http://device.local:8080"] = false } do
      local req = request { origin = origin }
      req.tls = { version = "TLSv1.3" }
      assert.are.equal(allowed, websocket.handshake(req) ~= nil, origin)
    end
  end)
end)

describe("websocket.valid_utf8", function()
  it("takes RFC 3629's UTF-8 and nothing else", function()
    local valid = { "", "abc", "\194\128", "\223\191", "\224\160\128", "\237\159\191", "\238\128\128",
                    "\240\144\128\128", "\244\143\191\191", "κόσμε", "\0" }
    local invalid = { "\128", "\191", "\192\128", "\193\191", "\194", "\194\065", "\224\128\128",
                      "\237\160\128", "\237\191\191", "\240\128\128\128", "\244\144\128\128",
                      "\245\128\128\128", "\255", "\225\128", "a\240\144\128" }
    for _, s in ipairs(valid) do assert.is_true(websocket.valid_utf8(s), s) end
    for _, s in ipairs(invalid) do assert.is_false(websocket.valid_utf8(s), s) end
  end)
end)

describe("a WebSocket's messages", function()
  it("receives text and binary of every length class, read in pieces", function()
    for _, len in ipairs { 0, 1, 125, 126, 65535, 65536, 1048576 } do
      local payload = ("x"):rep(len)
      local ws = open({ client_frame(1, payload), client_frame(2, payload) }, nil, 4096)
      assert.are.same({ payload, "text" }, { ws:receive() })
      assert.are.same({ payload, "binary" }, { ws:receive() })
    end
  end)

  it("takes many short messages from one read", function()
    local frames = {}
    for i = 1, 50 do frames[i] = client_frame(1, "message " .. i) end
    local ws, conn = open { table.concat(frames) }
    for i = 1, 50 do assert.are.equal("message " .. i, (ws:receive())) end
    assert.are.equal(1, conn.reads)
  end)

  it("starts with the bytes read past the request's head", function()
    local ws = open({ client_frame(1, "second") }, { buffered = client_frame(1, "first") })
    assert.are.equal("first", (ws:receive()))
    assert.are.equal("second", (ws:receive()))
  end)

  it("joins fragments, answering a ping between them", function()
    local ws, conn = open {
      client_frame(1, "Hel", { fin = false }), client_frame(9, "are you there"),
      client_frame(0, "lo, ", { fin = false }), client_frame(10, "unsolicited"), client_frame(0, "world"),
      client_frame(2, "\1\2", { fin = false }), client_frame(0, "\3"),
    }
    assert.are.same({ "Hello, world", "text" }, { ws:receive() })
    assert.are.same({ "\1\2\3", "binary" }, { ws:receive() })
    assert.are.same({ { fin = true, opcode = 10, payload = "are you there", masked = false } }, conn.frames())
  end)

  it("checks UTF-8 across fragments, a character split at any byte", function()
    local text = "a\240\159\152\128b"
    for cut = 1, #text - 1 do
      local ws = open { client_frame(1, text:sub(1, cut), { fin = false }), client_frame(0, text:sub(cut + 1)) }
      assert.are.same({ text, "text" }, { ws:receive() }, cut)
    end
  end)

  it("sends unmasked frames of every length class and a ping", function()
    local ws, conn = open {}
    for _, len in ipairs { 0, 125, 126, 65535, 65536 } do
      assert.is_true(ws:send_text(("y"):rep(len)))
    end
    assert.is_true(ws:send_binary("\0\255"))
    assert.is_true(ws:ping("p"))
    local frames = conn.frames()
    for i, len in ipairs { 0, 125, 126, 65535, 65536 } do
      assert.are.same({ fin = true, opcode = 1, payload = ("y"):rep(len), masked = false }, frames[i])
    end
    assert.are.same({ fin = true, opcode = 2, payload = "\0\255", masked = false }, frames[6])
    assert.are.same({ fin = true, opcode = 9, payload = "p", masked = false }, frames[7])
    assert.has_error(function() ws:send_text("\255") end)
    assert.has_error(function() ws:ping(("p"):rep(126)) end)
  end)

  it("waits a given time for a message and stays open", function()
    local ws, conn = open({}, { idle_timeout = 10 })
    assert.are.same({ nil, "timeout" }, { ws:receive(1) })
    assert.are.equal("open", ws.state)
    conn.add(client_frame(1, "late"))
    assert.are.same({ "late", "text" }, { ws:receive(1) })
  end)
end)

describe("a WebSocket failed by its client", function()
  -- Each case: the client's bytes after a good message, the code the server
  -- closes with. The server then waits for the client's close frame, which
  -- the case sends too, and closes the connection; it finds that frame past
  -- the refused one, except where a length leaves no way to (lost).
  local cases = {
    { "an unmasked frame", client_frame(1, "hi", { unmasked = true }), 1002 },
    { "a reserved bit", client_frame(1, "hi", { first = 0x80 + 0x40 + 1 }), 1002 },
    { "RSV3", client_frame(1, "hi", { first = 0x80 + 0x10 + 1 }), 1002 },
    { "a reserved data opcode", client_frame(3, "hi"), 1002 },
    { "a reserved control opcode", client_frame(11, "hi"), 1002 },
    { "a fragmented ping", client_frame(9, "hi", { fin = false }), 1002 },
    { "a ping of 126 bytes", client_frame(9, ("p"):rep(126)), 1002 },
    { "a continuation with no message", client_frame(0, "hi"), 1002 },
    { "a new message inside a fragmented one", client_frame(1, "a", { fin = false }) .. client_frame(1, "b"), 1002 },
    { "a close frame of one byte", client_frame(8, "\3"), 1002 },
    { "close code 999", close_frame(999), 1002 },
    { "close code 1005", close_frame(1005), 1002 },
    { "close code 1006", close_frame(1006), 1002 },
    { "close code 1015", close_frame(1015), 1002 },
    { "close code 2000", close_frame(2000), 1002 },
    { "close code 5000", close_frame(5000), 1002 },
    { "a bad UTF-8 close reason", close_frame(1000, "\255"), 1007 },
    { "a 64-bit length with its top bit", client_frame(2, "", { length = char(0xff) .. ("\255"):rep(8) }), 1002,
      lost = true },
    { "bad UTF-8", client_frame(1, "a\192\175b"), 1007 },
    { "bad UTF-8 in a first fragment", client_frame(1, "\237\160", { fin = false }), 1007 },
    { "a character cut off at the end", client_frame(1, "\226\130", { fin = false }) .. client_frame(0, ""), 1007 },
    { "a message one byte too big", client_frame(2, ("z"):rep(1001)), 1009 },
    { "fragments too big together", client_frame(2, ("z"):rep(600), { fin = false })
      .. client_frame(0, ("z"):rep(401)), 1009 },
    { "a length of 2^62", client_frame(2, "", { length = char(0xff, 0x40, 0, 0, 0, 0, 0, 0, 0) }), 1009,
      lost = true },
  }
  for _, c in ipairs(cases) do
    it("closes with " .. c[3] .. " on " .. c[1], function()
      local ws, conn = open({ client_frame(1, "ok"), c[2], close_frame(c[3]) }, { max_message = 1000 })
      assert.are.same({ "ok", "text" }, { ws:receive() })
      local message, err, code = ws:receive()
      assert.are.same({ nil, "failed", c[3] }, { message, err, code })
      local frames = conn.frames()
      assert.are.equal(1, #frames)
      assert.are.equal(8, frames[1].opcode)
      assert.are.equal(c[3], (close_code(frames[1])))
      assert.is_true(conn.closed)
      assert.are.equal("closed", ws.state)
      if not c.lost then assert.are.equal(c[3], ws.peer_code) end
      message, err, code = ws:receive()
      assert.are.same({ nil, "closed", c[3] }, { message, err, code })
    end)
  end
end)

describe("a WebSocket's close", function()
  it("echoes the client's close code and reports it", function()
    local ws, conn = open { close_frame(1001, "leaving") }
    assert.are.same({ nil, "closed", 1001, "leaving" }, { ws:receive() })
    assert.are.same({ nil, "closed", 1001, "leaving" }, { ws:receive() })
    local frames = conn.frames()
    assert.are.equal(1, #frames)
    assert.are.equal(1001, (close_code(frames[1])))
    assert.is_true(conn.closed)
  end)

  it("answers an empty close with an empty one", function()
    local ws, conn = open { close_frame() }
    assert.are.same({ nil, "closed", 1005, "" }, { ws:receive() })
    assert.are.equal("", conn.frames()[1].payload)
    assert.are.same({ nil, "closed", 1005, "" }, { ws:receive() })
  end)

  it("takes the application's codes", function()
    local ws, conn = open { close_frame(4000, "app") }
    assert.are.same({ nil, "closed", 4000, "app" }, { ws:receive() })
    assert.are.equal(4000, (close_code(conn.frames()[1])))
  end)

  it("completes the handshake the server starts, dropping data on the way", function()
    local ws, conn = open { client_frame(1, "in flight"), close_frame(1000) }
    assert.is_true(ws:close(4001, "done"))
    local frames = conn.frames()
    assert.are.equal(1, #frames)
    assert.are.same({ 4001, "done" }, { close_code(frames[1]) })
    assert.is_true(conn.closed)
    assert.are.same({ nil, "closed", 4001, "done" }, { ws:receive() })
    assert.is_false(ws:send_text("after"))
    assert.are.equal(1, #conn.frames())
  end)

  it("closes after close_timeout when the client never answers", function()
    local ws, conn = open({}, { close_timeout = 3 })
    assert.is_false(ws:close())
    assert.are.equal(1000, (close_code(conn.frames()[1])))
    assert.are.equal(3, conn.clock)
    assert.is_true(conn.closed)
  end)

  it("refuses codes and reasons that may not be sent", function()
    local ws = open {}
    for _, code in ipairs { 999, 1005, 1006, 1015, 2999, 5000 } do
      assert.has_error(function() ws:close(code) end)
    end
    assert.has_error(function() ws:close(1000, ("r"):rep(124)) end)
    assert.has_error(function() ws:close(1000, "\255") end)
    assert.are.equal("open", ws.state)
  end)

  it("closes a silent client with 1001 after the idle time-out", function()
    local ws, conn = open({}, { idle_timeout = 5, close_timeout = 2 })
    local message, err, code = ws:receive()
    assert.are.same({ nil, "failed", 1001 }, { message, err, code })
    assert.are.equal(1001, (close_code(conn.frames()[1])))
    assert.are.equal(7, conn.clock)
    assert.is_true(conn.closed)
  end)

  it("counts a stall inside a frame as idle too", function()
    local frame = client_frame(1, "partial")
    local ws, conn = open({ frame:sub(1, 5) }, { idle_timeout = 5, close_timeout = 2 })
    local _, err, code = ws:receive()
    assert.are.same({ "failed", 1001 }, { err, code })
    assert.is_true(conn.closed)
  end)

  it("reports a client gone without a close frame as 1006 and sends nothing", function()
    local ws, conn = open { client_frame(1, "hi", { fin = false }), eof = true }
    assert.are.same({ nil, "closed", 1006, "" }, { ws:receive() })
    assert.are.same({}, conn.frames())
    assert.is_true(conn.closed)
  end)
end)
