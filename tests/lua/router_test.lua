-- router_test.lua: routes, filters, the response head and the helpers of the dispatcher.

local function fresh()
  local httpd = load_plugin("httpd")
  httpd.settings.document_root = tempdir() -- no static files
  return httpd
end

local function get(path, method)
  return request(method or "GET", path)
end

it("routes, methods and their statuses", function()
  local httpd = fresh()
  httpd.route("GET", "/hello", function() return "hi\n" end)
  httpd.route("GET", "/items/(%d+)", function(req, res, id) return "item " .. id end)
  httpd.route("POST", "/items/(%d+)", function(req, res, id)
    res.status = 201
    return "made " .. id .. " from " .. req.body
  end)
  httpd.route("DELETE", "/items/(%d+)", function() return "gone" end)
  httpd.route("PURGE", "/cache", function() return "purged" end)
  httpd.route("GET", "/user/(%w+)/(%w+)", function(req, res, a, b) return a .. "+" .. b end)
  local cases = {
    { "plain route", get("/hello"), 200, "hi\n" },
    { "query is not part of the path", get("/hello?x=1"), 200, "hi\n" },
    { "capture", get("/items/42"), 200, "item 42" },
    { "two captures", get("/user/ab/cd"), 200, "ab+cd" },
    { "anchored at the end", get("/items/42x"), 404 },
    { "anchored at the start", get("/x/hello"), 404 },
    { "percent-decoded before matching", get("/%68ello"), 200, "hi\n" },
    { "POST with body", "POST /items/7 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", 201, "made 7 from abc" },
    { "registered method", get("/cache", "PURGE"), 200, "purged" },
    { "wrong method on a route", get("/items/1", "PUT"), 405, nil, "GET, HEAD, POST, DELETE" },
    { "registered method elsewhere", get("/hello", "PURGE"), 405, nil, "GET, HEAD" },
    { "no route, no file", get("/nothing"), 404 },
    { "unknown method", get("/hello", "BREW"), 501 },
  }
  for _, c in ipairs(cases) do
    local status, headers, body = exchange(httpd, c[2])
    eq(status, c[3], c[1] .. ": status")
    if c[4] then eq(body, c[4], c[1] .. ": body") end
    eq(headers["allow"], c[5], c[1] .. ": Allow")
    eq(headers["content-length"], tostring(#body), c[1] .. ": Content-Length")
  end
end)

it("the first matching route wins", function()
  local httpd = fresh()
  httpd.route("GET", "/a.*", function() return "first" end)
  httpd.route("GET", "/about", function() return "second" end)
  local _, _, body = exchange(httpd, get("/about"))
  eq(body, "first", "body")
end)

it("routes found by the path's first segment answer as when every route is tried in order", function()
  local httpd = fresh()
  local table_of_routes = {
    { "GET", "/a.*", "a.*" },
    { "GET", "/about", "about" },
    { "POST", "/about", "about-post" },
    { "GET", "/items/(%d+)", "item" },
    { "GET", "/items/new", "new" },
    { "PUT", "/items/(%d+)", "put" },
    { "GET", "/x%-y", "x-y" },
    { "GET", "/opt/?", "opt" },
    { "GET", "/eb?ar", "b?ar" },
    { "DELETE", "/(%a+)/(%d+)", "del" },
    { "GET", "^/about$", "about again" },
    { "GET", "/dot.txt", "dot" },
    { "GET", "/", "root" },
    { "GET", "/c/d", "c/d" },
    { "GET", "/c/(.*)", "c/*" },
  }
  local function add(entry)
    httpd.route(entry[1], entry[2], function(req, res, ...)
      return table.concat({ entry[3], ... }, " ")
    end)
  end
  for _, entry in ipairs(table_of_routes) do add(entry) end
  local cases = {
    { "GET", "/about", 200, "a.*" },                -- the first registered wins
    { "POST", "/about", 200, "about-post" },
    { "PUT", "/about", 405, nil, "GET, HEAD, POST" },
    { "GET", "/items/5", 200, "item 5" },
    { "GET", "/items/new", 200, "new" },
    { "PUT", "/items/5", 200, "put 5" },
    { "DELETE", "/items/5", 200, "del items 5" },
    { "PATCH", "/items/5", 405, nil, "GET, HEAD, PUT, DELETE" },
    { "GET", "/items", 404 },
    { "GET", "/x-y", 200, "x-y" },
    { "GET", "/xy", 404 },
    { "GET", "/opt", 200, "opt" },
    { "GET", "/opt/", 200, "opt" },
    { "GET", "/optx", 404 },
    { "GET", "/ebar", 200, "b?ar" },
    { "GET", "/ear", 200, "b?ar" },
    { "GET", "/dotXtxt", 200, "dot" },
    { "GET", "/", 200, "root" },
    { "GET", "/about/1", 200, "a.*" },
    { "PUT", "/about/1", 405, nil, "GET, HEAD, DELETE" },
    { "GET", "/c/d", 200, "c/d" },
    { "GET", "/c/e", 200, "c/* e" },
    { "HEAD", "/c/d", 200, "" },
  }
  local function check(c)
    local status, headers, body = exchange(httpd, request(c[1], c[2]))
    local what = c[1] .. " " .. c[2]
    eq(status, c[3], what .. ": status")
    if c[4] then eq(body, c[4], what .. ": body") end
    eq(headers["allow"], c[5], what .. ": Allow")
  end
  for _, c in ipairs(cases) do check(c) end

  -- Routes added after requests were served join every list in their place.
  add({ "GET", "/items/(%a+)", "word" })
  add({ "GET", "(.*)", "any" })
  add({ "GET", "/late", "late" })
  for _, c in ipairs({
    { "GET", "/items/abc", 200, "word abc" },
    { "GET", "/items/new", 200, "new" },
    { "GET", "/zzz/y", 200, "any /zzz/y" },
    { "GET", "/late", 200, "any /late" },
    { "PUT", "/items/abc", 405, nil, "GET, HEAD" },
  }) do
    check(c)
  end

  -- Against every route tried in order, as Lua patterns anchored at both ends.
  local all = {}
  for _, entry in ipairs(table_of_routes) do all[#all + 1] = entry end
  for _, entry in ipairs({ { "GET", "/items/(%a+)", "word" }, { "GET", "(.*)", "any" },
                           { "GET", "/late", "late" } }) do
    all[#all + 1] = entry
  end
  local function oracle(method, path)
    local allowed = {}
    for _, entry in ipairs(all) do
      local pattern = entry[2]
      if pattern:sub(1, 1) ~= "^" then pattern = "^" .. pattern end
      if pattern:sub(-1) ~= "$" then pattern = pattern .. "$" end
      local found = { path:find(pattern) }
      if found[1] then
        if entry[1] == method or (method == "HEAD" and entry[1] == "GET") then
          return method == "HEAD" and "" or table.concat({ entry[3], unpack(found, 3) }, " ")
        end
        allowed[#allowed + 1] = entry[1]
      end
    end
    return #allowed > 0 and 405 or 404
  end
  local paths = { "/", "/a", "/about", "/about/", "/about/7", "/items", "/items/", "/items/9",
                  "/items/new", "/items/new/x", "/x-y", "/x-yz", "/opt", "/opt/", "/bar", "/ar", "/ebar", "/ear",
                  "/dot.txt", "/c", "/c/", "/c/d", "/c/d/e", "/late", "/zzz", "//items/1" }
  for _, method in ipairs({ "GET", "HEAD", "POST", "PUT", "DELETE" }) do
    for _, path in ipairs(paths) do
      local want = oracle(method, path)
      local status, _, body = exchange(httpd, request(method, path))
      local what = method .. " " .. path
      if type(want) == "number" then
        eq(status, want, what .. ": status")
      else
        eq(status, 200, what .. ": status")
        eq(body, want, what .. ": body")
      end
    end
  end
end)

it("HEAD gets the headers of GET alone", function()
  local httpd = fresh()
  httpd.route("GET", "/page", function(req, res)
    res.headers["Content-Type"] = "text/html"
    return "<p>twelve</p>"
  end)
  local _, get_headers = exchange(httpd, get("/page"))
  local status, headers, body, conn = exchange(httpd, get("/page", "HEAD"))
  eq(status, 200, "status")
  eq(body, "", "body")
  eq(headers["content-length"], get_headers["content-length"], "Content-Length")
  eq(headers["content-type"], "text/html", "Content-Type")
  ok(conn.out:sub(-4) == "\r\n\r\n", "ends after the headers")
  status, headers, body = exchange(httpd, get("/missing", "HEAD"))
  eq(status, 404, "missing: status")
  eq(body, "", "missing: body")
end)

it("every answer has the same framing headers", function()
  local httpd = fresh()
  httpd.route("GET", "/x", function(req, res)
    res.headers["content-length"] = "999"  -- the dispatcher's own headers win
    res.headers["Connection"] = "keep-alive"
    res.headers["Server"] = "other"
    return "abc"
  end)
  local requests = { get("/x"), get("/nothing"), "garbage\r\n\r\n", get("/", "BREW"),
                     "GET / HTTP/3.0\r\n\r\n" }
  for _, raw in ipairs(requests) do
    local conn = connection(raw)
    httpd.serve(conn)
    local head = conn.out:match("^(.-\r\n)\r\n")
    local where = string.format("%q", raw)
    ok(head:find("^HTTP/1%.1 %d%d%d [%w ]+\r\n"), where .. ": status line")
    ok(head:find("\r\nDate: %a%a%a, %d%d %a%a%a %d%d%d%d %d%d:%d%d:%d%d GMT\r\n"), where .. ": Date")
    ok(head:find("\r\nServer: tessaryd\r\n"), where .. ": Server")
    ok(head:find("\r\nConnection: close\r\n$"), where .. ": Connection")
    local _, count = head:lower():gsub("\r\ncontent%-length: ", "")
    eq(count, 1, where .. ": Content-Length fields")
    local _, headers, body = parse_response(conn.out)
    eq(headers["content-length"], tostring(#body), where .. ": Content-Length")
  end
end)

it("a handler that raises gets 500 and its error goes to stderr only", function()
  local httpd = fresh()
  httpd.route("GET", "/boom", function() error("secret detail") end)
  httpd.route("GET", "/broken", function(req, res) res.body = 42 end)
  httpd.route("GET", "/badstatus", function(req, res) res.status = "ok" end)
  for _, path in ipairs({ "/boom", "/broken", "/badstatus" }) do
    local status, body
    local err = capture_stderr(function()
      status, _, body = exchange(httpd, get(path))
    end)
    eq(status, 500, path .. ": status")
    eq(body, "500 Internal Server Error\n", path .. ": body")
    ok(err:find(path, 1, true), path .. ": stderr names the request: " .. err)
  end
  local err = capture_stderr(function() exchange(httpd, get("/boom")) end)
  ok(err:find("secret detail", 1, true), "stderr has the error: " .. err)
end)

it("unsafe response headers are dropped", function()
  local httpd = fresh()
  httpd.route("GET", "/h", function(req, res)
    res.headers["X-Bad"] = "a\r\nSet-Cookie: evil=1"
    res.headers["Bad Name"] = "v"
    res.headers["X-Good"] = 7
    return "ok"
  end)
  local status, headers
  local err = capture_stderr(function() status, headers = exchange(httpd, get("/h")) end)
  eq(status, 200, "status")
  eq(headers["x-bad"], nil, "header with a line break")
  eq(headers["set-cookie"], nil, "smuggled header")
  eq(headers["bad name"], nil, "header name with a space")
  eq(headers["x-good"], "7", "number value")
  ok(err:find("X-Bad", 1, true), "reported")
end)

it("filters run on every response, in order, and a failing one is reported", function()
  local httpd = fresh()
  local seen = {}
  httpd.route("GET", "/r", function() return "r" end)
  httpd.add_filter(function(req, res)
    seen[#seen + 1] = tostring(req.method) .. " " .. res.status
    res.headers["X-Order"] = "1"
  end)
  httpd.add_filter(function() error("filter trouble") end)
  httpd.add_filter(function(req, res) res.headers["X-Order"] = res.headers["X-Order"] .. "3" end)
  local cases = { { get("/r"), 200 }, { get("/none"), 404 }, { "BAD\r\n\r\n", 400 },
                  { get("/r", "POST"), 405 } }
  for _, c in ipairs(cases) do
    local status, headers
    local err = capture_stderr(function() status, headers = exchange(httpd, c[1]) end)
    eq(status, c[2], c[1] .. ": status")
    eq(headers["x-order"], "13", c[1] .. ": filters ran in order")
    ok(err:find("filter trouble", 1, true), c[1] .. ": filter error reported")
  end
  eq(table.concat(seen, ","), "GET 200,GET 404,nil 400,POST 405", "filter calls")
end)

it("a filter that breaks the response gets 500", function()
  local httpd = fresh()
  httpd.route("GET", "/r", function() return "r" end)
  httpd.add_filter(function(req, res) res.body = { "not text" } end)
  local status, body
  local err = capture_stderr(function() status, _, body = exchange(httpd, "GET /r HTTP/1.0\r\n\r\n") end)
  eq(status, 500, "status")
  eq(body, "500 Internal Server Error\n", "body")
  ok(err:find("broken response", 1, true), "reported")
end)

it("nothing is sent to a client that sent nothing", function()
  local httpd = fresh()
  local status, _, _, conn = exchange(httpd, "")
  eq(status, nil, "status")
  eq(conn.out, "", "output")
end)

it("408 after the time-out", function()
  local httpd = fresh()
  local status = exchange(httpd, "GET / HT", { final = 11 })
  eq(status, 408, "status")
end)

it("partial writes are completed, a failed write ends the answer", function()
  local httpd = fresh()
  local text = string.rep("0123456789", 300)
  httpd.route("GET", "/long", function() return text end)
  local status, _, body, conn = exchange(httpd, get("/long"), { write_max = 7 })
  eq(status, 200, "status")
  eq(body, text, "body")
  ok(conn.writes > 400, "many writes")
  conn = connection(get("/long"), { write_fail_after = 10, write_max = 5 })
  httpd.serve(conn)
  eq(conn.writes, 3, "writes until the failure")
  eq(conn.closed, 1, "closed")
end)

it("the dispatcher's only hooks are filter (its start-up line) and accept", function()
  local httpd = fresh()
  for _, hook in ipairs({ "initialize", "register" }) do
    eq(rawget(httpd, hook), nil, hook)
  end
  eq(type(rawget(httpd, "filter")), "function", "filter")
  eq(type(rawget(httpd, "accept")), "function", "accept")
end)

it("registered modules", function()
  local httpd = fresh()
  local names = httpd.registered_modules()
  eq(table.concat(names, ","), "httpd", "before registration")
  -- Plugins named in the list are those that called route or add_filter.
  local site = load_plugin("site")
  local headers = load_plugin("headers")
  site.register()
  headers.filter()
  eq(table.concat(httpd.registered_modules(), ","), "headers,httpd,site", "after")
end)

it("HTTP dates", function()
  local httpd = fresh()
  eq(httpd.http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT", "epoch")
  eq(httpd.http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT", "1994")
  eq(httpd.http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT", "leap day")
  local cases = {
    { "Sun, 06 Nov 1994 08:49:37 GMT", 784111777 },
    { "Sunday, 06-Nov-94 08:49:37 GMT", 784111777 },
    { "Sun Nov  6 08:49:37 1994", 784111777 },
    { "Tue, 29 Feb 2000 00:00:00 GMT", 951782400 },
    { "Thu, 01 Jan 1970 00:00:00 GMT", 0 },
    { "Wed, 31 Dec 1969 23:59:59 GMT", -1 },
    { "Sun, 06 Nov 1994 08:49:37 UTC", nil },
    { "Sun, 06 Foo 1994 08:49:37 GMT", nil },
    { "Sun, 06 Nov 1994 25:49:37 GMT", nil },
    { "yesterday", nil },
  }
  for _, c in ipairs(cases) do eq(httpd.parse_http_date(c[1]), c[2], c[1]) end
  for _, t in ipairs({ 0, 1, 86399, 1709164800, 2147483647, 4102444800 }) do
    eq(httpd.parse_http_date(httpd.http_date(t)), t, "round trip of " .. t)
  end
end)

it("form decoding and HTML escaping", function()
  local httpd = fresh()
  local fields, list = httpd.parse_form("a=1&b=x+y%21&a=2&empty=&flag&bad=%zz&%3Ckey%3E=v")
  eq(fields.a, "2", "last of a repeated name")
  eq(fields.b, "x y!", "plus and escape")
  eq(fields.empty, "", "empty value")
  eq(fields.flag, "", "name alone")
  eq(fields.bad, nil, "bad escape dropped")
  eq(fields["<key>"], "v", "escaped name")
  eq(#list, 6, "pairs in order")
  eq(list[1][1] .. list[2][1] .. list[3][1], "aba", "order")
  eq(httpd.escape_html([[<a href="x">'&'</a>]]),
     "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;", "escape")
end)

it("the plugins add no globals besides their own tables", function()
  _G.httpd, _G.site, _G.headers = nil, nil, nil -- left by earlier tests
  local before = {}
  for k in pairs(_G) do before[k] = true end
  local httpd = load_plugin("httpd")
  load_plugin("site").register()
  load_plugin("headers").filter()
  httpd.settings.document_root = tempdir()
  for _, path in ipairs({ "/hello", "/status", "/nothing" }) do
    exchange(httpd, "GET " .. path .. " HTTP/1.0\r\n\r\n")
  end
  exchange(httpd, "POST /form HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    .. "Content-Length: 3\r\n\r\na=b")
  local added = {}
  for k in pairs(_G) do
    if not before[k] then added[#added + 1] = tostring(k) end
  end
  table.sort(added)
  eq(table.concat(added, ","), "headers,httpd,site", "new globals")
end)

it("the access log: one line an answer, and a failure to log fails nothing", function()
  local httpd = load_plugin("httpd")
  local dir = tempdir()
  local raw = "GET /x HTTP/1.1\r\nHost: a\r\nUser-Agent: t\r\n\r\n"
  httpd.settings.access_log = dir .. "/access.log"
  local status = exchange(httpd, raw, { peer = { address = "192.0.2.1", port = 1 } })
  eq(status, 404, "status")
  local f = assert(io.open(dir .. "/access.log"))
  local line = f:read("*a")
  f:close()
  ok(line:find('^192%.0%.2%.1 %- %- %[%d%d/%a%a%a/%d%d%d%d:%d%d:%d%d:%d%d [+-]%d%d%d%d%] "GET /x HTTP/1%.1" 404 14 "%-" "t"\n$'),
     "log line " .. line)

  -- The forwarded address counts only from the trusted proxy, and only the
  -- entry that proxy added (the last).
  local cases = {
    { proxy = "", peer = "127.0.0.1", xff = "198.51.100.9", logged = "127.0.0.1" },
    { proxy = "127.0.0.1", peer = "127.0.0.1", xff = "198.51.100.9", logged = "198.51.100.9" },
    { proxy = "127.0.0.1", peer = "127.0.0.1", xff = "10.9.9.9, 2001:db8::1", logged = "2001:db8::1" },
    { proxy = "127.0.0.1", peer = "192.0.2.1", xff = "198.51.100.9", logged = "192.0.2.1" },
    { proxy = "127.0.0.1", peer = "127.0.0.1", xff = "<script>", logged = "127.0.0.1" },
    { proxy = "127.0.0.1", peer = "127.0.0.1", xff = nil, logged = "127.0.0.1" },
  }
  for i, c in ipairs(cases) do
    local log = dir .. "/proxy" .. i .. ".log"
    httpd.settings.access_log, httpd.settings.trusted_proxy = log, c.proxy
    local head = "GET /x HTTP/1.1\r\nHost: a\r\n"
      .. (c.xff and "X-Forwarded-For: " .. c.xff .. "\r\n" or "") .. "\r\n"
    exchange(httpd, head, { peer = { address = c.peer, port = 1 } })
    local lf = assert(io.open(log))
    local logged = lf:read("*a")
    lf:close()
    eq(logged:match("^(%S+) "), c.logged, "client address, case " .. i)
  end
  httpd.settings.trusted_proxy = ""

  httpd.settings.access_log = dir .. "/no/such/dir/access.log"
  local err = capture_stderr(function()
    eq((exchange(httpd, raw)), 404, "status with a log that cannot be opened")
  end)
  ok(err:find("httpd: access log: ", 1, true), "reported: " .. err)
end)

it("route options are checked when the route is added", function()
  local httpd = fresh()
  local handler = function() return "x" end
  local cases = {
    { "not a table", "yes", "options must be a table" },
    { "unknown option", { colour = "red" }, "unknown option colour" },
    { "max_body not a number", { max_body = "10" }, "bad value for option max_body" },
    { "negative max_body", { max_body = -1 }, "bad value for option max_body" },
    { "unknown body mode", { body = "later" }, "bad value for option body" },
  }
  for _, c in ipairs(cases) do
    local okay, err = pcall(httpd.route, "POST", "/o", handler, c[2])
    ok(not okay and tostring(err):find("httpd.route: " .. c[3], 1, true), c[1] .. ": " .. tostring(err))
  end
  httpd.route("POST", "/o", handler, { max_body = 0, body = "whole" })
end)

it("guards run in order before routes and files, and see no body", function()
  local httpd = fresh()
  local seen = {}
  httpd.add_guard(function(req, res) seen[#seen + 1] = "first " .. tostring(req.body) end)
  httpd.add_guard(function(req, res)
    seen[#seen + 1] = "second"
    if req.path == "/closed" then
      res.status = 403
      return "ignored: only res counts"
    end
    if req.path == "/stop" then
      res.status = 403
      res.body = "stopped\n"
      return true
    end
  end)
  httpd.route("POST", "/open", function(req) seen[#seen + 1] = "handler " .. req.body return "in\n" end)
  local status, _, body = exchange(httpd, "POST /open HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi")
  eq(status .. " " .. body, "200 in\n", "passed")
  eq(table.concat(seen, ", "), "first nil, second, handler hi", "order")
  status, _, body = exchange(httpd, get("/stop"))
  eq(status .. " " .. body, "403 stopped\n", "answered")
  status = exchange(httpd, get("/closed"))
  eq(status, 404, "a guard that returns other than true passes on")
end)
