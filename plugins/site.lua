-- site.lua: the demo site's dynamic pages: /hello, /status and the answer to the form on /.

local unistd = require "posix.unistd"

-- JSON text of a value made of tables, strings, numbers and booleans; a
-- table with a first element is written as an array.
local JSON_ESCAPES = { ['"'] = '\\"', ["\\"] = "\\\\", ["\b"] = "\\b",
                       ["\f"] = "\\f", ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t" }

local function json_string(s)
  return '"' .. s:gsub('[%c"\\]', function(c)
    return JSON_ESCAPES[c] or string.format("\\u%04x", c:byte())
  end) .. '"'
end

local function json(v)
  local kind = type(v)
  if kind == "string" then return json_string(v) end
  if kind == "number" or kind == "boolean" then return tostring(v) end
  if kind ~= "table" then return "null" end
  local parts = {}
  if v[1] ~= nil then
    for _, item in ipairs(v) do parts[#parts + 1] = json(item) end
    return "[" .. table.concat(parts, ",") .. "]"
  end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = tostring(k) end
  table.sort(keys)
  for _, k in ipairs(keys) do parts[#parts + 1] = json_string(k) .. ":" .. json(v[k]) end
  return "{" .. table.concat(parts, ",") .. "}"
end

local function hello(req, res)
  return "Hello, world!\n"
end

local function status(req, res)
  local now = os.time()
  res.headers["Content-Type"] = "application/json"
  return json({
    pid = unistd.getpid(),
    plugins = httpd.registered_modules(),
    time = os.date("!%Y-%m-%dT%H:%M:%SZ", now),
    unixtime = now,
  }) .. "\n"
end

local PAGE = [[
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Received</title>
<link rel="stylesheet" href="/style.css">
</head>
<body>
<main>
<h1>What the form sent</h1>
<dl id="received">
%s</dl>
<p><a href="/">Back</a></p>
</main>
</body>
</html>
]]

local function form(req, res)
  local ctype = (req.headers["content-type"] or ""):lower()
  if not ctype:find("^application/x%-www%-form%-urlencoded") then
    res.status = 415
    return "415 Unsupported Media Type\n"
  end
  local _, fields = httpd.parse_form(req.body)
  local rows = {}
  for _, field in ipairs(fields) do
    rows[#rows + 1] = string.format("<dt>%s</dt><dd>%s</dd>\n",
      httpd.escape_html(field[1]), httpd.escape_html(field[2]))
  end
  res.headers["Content-Type"] = "text/html; charset=utf-8"
  return string.format(PAGE, table.concat(rows))
end

function register()
  httpd.route("GET", "/hello", hello)
  httpd.route("GET", "/status", status)
  httpd.route("POST", "/form", form)
end
