-- router.lua: the module tessaryd.http.router: routes and filters, and the answer to a request that was read whole.
--
--   local router = require "tessaryd.http.router"
--   local r = router.new(plugin_dir, fallback)
--   r.route("GET", "/hello", handler[, options])  r.add_filter(fn)  r.add_guard(fn)
--   local res = r.dispatch(req)  r.run_filters(req, res)
--   -- or in steps, so that the body is read between them:
--   local route, found = r.find(req)
--   local res = r.run_guards(req) or r.run(req, route, found)
--
-- plugin_dir names the handlers' plugins in reports: a function defined in
-- a file below it is named by that file's module name.

local M = {}

local util = require "tessaryd.http.util"
local response = require "tessaryd.http.response"

local type, pairs, ipairs, pcall, tostring, select, unpack = type, pairs, ipairs, pcall, tostring, select, unpack
local string, table, debug = string, table, debug
local TOKEN, get_header = util.TOKEN, util.get_header
local new_response, status_response, well_formed = response.new, response.status, response.well_formed

local function report(...)
  util.report("httpd", ...)
end

-- Module names of plugin files that a loader other than the daemon's
-- loaded from elsewhere (the test kit's), by path.
M.loaded_elsewhere = {}

-- The module name of a plugin file below plugin_dir, or loaded elsewhere,
-- from a function's source ("@path"); the source itself for any other.
function M.module_name(plugin_dir, source)
  local path = source:match("^@(.*)$")
  if path and M.loaded_elsewhere[path] then return M.loaded_elsewhere[path] end
  if path and path:sub(1, #plugin_dir) == plugin_dir then
    local rel = path:sub(#plugin_dir + 1):gsub("^/+", "")
    return (rel:gsub("%.[^.]*$", ""):gsub("/", "."))
  end
  return source
end
local module_name = M.module_name

-- The daemon names a plugin file by the directory as configured, a "/" and
-- the file's name, so a directory written with a trailing "/" makes error
-- texts say "dir//x.lua". A function that gives a text with every such
-- "dir//" written "dir/".
local function single_slashed(plugin_dir)
  local single = plugin_dir:gsub("/+$", "/")
  if single == plugin_dir then return tostring end
  return function(value)
    local text, parts, at = tostring(value), {}, 1
    repeat
      local from, to = text:find(plugin_dir, at, true)
      parts[#parts + 1] = text:sub(at, (from or 0) - 1)
      if from then parts[#parts + 1] = single end
      at = to and to + 1
    until not from
    return table.concat(parts)
  end
end

local function anchored(pattern)
  if pattern:sub(1, 1) ~= "^" then pattern = "^" .. pattern end
  if pattern:sub(-1) ~= "$" or pattern:sub(-2) == "%$" then pattern = pattern .. "$" end
  return pattern
end

-- What an anchored pattern says of every path it matches: the literal text
-- the path must start with, and whether that text is the whole pattern.
-- An item counts as literal when it is a plain character or a "%" escape of
-- one, and no quantifier follows it.
local function literal_prefix(pattern)
  local parts, i, last = {}, 2, #pattern
  while i < last do
    local c = pattern:sub(i, i)
    local width = 1
    if c == "%" then
      c = pattern:sub(i + 1, i + 1)
      if c:find("^[%w]$") or i + 1 >= last then break end
      width = 2
    elseif c == "\0" or c:find("^[%^%$%*%+%-%?%.%(%)%[%]]$") then
      break
    end
    if pattern:sub(i + width, i + width):find("^[%*%+%-%?]$") then break end
    parts[#parts + 1] = c
    i = i + width
  end
  return table.concat(parts), i == last
end

-- The routes a request may match are found by the first segment of its
-- path: each path segment's list holds, in registration order, the routes
-- whose pattern starts with "/" and that segment written literally, and the
-- routes whose first segment is not literal ("wild" ones), which every list
-- holds. A route whose whole pattern is literal is listed under its exact
-- path too and matches by comparison. Routes are only ever appended, so
-- every list stays in registration order.
local function first_segment(path)
  if path:byte(1) ~= 47 then return nil end -- "/"
  local slash = path:find("/", 2, true)
  return path:sub(2, (slash or #path + 1) - 1)
end

local function copy_list(list)
  local copy = {}
  for i = 1, #list do copy[i] = list[i] end
  return copy
end

local function index_route(index, r)
  local wild_routes, segment_routes, exact_routes = index.wild, index.segment, index.exact
  local prefix, whole = literal_prefix(r.pattern)
  local slash = prefix:find("/", 2, true)
  local segment = prefix:byte(1) == 47 and (whole or slash) and first_segment(prefix)
  if whole then r.literal = prefix end
  if not segment then
    wild_routes[#wild_routes + 1] = r
    for _, list in pairs(segment_routes) do list[#list + 1] = r end
    for _, list in pairs(exact_routes) do list[#list + 1] = r end
    return
  end
  local list = segment_routes[segment]
  if not list then
    list = copy_list(wild_routes)
    segment_routes[segment] = list
  end
  if whole then
    local exact = exact_routes[prefix]
    if not exact then
      exact = copy_list(list)
      exact_routes[prefix] = exact
    end
    exact[#exact + 1] = r
    return
  end
  for path, exact in pairs(exact_routes) do
    if first_segment(path) == segment then exact[#exact + 1] = r end
  end
  list[#list + 1] = r
end


local function allow_list(methods)
  local list, seen = {}, {}
  local function add(m)
    if not seen[m] then seen[m] = true list[#list + 1] = m end
  end
  for _, m in ipairs(methods) do
    add(m)
    if m == "GET" then add("HEAD") end
  end
  return table.concat(list, ", ")
end

-- A handler's or guard's record res once fn(req, res, ...) has run, as
-- its result made it: a string result is the body, and so is a function
-- (a streamed body); a body without a type gets text/plain. A raise or a
-- broken record gives a 500, reported with the plugin's name.
local function finished(r, req, res, ok, result)
  if not ok then
    report(r.module, ": ", req.method, " ", req.path, ": ", r.error_text(result))
    return status_response(500)
  end
  local kind = type(result)
  if kind == "string" or kind == "function" then res.body = result end
  if not well_formed(res) then
    report(r.module, ": ", req.method, " ", req.path, ": the ", r.kind or "handler", " left a broken response")
    return status_response(500)
  end
  if res.body ~= "" and not get_header(res, "Content-Type") then
    res.headers["Content-Type"] = "text/plain; charset=utf-8"
  end
  return res
end

local function run_handler(r, req, ...)
  local res = new_response(200)
  return finished(r, req, res, pcall(r.handler, req, res, ...))
end

-- The captures of a match: NO_CAPTURES for none, nil for no match.
local NO_CAPTURES = { n = 0 }
local function captured(start, _, ...)
  if not start then return nil end
  local n = select("#", ...)
  if n == 0 then return NO_CAPTURES end
  return { n = n, ... }
end

-- What a route's options may hold, and whether a value is one of them.
local ROUTE_OPTIONS = {
  max_body = function(v) return type(v) == "number" and v >= 0 end,
  body = function(v) return v == "whole" or v == "stream" or v == "file" end,
  websocket = function(v) return type(v) == "table" end,
}
local NO_OPTIONS = {}

local function checked_options(options)
  if options == nil then return NO_OPTIONS end
  assert(type(options) == "table", "httpd.route: options must be a table")
  local copy = {}
  for key, value in pairs(options) do
    local valid = ROUTE_OPTIONS[key]
    assert(valid, "httpd.route: unknown option " .. tostring(key))
    assert(valid(value), "httpd.route: bad value for option " .. tostring(key))
    copy[key] = value
  end
  return copy
end

-- A new router. Requests that no route takes, by path or method, go to
-- fallback(req), which gives their response.
function M.new(plugin_dir, fallback)
  local methods = {}  -- method -> true, for every method a route names
  local filters = {}  -- { fn, module } in registration order
  local guards = {}   -- { fn, module } in registration order
  local modules = {}  -- module name -> true, for every plugin that registered
  local route_owners = {} -- module name -> true, for every plugin that added a route
  local index = {
    wild = {},     -- routes that any path may match
    segment = {},  -- first segment -> routes for paths with that first segment
    exact = {},    -- exact path -> routes for that path
  }
  local wild_routes, segment_routes, exact_routes = index.wild, index.segment, index.exact
  local r = { methods = methods, guards = guards }
  local error_text = single_slashed(plugin_dir)

  -- The module name of the plugin file that defined the function at `level`.
  local function caller_module(level)
    return module_name(plugin_dir, debug.getinfo(level + 1, "S").source)
  end

  -- Adds a route: requests for `method` whose decoded path matches the Lua
  -- pattern (anchored at both ends) go to handler(req, res, captures...).
  -- A GET route answers HEAD too. Routes are tried in the order added.
  -- options: max_body (bytes, in place of the setting), body ("whole",
  -- the default; "stream": the handler reads it; "file": it is written to
  -- a file first). add_route names the route's plugin by the function
  -- `level` calls above its own caller (1: the one that called the caller),
  -- for helpers that register routes on a plugin's behalf.
  local function add_route(level, method, pattern, handler, options)
    assert(type(method) == "string" and method:find(TOKEN), "httpd.route: bad method")
    assert(type(pattern) == "string", "httpd.route: pattern must be a string")
    assert(type(handler) == "function", "httpd.route: handler must be a function")
    local module = caller_module(level + 2)
    local entry = { method = method, pattern = anchored(pattern), handler = handler, module = module,
                    literal = false, options = checked_options(options), error_text = error_text }
    methods[method] = true
    index_route(index, entry)
    modules[module] = true
    route_owners[module] = true
  end

  function r.route(method, pattern, handler, options)
    add_route(1, method, pattern, handler, options)
  end
  r.add_route = add_route

  -- Adds a WebSocket route: a GET for the pattern that asks for the upgrade
  -- goes to handler(ws, req, captures...) once the guards have passed it
  -- and the handshake succeeded. options: those of tessaryd.http.websocket's
  -- handshake (protocols, origin) and max_message, idle_timeout,
  -- close_timeout in place of the settings.
  function r.websocket(pattern, handler, options)
    assert(options == nil or type(options) == "table", "httpd.websocket: options must be a table")
    add_route(1, "GET", pattern, handler, { websocket = options or {} })
  end

  -- Adds a guard: fn(req, res) runs for every request that was read as far
  -- as its head, before its route or file and before its body is read, in
  -- the order added. One that returns true has answered with res.
  function r.add_guard(fn)
    assert(type(fn) == "function", "httpd.add_guard: fn must be a function")
    local module = caller_module(2)
    guards[#guards + 1] = { fn = fn, module = module, kind = "guard", error_text = error_text }
    modules[module] = true
  end

  -- The answer of the first guard that gives one, or nil. One that raises
  -- gives a 500 (reported like a handler's failure).
  function r.run_guards(req)
    for i = 1, #guards do
      local g = guards[i]
      local res = new_response(200)
      local ok, result = pcall(g.fn, req, res)
      if not ok then return finished(g, req, res, false, result) end
      if result == true then return finished(g, req, res, true, nil) end
    end
    return nil
  end

  -- Adds a filter: fn(req, res) runs on every response before it is sent,
  -- in the order added. For a request that could not be read, req holds what
  -- was read of it.
  function r.add_filter(fn)
    assert(type(fn) == "function", "httpd.add_filter: fn must be a function")
    local module = caller_module(2)
    filters[#filters + 1] = { fn = fn, module = module }
    modules[module] = true
  end

  -- The sorted names of the plugins that registered routes or filters, and `own`.
  function r.registered_modules(own)
    local names = { own }
    for name in pairs(modules) do
      if name ~= own then names[#names + 1] = name end
    end
    table.sort(names)
    return names
  end

  -- The sorted names of the plugins that added routes.
  function r.route_modules()
    local names = {}
    for name in pairs(route_owners) do names[#names + 1] = name end
    table.sort(names)
    return names
  end

  -- The routes that may match a path, in registration order.
  local function candidate_routes(path)
    local exact = exact_routes[path]
    if exact then return exact end
    local segment = first_segment(path)
    return segment and segment_routes[segment] or wild_routes
  end

  -- The route that takes a request and the captures of its pattern; or
  -- nil and the methods of the routes that matched all but the method; or
  -- nil when no route matches (the request goes to the fallback).
  function r.find(req)
    local allowed -- made when a route matches all but the method
    local path, method = req.path, req.method
    local list = candidate_routes(path)
    for i = 1, #list do
      local route = list[i]
      local literal, captures = route.literal, nil
      if literal then
        if literal == path then captures = NO_CAPTURES end
      else
        captures = captured(path:find(route.pattern))
      end
      if captures then
        if route.method == method or (method == "HEAD" and route.method == "GET") then
          return route, captures
        end
        allowed = allowed or {}
        allowed[#allowed + 1] = route.method
      end
    end
    return nil, allowed
  end
  local find = r.find

  -- The answer to req of what find gave: the route's handler with the
  -- captures; a 405 for the methods of routes that matched all but the
  -- method; or the fallback's.
  function r.run(req, route, found)
    if found == NO_CAPTURES then return run_handler(route, req) end
    if route then return run_handler(route, req, unpack(found, 1, found.n)) end
    if found then
      local res = status_response(405)
      res.headers["Allow"] = allow_list(found)
      return res
    end
    return fallback(req)
  end
  local run = r.run

  -- The response to a request that was read whole (guards are not run).
  function r.dispatch(req)
    local route, found = find(req)
    return run(req, route, found)
  end

  -- Runs the filters from the first'th on, noting in filter_at which one runs.
  local filter_at = 0
  local function filters_from(first, req, res)
    for i = first, #filters do
      filter_at = i
      filters[i].fn(req, res)
    end
  end

  -- All filters run under one protected call; after one fails, the rest run
  -- under the next.
  function r.run_filters(req, res)
    local first = 1
    while first <= #filters do
      local ok, err = pcall(filters_from, first, req, res)
      if ok then return end
      report(filters[filter_at].module, ": filter: ", error_text(err))
      first = filter_at + 1
    end
  end

  return r
end

if jit then jit.off(true, true) end

return M
