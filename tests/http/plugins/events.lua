-- events.lua: a plugin of the event stream tests, through httpd.sse.
--
-- /feed sends three events numbered after the request's Last-Event-ID, half
-- a second apart with a heartbeat every 0.2 s, and ends. /forever sends an
-- event every 0.1 s until the client goes. /broken raises after its first
-- event.

local function feed(req, events)
  local from = tonumber(events.last_id) or 0
  events.send({ retry = 1000 })
  for i = from + 1, from + 3 do
    events.send({ event = "tick", id = i, data = "line one\nline " .. i })
    if not events.wait(0.5) then return end
  end
end

local function forever(req, events)
  local n = 0
  repeat
    n = n + 1
    if not events.send({ data = tostring(n) }) then return end
  until not events.wait(0.1)
end

local function broken(req, events)
  events.send({ data = "first" })
  error("asked to raise")
end

function register()
  httpd.sse("/feed", feed, { heartbeat = 0.2 })
  httpd.sse("/forever", forever)
  httpd.sse("/broken", broken)
end
