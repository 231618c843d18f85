-- inmemory.lua: microseconds a kept /hello takes in the dispatcher's own code, over the test kit's in-memory connection.
-- Usage: lua5.1 bench/inmemory.lua PLUGIN_DIR [CONNECTIONS]
-- The bundled site (httpd, headers, site) answers CONNECTIONS kept
-- connections of 100 pipelined requests each, in four timed rounds after one that warms up; the least time
-- a request is printed, with the garbage a request makes. LUA_PATH and
-- LUA_CPATH name the modules to measure (the build's lua/ directory).

local testkit = require "tessaryd.testkit"

local dir = assert(arg[1], "usage: inmemory.lua PLUGIN_DIR [CONNECTIONS]")
local connections = tonumber(arg[2]) or 200
local site = testkit.site(dir, { "httpd", "headers", "site" })
local request = ("GET /hello HTTP/1.1\r\nHost: bench\r\n\r\n"):rep(100)

-- A connection record whose wait says bytes are there, so that the
-- dispatcher keeps it for all of its requests.
local function kept()
  local conn = testkit.connection(request)
  function conn.wait() return true end
  return conn
end

local best, garbage = math.huge, 0
for round = 1, 6 do
  -- The first round warms the memos; the garbage is counted with the
  -- collector stopped, in a round of its own.
  collectgarbage()
  if round == 6 then collectgarbage("stop") end
  local before, start = collectgarbage("count"), os.clock()
  for _ = 1, connections do site.httpd.serve(kept()) end
  local took = (os.clock() - start) / (connections * 100)
  if round == 6 then
    garbage = (collectgarbage("count") - before) * 1024 / (connections * 100)
    collectgarbage("restart")
  elseif round > 1 and took < best then
    best = took
  end
end
print(string.format("%.2f us a request, %d bytes of garbage a request (least of 4, %d kept connections of 100)",
  best * 1e6, garbage, connections))
