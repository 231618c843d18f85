-- counter_test.lua: tests of the example plugin counter.lua without the daemon, run by busted.
--
--   busted counter_test.lua
--
-- counter.lua is taken from beside this file, the dispatcher from the
-- installed plugin directory (or the one named by TESSARYD_PLUGINS).

local testkit = require "tessaryd.testkit"

local here = debug.getinfo(1, "S").source:match("^@(.*)/") or "."
local plugins = os.getenv("TESSARYD_PLUGINS") or "/usr/lib/tessaryd/plugins"

describe("counter.lua", function()
  local site = testkit.site(plugins, { "httpd", { "counter", here } })

  it("greets by name", function()
    local res = site:request("GET", "/counter/hello/world")
    assert.are.equal(200, res.status)
    assert.are.equal("Hello, world!\n", res.body)
    assert.are.equal("counter", res.headers["x-example"])
  end)

  it("echoes a body and refuses an empty one", function()
    local res = site:request("POST", "/counter/echo",
                             { headers = { ["Content-Type"] = "text/x-test" }, body = "a=1" })
    assert.are.equal("a=1", res.body)
    assert.are.equal("text/x-test", res.headers["content-type"])
    assert.are.equal(400, site:request("POST", "/counter/echo").status)
  end)

  it("counts on within one Lua state, as on one connection", function()
    local function visits()
      return tonumber(site:request("GET", "/counter/visits").body:match('"visits":(%d+)'))
    end
    local first = visits()
    assert.are.equal(first + 1, visits())
  end)
end)
