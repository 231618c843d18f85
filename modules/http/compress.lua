-- compress.lua: the module tessaryd.http.compress: gzip coding of answers (lua-zlib).
--
--   local compress = require "tessaryd.http.compress"
--   if compress.accepts_gzip(req.headers["accept-encoding"])
--      and compress.wanted(settings, res.status, type, coding, #res.body, ranged) then
--     res.body = compress.gzip(res.body)
--   end
--
-- settings: compress (on unless false), compress_types (a space-separated
-- list of media types, "text/*" for a whole top-level type and "+json" for a
-- structured-syntax suffix) and compress_min_size (bytes); compress.DEFAULTS
-- holds their defaults. zlib is loaded at the first gzip call: the daemon's
-- parent maps only what every worker needs, since each fork copies its maps.

local M = {}

local type, tonumber, require, find, lower, match, gmatch =
  type, tonumber, require, string.find, string.lower, string.match, string.gmatch

M.DEFAULTS = {
  compress = true,
  compress_types = "text/* application/json application/javascript application/xml"
    .. " image/svg+xml +json +xml",
  compress_min_size = 1024,
}

-- The weight of an Accept-Encoding element's parameters: 1 without q, nil
-- for a q that is no qvalue (the element is then ignored).
local function weight(params)
  local q = match(params, "^.-;[ \t]*[qQ][ \t]*=[ \t]*([%d%.]+)[ \t]*$")
  if not q then
    return not find(params, "[qQ][ \t]*=") and 1 or nil
  end
  q = find(q, "^[01]%.?%d?%d?%d?$") and tonumber(q)
  return q and q <= 1 and q or nil
end

-- Whether an Accept-Encoding field value (or nil) accepts gzip: gzip or
-- x-gzip with a weight above 0, else "*" above 0 when neither is named. No
-- field, or an empty one, asks for no coding: the answer goes uncoded.
function M.accepts_gzip(field)
  if not field or not (find(field, "[gG][zZ][iI][pP]") or find(field, "*", 1, true)) then
    return false
  end
  local named, any
  for element in gmatch(field, "[^,]+") do
    local coding, params = match(element, "^[ \t]*([^ \t;]+)[ \t]*(.*)$")
    if coding then
      coding = lower(coding)
      local w = params == "" and 1 or weight(params)
      if w then
        if coding == "gzip" or coding == "x-gzip" then
          if w > 0 then return true end
          named = true
        elseif coding == "*" then
          any = w > 0
        end
      end
    end
  end
  return not named and any == true
end

-- A media-type matcher for a compress_types text, remembered for the last
-- text seen (settings change seldom).
local types_text, exact, prefixes, suffixes
local function learn(text)
  types_text, exact, prefixes, suffixes = text, {}, {}, {}
  for t in gmatch(lower(text), "%S+") do
    if find(t, "/%*$") then prefixes[#prefixes + 1] = t:sub(1, -2)
    elseif t:byte(1) == 43 then suffixes[#suffixes + 1] = t
    else exact[t] = true end
  end
end

-- Whether a Content-Type value names a type of the compress_types text.
function M.compressible_type(content_type, text)
  if type(content_type) ~= "string" then return false end
  if text ~= types_text then learn(text) end
  local mt = lower(match(content_type, "^[ \t]*([^; \t]*)"))
  if exact[mt] then return true end
  for i = 1, #prefixes do
    local p = prefixes[i]
    if mt:sub(1, #p) == p and #mt > #p then return true end
  end
  for i = 1, #suffixes do
    local s = suffixes[i]
    if #mt > #s and mt:sub(-#s) == s then return true end
  end
  return false
end

-- Whether an answer is to be gzip-coded when the request accepts it: its
-- status has a body and is no 206, it has no Content-Encoding yet, the
-- request asked for no range, and its type and size are as the settings say.
function M.wanted(settings, status, content_type, content_encoding, size, ranged)
  local on = settings.compress
  if on == false or on == 0 or on == "0" or ranged or content_encoding then return false end
  if status == 206 or status == 204 or status == 304 or status < 200 then return false end
  local min = tonumber(settings.compress_min_size) or M.DEFAULTS.compress_min_size
  if size < min then return false end
  return M.compressible_type(content_type, settings.compress_types or M.DEFAULTS.compress_types)
end

local zlib

-- The gzip coding of a string (level 1-9, 6 by default).
function M.gzip(s, level)
  zlib = zlib or require "zlib"
  -- Window 15 bits plus 16: a gzip header and trailer around the deflate data.
  local out = zlib.deflate(level or 6, 31)(s, "finish")
  return out
end

-- A required module's functions run in the global environment, not in a
-- plugin's; under LuaJIT they run interpreted, as the dispatcher's do.
if jit then jit.off(true, true) end

return M
