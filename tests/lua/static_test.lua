-- static_test.lua: files from the document root: types, index pages, ranges, dates and the root's walls.

local unistd = require "posix.unistd"
local pstat = require "posix.sys.stat"
local utime = require "posix.utime"

local MTIME = 1700000000 -- Tue, 14 Nov 2023 22:13:20 GMT

-- A document root with a few files, a subdirectory, links in and out, and a
-- secret file beside the root.
local function site()
  local base = tempdir()
  local root = base .. "/www"
  assert(pstat.mkdir(root))
  assert(pstat.mkdir(root .. "/docs"))
  assert(pstat.mkdir(root .. "/empty dir"))
  write_file(root .. "/index.html", "<h1>home</h1>")
  write_file(root .. "/style.css", "body{}")
  write_file(root .. "/logo.SVG", "<svg/>")
  write_file(root .. "/data.bin", "0123456789")
  write_file(root .. "/empty.txt", "")
  write_file(root .. "/a b.txt", "spaced")
  write_file(root .. "/docs/index.html", "<h1>docs</h1>")
  write_file(root .. "/docs/notes.txt", "notes")
  write_file(base .. "/secret.txt", "secret")
  assert(pstat.mkdir(base .. "/outside"))
  write_file(base .. "/outside/index.html", "outside index")
  assert(unistd.link(base .. "/secret.txt", root .. "/leak.txt", true))
  assert(unistd.link("../outside", root .. "/out", true))
  assert(unistd.link(base .. "/outside/index.html", root .. "/empty dir/index.html", true))
  assert(unistd.link("docs/notes.txt", root .. "/notes-link.txt", true))
  assert(unistd.link(root .. "/missing", root .. "/dangling.txt", true))
  assert(pstat.mkfifo(root .. "/pipe.txt"))
  assert(pstat.mkdir(root .. "/.git"))
  write_file(root .. "/.git/config", "[core]")
  write_file(root .. "/.env", "KEY=secret")
  write_file(root .. "/docs/.notes.swp", "swap")
  assert(unistd.link(".env", root .. "/env-link.txt", true))
  for _, name in ipairs({ "index.html", "data.bin", "style.css" }) do
    assert(utime.utime(root .. "/" .. name, MTIME, MTIME))
  end
  local httpd = load_plugin("httpd")
  httpd.settings.document_root = root
  return httpd, root
end

it("files, types and index pages", function()
  local httpd = site()
  local cases = {
    { "/", 200, "<h1>home</h1>", "text/html; charset=utf-8" },
    { "/index.html", 200, "<h1>home</h1>", "text/html; charset=utf-8" },
    { "/style.css", 200, "body{}", "text/css; charset=utf-8" },
    { "/logo.SVG", 200, "<svg/>", "image/svg+xml" },
    { "/data.bin", 200, "0123456789", "application/octet-stream" },
    { "/empty.txt", 200, "", "text/plain; charset=utf-8" },
    { "/a%20b.txt", 200, "spaced", "text/plain; charset=utf-8" },
    { "/docs/", 200, "<h1>docs</h1>", "text/html; charset=utf-8" },
    { "/docs/notes.txt?x=1", 200, "notes" },
    { "//docs//notes.txt", 200, "notes" },
    { "/./docs/./notes.txt", 200, "notes" },
    { "/notes-link.txt", 200, "notes", "text/plain; charset=utf-8" },
    { "/docs", 301 },
    { "/missing.html", 404 },
    { "/index.html/", 404 },
    { "/dangling.txt", 404 },
    { "/pipe.txt", 404 },
  }
  for _, c in ipairs(cases) do
    local status, headers, body = exchange(httpd, request("GET", c[1]))
    eq(status, c[2], c[1] .. ": status")
    if c[3] then eq(body, c[3], c[1] .. ": body") end
    if c[4] then eq(headers["content-type"], c[4], c[1] .. ": type") end
    eq(headers["content-length"], tostring(#body), c[1] .. ": Content-Length")
  end
  local redirects = {
    { "/docs?a=b", "/docs/?a=b" },
    -- Never "//docs/": a client would read it as the host "docs".
    { "//docs", "/docs/" },
    { "///docs?x", "/docs/?x" },
  }
  for _, c in ipairs(redirects) do
    local _, headers = exchange(httpd, request("GET", c[1]))
    eq(headers["location"], c[2], c[1] .. ": Location")
  end
end)

it("names that start with a dot are served only when allowed", function()
  local httpd = site()
  local cases = {
    -- path, status by default, status with dotfiles allowed
    { "/.env", 404, 200 },
    { "/.git/config", 404, 200 },
    { "/.git/", 404, 404 }, -- no index.html there
    { "/docs/.notes.swp", 404, 200 },
    { "/%2eenv", 404, 200 },
    { "/env-link.txt", 404, 200 },
    { "/./docs/notes.txt", 200, 200 },
  }
  for _, c in ipairs(cases) do
    eq((exchange(httpd, request("GET", c[1]))), c[2], c[1])
  end
  httpd.settings.dotfiles = true
  for _, c in ipairs(cases) do
    eq((exchange(httpd, request("GET", c[1]))), c[3], c[1] .. " (allowed)")
  end
end)

it("nothing outside the root is served", function()
  local httpd = site()
  local cases = {
    { "/../secret.txt", 400 },
    { "/%2e%2e/secret.txt", 400 },
    { "/%2E%2e%2fsecret.txt", 400 },
    { "/docs/../../secret.txt", 400 },
    { "/..%5c..%5csecret.txt", 404 }, -- a backslash is no separator here
    { "/secret.txt%00.html", 400 },
    { "/leak.txt", 404 },
    { "/out/index.html", 404 },
    { "/out/", 404 },
    { "/empty%20dir/", 404 },
    { "http://t/../secret.txt", 400 },
  }
  for _, c in ipairs(cases) do
    local status, _, body = exchange(httpd, request("GET", c[1]))
    eq(status, c[2], c[1] .. ": status")
    ok(not body:find("secret") and not body:find("outside"), c[1] .. ": nothing leaked")
  end
end)

it("methods on files", function()
  local httpd = site()
  local status, headers, body = exchange(httpd, request("HEAD", "/data.bin"))
  eq(status, 200, "HEAD status")
  eq(body, "", "HEAD body")
  eq(headers["content-length"], "10", "HEAD Content-Length")
  status, headers = exchange(httpd, request("POST", "/data.bin"))
  eq(status, 405, "POST on a file")
  eq(headers["allow"], "GET, HEAD", "Allow")
  status = exchange(httpd, request("DELETE", "/nothing"))
  eq(status, 404, "DELETE on nothing")
end)

it("Last-Modified and If-Modified-Since", function()
  local httpd = site()
  local _, headers = exchange(httpd, request("GET", "/data.bin"))
  eq(headers["last-modified"], "Tue, 14 Nov 2023 22:13:20 GMT", "Last-Modified")
  eq(headers["accept-ranges"], "bytes", "Accept-Ranges")
  local cases = {
    { "the same time", "Tue, 14 Nov 2023 22:13:20 GMT", 304 },
    { "later", "Wed, 15 Nov 2023 00:00:00 GMT", 304 },
    { "one second earlier", "Tue, 14 Nov 2023 22:13:19 GMT", 200 },
    { "RFC 850 form", "Tuesday, 14-Nov-23 22:13:20 GMT", 304 },
    { "asctime form", "Tue Nov 14 22:13:20 2023", 304 },
    { "not a date", "yesterday", 200 },
  }
  for _, c in ipairs(cases) do
    local status, h, body = exchange(httpd, request("GET", "/data.bin", "If-Modified-Since: " .. c[2] .. "\r\n"))
    eq(status, c[3], c[1] .. ": status")
    if status == 304 then
      eq(body, "", c[1] .. ": no body")
      eq(h["content-length"], "10", c[1] .. ": the file's size")
      eq(h["last-modified"], "Tue, 14 Nov 2023 22:13:20 GMT", c[1] .. ": Last-Modified")
    else
      eq(body, "0123456789", c[1] .. ": body")
    end
  end
end)

it("byte ranges", function()
  local httpd = site()
  local cases = {
    { "bytes=0-0", 206, "0", "bytes 0-0/10" },
    { "bytes=2-5", 206, "2345", "bytes 2-5/10" },
    { "bytes=7-", 206, "789", "bytes 7-9/10" },
    { "bytes=-3", 206, "789", "bytes 7-9/10" },
    { "bytes=-30", 206, "0123456789", "bytes 0-9/10" },
    { "bytes=8-100", 206, "89", "bytes 8-9/10" },
    { "BYTES=1-1", 206, "1", "bytes 1-1/10" },
    { "bytes=9-9", 206, "9", "bytes 9-9/10" },
    { "bytes=10-", 416, nil, "bytes */10" },
    { "bytes=10-20", 416, nil, "bytes */10" },
    { "bytes=-0", 416, nil, "bytes */10" },
    { "bytes=5-2", 200, "0123456789" },
    { "bytes=0-1,4-5", 200, "0123456789" },
    { "items=0-1", 200, "0123456789" },
    { "bytes=-", 200, "0123456789" },
  }
  for _, c in ipairs(cases) do
    local status, h, body = exchange(httpd, request("GET", "/data.bin", "Range: " .. c[1] .. "\r\n"))
    eq(status, c[2], c[1] .. ": status")
    if c[3] then eq(body, c[3], c[1] .. ": body") end
    eq(h["content-range"], c[4], c[1] .. ": Content-Range")
    eq(h["content-length"], tostring(#body), c[1] .. ": Content-Length")
  end
  local status = exchange(httpd, request("GET", "/empty.txt", "Range: bytes=0-0\r\n"))
  eq(status, 416, "range of an empty file")
  status = exchange(httpd, request("GET", "/data.bin",
    "Range: bytes=0-0\r\nIf-Range: Mon, 01 Jan 2001 00:00:00 GMT\r\n"))
  eq(status, 200, "If-Range with another date")
  status = exchange(httpd, request("GET", "/data.bin",
    "Range: bytes=0-0\r\nIf-Range: Tue, 14 Nov 2023 22:13:20 GMT\r\n"))
  eq(status, 206, "If-Range with the file's date")
end)

it("file transfers go on until every byte is sent", function()
  local httpd, root = site()
  local data = {}
  for i = 1, 5000 do data[i] = string.format("%05d\n", i) end
  data = table.concat(data)
  write_file(root .. "/big.txt", data)
  local status, _, body = exchange(httpd, request("GET", "/big.txt"), { send_max = 1000, write_max = 10 })
  eq(status, 200, "status")
  ok(body == data, "body arrives whole")
  status, _, body = exchange(httpd, request("GET", "/big.txt", "Range: bytes=12000-\r\n"), { send_max = 7 })
  eq(status, 206, "range status")
  ok(body == data:sub(12001), "range arrives whole")
end)

it("a failed transfer is given up", function()
  local httpd, root = site()
  write_file(root .. "/f.txt", string.rep("x", 100))
  local conn = connection(request("GET", "/f.txt"))
  local calls = 0
  function conn.sendfile(fh, offset)
    calls = calls + 1
    if calls == 1 then return 10, offset + 10 end
    return -1, offset
  end
  httpd.serve(conn)
  eq(calls, 2, "transfer calls")
  eq(conn.closed, 1, "closed")
  conn = connection(request("GET", "/f.txt"))
  function conn.sendfile() calls = calls + 1 return nil, 0 end
  httpd.serve(conn)
  eq(calls, 3, "a transfer of nothing ends it too")
end)

it("the default root is www beside the plugin file", function()
  local httpd = load_plugin("httpd")
  local status, headers, body = exchange(httpd, request("GET", "/"))
  eq(status, 200, "status")
  eq(headers["content-type"], "text/html; charset=utf-8", "type")
  ok(body:find('action="/form"', 1, true), "the demo page")
end)

it("without tessaryd.conn: answers, but no files, and the syslog log on standard error", function()
  local _, root = site()
  local loaded, preload = package.loaded["tessaryd.conn"], package.preload["tessaryd.conn"]
  package.loaded["tessaryd.conn"] = nil
  package.preload["tessaryd.conn"] = function() error("tessaryd.conn hidden by the test", 0) end
  local httpd
  local err = capture_stderr(function() httpd = load_plugin("httpd") end)
  package.loaded["tessaryd.conn"], package.preload["tessaryd.conn"] = loaded, preload
  ok(err:find("httpd: tessaryd.conn hidden by the test\n", 1, true), "the reason: " .. err)
  ok(err:find("without tessaryd.conn every connection carries one request, no file is served", 1, true),
     "what it means: " .. err)
  httpd.settings.document_root = root
  httpd.route("GET", "/r", function() return "routed" end)
  httpd.settings.access_log = "syslog"
  local status, body
  local logged = capture_stderr(function() status, _, body = exchange(httpd, request("GET", "/r")) end)
  eq(status, 200, "a route's status")
  eq(body, "routed", "a route's body")
  ok(logged:find('^127%.0%.0%.1 %- %- %[[^]]+%] "GET /r HTTP/1%.1" 200 6 "%-" "%-"\n$'), "log line: " .. logged)
  httpd.settings.access_log = "off"
  for _, path in ipairs({ "/index.html", "/", "/missing" }) do
    eq((exchange(httpd, request("GET", path))), 404, path)
  end
end)
