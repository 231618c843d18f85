-- app.lua: the routes test_applications.py drives: a guard, per-route options, cookies, header lists, every status, streamed bodies both ways and compressible answers.

local cjson = require "cjson"
local status = require "tessaryd.http.status"

-- Marks go into this directory as files, so that the test sees what ran.
local marks = os.getenv("APP_MARKS") or "/nonexistent"

local function mark(name)
  local f = io.open(marks .. "/" .. name, "a")
  if f then f:write("x") f:close() end
end

-- The worker's peak resident memory in KiB, from /proc.
local function peak_kb()
  local f = io.open("/proc/self/status")
  local text = f:read("*a")
  f:close()
  return tonumber(text:match("VmHWM:%s*(%d+)"))
end

local function json(res, value)
  res.headers["Content-Type"] = "application/json"
  return cjson.encode(value)
end

function register()
  httpd.add_guard(function(req, res)
    if req.path == "/explode" then error("the guard broke") end
    if req.path:find("^/private/") and req.headers["authorization"] ~= "Bearer good" then
      res.status = 401
      res.headers["WWW-Authenticate"] = 'Bearer realm="app"'
      res.body = "sign in first\n"
      return true
    end
  end)
  httpd.route("POST", "/private/data", function(req, res)
    mark("private")
    return json(res, { got = #req.body })
  end)
  httpd.route("GET", "/private/data", function(req, res)
    mark("private")
    return "secret\n"
  end)

  local function length(req, res) return json(res, { size = #req.body }) end
  httpd.route("POST", "/small", length, { max_body = 10 })
  httpd.route("POST", "/large", length, { max_body = 4 * 1048576 })

  httpd.route("GET", "/headers", function(req, res)
    httpd.set_cookie(res, "sid", "abc")
    httpd.set_cookie(res, "theme", "dark", { max_age = 60, same_site = "Strict" })
    res.headers["X-List"] = { "a", "b", 3 }
    res.headers["X-Number"] = 42
    return "ok\n"
  end)
  httpd.route("GET", "/bad%-header", function(req, res)
    res.headers["X-Bad"] = true
    return "never\n"
  end)
  httpd.route("GET", "/cookies", function(req, res)
    return json(res, httpd.cookies(req))
  end)
  -- The Set-Cookie of a name, value and attributes sent as JSON, or the
  -- reason for refusing them.
  httpd.route("POST", "/set%-cookie", function(req, res)
    local case = cjson.decode(req.body)
    local attributes = case.attributes ~= cjson.null and case.attributes or nil
    local value = case.value ~= cjson.null and case.value or nil
    local ok, err = pcall(httpd.set_cookie, res, case.name, value, attributes)
    if not ok then
      res.status = 400
      return err
    end
    return "set\n"
  end)

  httpd.route("GET", "/phrases", function(req, res)
    local phrases = {}
    for code, phrase in pairs(status.PHRASES) do phrases[tostring(code)] = phrase end
    return json(res, phrases)
  end)
  httpd.route("GET", "/status/(%d+)", function(req, res, code)
    res.status = tonumber(code)
    return ""
  end)

  -- A body of n pieces "piece i\n"; an endless one that marks its release.
  httpd.route("GET", "/stream/(%d+)", function(req, res, n)
    local i = 0
    res.headers["Content-Type"] = "text/plain"
    return function(abort)
      if abort then mark("stream-aborted") return nil end
      i = i + 1
      if i > tonumber(n) then return nil end
      return "piece " .. i .. "\n"
    end
  end)
  httpd.route("GET", "/endless", function(req, res)
    local piece = string.rep("e", 16384)
    return function(abort)
      if abort then mark("endless-aborted") return nil end
      return piece
    end
  end)

  -- Bodies read by the handler: in pieces, or written to a file first.
  httpd.route("POST", "/pieces", function(req, res)
    local size, count = 0, 0
    while true do
      local piece, err = req.read_body()
      if not piece then
        if err then return "failed " .. err end
        break
      end
      size, count = size + #piece, count + 1
    end
    return json(res, { size = size, pieces = count })
  end, { body = "stream", max_body = 1048576 })
  httpd.route("POST", "/ignore", function(req, res) return "not read\n" end, { body = "stream" })
  httpd.route("POST", "/upload", function(req, res)
    local f = io.open(req.body_file, "rb")
    local head = f:read(4)
    f:close()
    return json(res, { size = req.body_size, path = req.body_file, head = head, peak_kb = peak_kb() })
  end, { body = "file", max_body = 128 * 1048576 })

  -- Compressible answers: n bytes of JSON, or of a type given in the query.
  httpd.route("GET", "/json/(%d+)", function(req, res, n)
    local form = httpd.parse_form(req.query)
    res.headers["Content-Type"] = form.type or "application/json"
    if form.coding then res.headers["Content-Encoding"] = form.coding end
    if form.status then res.status = tonumber(form.status) end
    if form.etag then res.headers["ETag"] = form.etag end
    local item = '{"id":1,"name":"item"},'
    local body = "[" .. string.rep(item, math.floor(tonumber(n) / #item) + 1)
    return body:sub(1, tonumber(n) - 1) .. "]"
  end)
  httpd.route("GET", "/tagged", function(req, res)
    res.headers["ETag"] = '"v1"'
    return "tagged body\n"
  end)
end
