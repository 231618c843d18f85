-- sse_test.lua: tessaryd.http.sse under busted: the wire text of events, comments and what it refuses.

local modules = assert(os.getenv("TESSARYD_LUA_MODULES"), "TESSARYD_LUA_MODULES")
package.path = modules .. "/?.lua;" .. package.path

local sse = require "tessaryd.http.sse"

-- What an EventSource makes of a stream (the HTML standard's parsing
-- rules, in brief): the events dispatched, each { event, data, id }, and the
-- last retry seen.
local function parse(stream)
  local events, data, event, id, retry = {}, nil, nil, nil, nil
  stream = stream:gsub("\r\n", "\n"):gsub("\r", "\n")
  for line in stream:gmatch("([^\n]*)\n") do
    if line == "" then
      if data then events[#events + 1] = { event = event or "message", data = data:sub(1, -2), id = id } end
      data, event = nil, nil
    elseif line:sub(1, 1) ~= ":" then
      local name, value = line:match("^([^:]*):? ?(.*)$")
      if name == "data" then data = (data or "") .. value .. "\n"
      elseif name == "event" then event = value
      elseif name == "id" then id = value
      elseif name == "retry" and value:find("^%d+$") then retry = tonumber(value) end
    end
  end
  return events, retry
end

describe("sse.event", function()
  it("writes each field as the client reads it back", function()
    local cases = {
      { { data = "hello" }, "data: hello\n\n", { event = "message", data = "hello" } },
      { { event = "tick", data = "12:00", id = "7" }, "event: tick\nid: 7\ndata: 12:00\n\n",
        { event = "tick", data = "12:00", id = "7" } },
      { { data = "one\ntwo\r\nthree\rfour" }, "data: one\ndata: two\ndata: three\ndata: four\n\n",
        { event = "message", data = "one\ntwo\nthree\nfour" } },
      { { data = { "a", "b\nc" } }, "data: a\ndata: b\ndata: c\n\n", { event = "message", data = "a\nb\nc" } },
      { { data = "" }, "data: \n\n", { event = "message", data = "" } },
      { { data = "x\n" }, "data: x\ndata: \n\n", { event = "message", data = "x\n" } },
      { { data = " lead: colon" }, "data:  lead: colon\n\n", { event = "message", data = " lead: colon" } },
      { { data = 42, id = 3 }, "id: 3\ndata: 42\n\n", { event = "message", data = "42", id = "3" } },
    }
    for _, c in ipairs(cases) do
      local text = sse.event(c[1])
      assert.are.equal(c[2], text)
      local events = parse(text)
      assert.are.same({ c[3] }, events)
    end
  end)

  it("sets retry and id without dispatching when there is no data", function()
    local text = sse.event { retry = 3000, id = "9" }
    assert.are.equal("id: 9\nretry: 3000\n\n", text)
    local events, retry = parse(text)
    assert.are.same({}, events)
    assert.are.equal(3000, retry)
  end)

  it("refuses what would break the framing", function()
    local refused = {
      { { event = "a\nb" }, "event must not contain CR or LF" },
      { { event = "a\rb" }, "event must not contain CR or LF" },
      { { id = "1\n" }, "id must not contain CR or LF" },
      { { id = "1\0" }, "id must not contain NUL" },
      { { retry = -1 }, "retry must be a whole number" },
      { { retry = 1.5 }, "retry must be a whole number" },
      { { retry = "10" }, "retry must be a whole number" },
      { { data = true }, "data must be a string or a list" },
      { { event = {} }, "event must be a string" },
    }
    for _, c in ipairs(refused) do
      local ok, err = pcall(sse.event, c[1])
      assert.is_false(ok)
      assert.truthy(tostring(err):find(c[2], 1, true), err)
    end
    assert.has_error(function() sse.event("data") end)
  end)
end)

describe("sse helpers", function()
  it("makes heartbeats that clients skip", function()
    assert.are.equal(":\n\n", sse.comment())
    assert.are.equal(": keep-alive\n\n", sse.comment("keep-alive"))
    assert.are.same({}, (parse(sse.comment() .. sse.comment("x"))))
    assert.has_error(function() sse.comment("a\nevent: forged") end)
  end)

  it("gives a stream's headers and the Last-Event-ID", function()
    assert.are.equal("text/event-stream", sse.headers()["Content-Type"])
    assert.are.equal("no-store", sse.headers()["Cache-Control"])
    assert.are.equal("41", sse.last_event_id { headers = { ["last-event-id"] = "41" } })
    assert.is_nil(sse.last_event_id { headers = {} })
    assert.is_nil(sse.last_event_id { headers = { ["last-event-id"] = "" } })
    assert.is_nil(sse.last_event_id { headers = { ["last-event-id"] = "4\0" } })
  end)

  it("joins events into a stream that reads back in order", function()
    local stream = sse.comment() .. sse.event { event = "a", data = "1" } .. sse.comment("beat")
      .. sse.event { data = "2\n3", id = "x" }
    assert.are.same({ { event = "a", data = "1" }, { event = "message", data = "2\n3", id = "x" } },
      (parse(stream)))
  end)
end)
