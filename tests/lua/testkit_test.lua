-- testkit_test.lua: the plugin writers' test kit under busted, on the bundled site and on a plugin of its own.

local modules = assert(os.getenv("TESSARYD_LUA_MODULES"), "TESSARYD_LUA_MODULES")
package.path = modules .. "/?.lua;" .. package.path
package.cpath = modules .. "/?.so;" .. package.cpath

local cjson = require "cjson"
local stdlib = require "posix.stdlib"
local sys_stat = require "posix.sys.stat"
local testkit = require "tessaryd.testkit"

local plugins = assert(os.getenv("TESSARYD_PLUGINS"), "TESSARYD_PLUGINS")

local function write_plugin(dir, name, text)
  local f = assert(io.open(dir .. "/" .. name .. ".lua", "w"))
  f:write(text)
  f:close()
end

describe("the bundled site under the test kit", function()
  local site = testkit.site(plugins, { "httpd", "headers", "site" })

  it("serves a route through the filters", function()
    local res = site:request("GET", "/hello")
    assert.are.equal(200, res.status)
    assert.are.equal("Hello, world!\n", res.body)
    assert.are.equal("nosniff", res.headers["x-content-type-options"])
  end)

  it("answers /status in JSON", function()
    local res = site:request("GET", "/status")
    assert.are.equal("application/json", res.headers["content-type"])
    assert.are.same({ "headers", "httpd", "site" }, cjson.decode(res.body).plugins)
  end)

  it("takes a form and serves the files of the site", function()
    local res = site:request("POST", "/form", {
      headers = { ["Content-Type"] = "application/x-www-form-urlencoded" },
      body = "name=%3Cb%3E" })
    assert.are.equal(200, res.status)
    assert.truthy(res.body:find("<dd>&lt;b&gt;</dd>", 1, true))
    assert.are.equal(200, site:request("GET", "/style.css").status)
    assert.are.equal(404, site:request("GET", "/.hidden").status)
  end)
end)

describe("a plugin of one's own under the test kit", function()
  local dir

  before_each(function()
    dir = assert(stdlib.mkdtemp((os.getenv("TMPDIR") or "/tmp") .. "/testkit-XXXXXX"))
  end)

  after_each(function()
    for _, name in ipairs({ "mine.lua", "config/tessaryd", "state/tessaryd", "config", "state" }) do
      os.remove(dir .. "/" .. name)
    end
    os.remove(dir)
  end)

  it("reads the settings from the directories it is given, never the machine's", function()
    local function write(path, text)
      local f = assert(io.open(path, "w"))
      f:write(text)
      f:close()
    end
    assert(sys_stat.mkdir(dir .. "/config"))
    assert(sys_stat.mkdir(dir .. "/state"))
    write(dir .. "/config/tessaryd", "config httpd 'httpd'\n\toption hello_text 'committed'\n")
    write(dir .. "/state/tessaryd", "tessaryd.httpd.hello_text=saved\n")
    for _, case in ipairs({
      { nil, "Hello, world!\n" },
      { { config = dir .. "/config" }, "committed\n" },
      { { config = dir .. "/config", state = dir .. "/state" }, "saved\n" },
    }) do
      local site = testkit.site(plugins, { "httpd", "site" }, case[1])
      assert.are.equal(case[2], site:request("GET", "/hello").body)
    end
  end)

  it("names a handler's plugin by its module, keeps the start-up line", function()
    write_plugin(dir, "mine", [[
      function register()
        httpd.route("GET", "/fails", function() error("no luck") end)
      end
    ]])
    local site = testkit.site(plugins, { "httpd", { "mine", dir } })
    local err = capture_stderr(function()
      assert.are.equal(500, site:request("GET", "/fails").status)
    end)
    assert.are.equal("httpd: mine: GET /fails: " .. dir .. "/mine.lua:2: no luck\n", err)
    assert.truthy(site.startup_line:find("; routes of mine$"), site.startup_line)
  end)

  it("sees the client's address and the decoded chunked body", function()
    write_plugin(dir, "mine", [[
      function register()
        httpd.route("POST", "/who", function(req, res)
          return req.peer.address .. ":" .. req.peer.port .. " " .. req.body
        end)
      end
    ]])
    local site = testkit.site(plugins, { "httpd", { "mine", dir } })
    local res = site:exchange("POST /who HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      .. "3\r\nabc\r\n0\r\n\r\n", { peer = { address = "192.0.2.7", port = 5555 } })
    assert.are.equal("192.0.2.7:5555 abc", res.body)
  end)

  it("gives a streamed answer decoded, and a guard's answer", function()
    write_plugin(dir, "mine", [[
      function register()
        httpd.add_guard(function(req, res)
          if req.path == "/locked" then res.status = 401 return true end
        end)
        httpd.route("GET", "/count", function(req, res)
          local i = 0
          return function() i = i + 1 if i <= 3 then return i .. "," end end
        end)
      end
    ]])
    local site = testkit.site(plugins, { "httpd", { "mine", dir } })
    local res = site:request("GET", "/count")
    assert.are.equal("chunked", res.headers["transfer-encoding"])
    assert.are.equal("1,2,3,", res.body)
    assert.are.equal(401, site:request("GET", "/locked").status)
  end)

  it("raises when a start-up hook fails", function()
    write_plugin(dir, "mine", 'function register() error("no routes today", 0) end')
    assert.has_error(function() testkit.site(plugins, { "httpd", { "mine", dir } }) end,
      "mine: register: no routes today")
  end)
end)
