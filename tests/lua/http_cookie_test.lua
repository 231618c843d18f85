-- http_cookie_test.lua: tessaryd.http.cookie, a request's cookies and Set-Cookie values. Python's http.cookies and http.cookiejar read them in http_clients_test.py.

local cookie = require "tessaryd.http.cookie"

describe("tessaryd.http.cookie parse", function()
  it("reads the pairs of Cookie fields", function()
    local cases = {
      { nil, {} },
      { "", {} },
      { "a=1", { a = "1" } },
      { "a=1; b=2", { a = "1", b = "2" } },
      { "a=1;b=2;  c = 3 ;", { a = "1", b = "2", c = "3" } },
      { 'q="quoted value"; e=', { q = "quoted value", e = "" } },
      { 'half="x; lone="', { half = '"x', lone = '"' } },
      { "a=first; a=second", { a = "first" } },
      { "sid=a=b=c", { sid = "a=b=c" } },
      { "noequals; =novalue; ok=1", { ok = "1" } },
      { "a=1, b=2", { a = "1, b=2" } },
      { { "a=1; b=2", "b=3; c=4" }, { a = "1", b = "2", c = "4" } },
      { "\tx=\t1\t", { x = "1" } },
    }
    for _, c in ipairs(cases) do
      assert.are.same(c[2], cookie.parse(c[1]), tostring(c[1]))
    end
  end)
end)

describe("tessaryd.http.cookie format", function()
  it("writes the value with safe defaults and the attributes asked for", function()
    local cases = {
      { "sid", "abc", nil, "sid=abc; Path=/; HttpOnly; SameSite=Lax" },
      { "sid", "", {}, "sid=; Path=/; HttpOnly; SameSite=Lax" },
      { "sid", '"abc"', {}, 'sid="abc"; Path=/; HttpOnly; SameSite=Lax' },
      { "t", "1", { path = "/app", domain = "example.org", max_age = 3600, secure = true,
                    same_site = "Strict" },
        "t=1; Path=/app; Domain=example.org; Max-Age=3600; Secure; HttpOnly; SameSite=Strict" },
      { "t", "1", { expires = 784111777 },
        "t=1; Path=/; Expires=Sun, 06 Nov 1994 08:49:37 GMT; HttpOnly; SameSite=Lax" },
      { "t", "1", { http_only = false, same_site = false, path = false }, "t=1" },
      { "t", "1", { same_site = "None", secure = true }, "t=1; Path=/; Secure; HttpOnly; SameSite=None" },
      { "__Secure-t", "1", { secure = true, domain = "example.org" },
        "__Secure-t=1; Path=/; Domain=example.org; Secure; HttpOnly; SameSite=Lax" },
      { "__Host-t", "1", { secure = true }, "__Host-t=1; Path=/; Secure; HttpOnly; SameSite=Lax" },
      { "t", "1", { max_age = -1 }, "t=1; Path=/; Max-Age=-1; HttpOnly; SameSite=Lax" },
      { "t", "!#$%&'()*+-./09:<=>?@AZ[]^_`az{|}~", {},
        "t=!#$%&'()*+-./09:<=>?@AZ[]^_`az{|}~; Path=/; HttpOnly; SameSite=Lax" },
    }
    for _, c in ipairs(cases) do
      local value, err = cookie.format(c[1], c[2], c[3])
      assert.are.equal(c[4], value, err)
    end
  end)

  it("refuses what a browser would misread or drop, with the reason", function()
    local cases = {
      { "", "1", nil, "name" }, { "a b", "1", nil, "name" }, { "a=b", "1", nil, "name" },
      { "a;", "1", nil, "name" }, { "é", "1", nil, "name" }, { 7, "1", nil, "name" },
      { "a", "x y", nil, "value" }, { "a", "x;y", nil, "value" }, { "a", "x,y", nil, "value" },
      { "a", 'x"y', nil, "value" }, { "a", "x\\y", nil, "value" }, { "a", '"x', nil, "value" },
      { "a", "x\r\nSet-Cookie: evil=1", nil, "value" }, { "a", "\127", nil, "value" },
      { "a", "é", nil, "value" }, { "a", 1, nil, "value" }, { "a", '"', nil, "value" },
      { "a", "1", "Path=/", "table" },
      { "a", "1", { Path = "/" }, "unknown cookie attribute Path" },
      { "a", "1", { path = "app" }, "path" }, { "a", "1", { path = "/a;b" }, "path" },
      { "a", "1", { path = "/a\n" }, "path" },
      { "a", "1", { domain = "ex ample.org" }, "domain" }, { "a", "1", { domain = "a;b" }, "domain" },
      { "a", "1", { max_age = 1.5 }, "max_age" }, { "a", "1", { max_age = "60" }, "max_age" },
      { "a", "1", { max_age = 0 / 0 }, "max_age" }, { "a", "1", { max_age = 1 / 0 }, "max_age" },
      { "a", "1", { expires = "tomorrow" }, "expires" }, { "a", "1", { expires = -1 }, "expires" },
      { "a", "1", { expires = 1e13 }, "expires" },
      { "a", "1", { same_site = "lax" }, "same_site" },
      { "a", "1", { same_site = "None" }, "needs secure" },
      { "__Secure-a", "1", {}, "needs secure" }, { "__Host-a", "1", {}, "needs secure" },
      { "__Host-a", "1", { secure = true, domain = "example.org" }, "no domain" },
      { "__Host-a", "1", { secure = true, path = "/app" }, "path /" },
    }
    for _, c in ipairs(cases) do
      local value, err = cookie.format(c[1], c[2], c[3])
      assert.is_nil(value, tostring(c[1]) .. "=" .. tostring(c[2]))
      assert.truthy(err:find(c[4], 1, true), err)
    end
  end)

  it("expires a cookie at once, on the path and domain it was set for", function()
    assert.are.equal("sid=; Path=/; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax",
      cookie.expired("sid"))
    assert.are.equal("sid=; Path=/app; Domain=example.org; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT;"
      .. " Secure; HttpOnly; SameSite=Lax",
      cookie.expired("sid", { path = "/app", domain = "example.org", secure = true, max_age = 60 }))
    assert.is_nil(cookie.expired("bad name"))
  end)
end)
