-- cookie.lua: the module tessaryd.http.cookie: a request's cookies and the Set-Cookie field of a response (RFC 6265).
--
--   local cookie = require "tessaryd.http.cookie"
--   local jar = cookie.parse(req.headers.cookie)          -- name -> value
--   local value, err = cookie.format("sid", token, { secure = true, max_age = 3600 })
--   local gone = cookie.expired("sid")                    -- removes it in the browser
--
-- parse takes a Cookie field value, or a list of them, or nil. Pairs are
-- separated by ";", blanks around them ignored; a value in double quotes loses
-- them; a pair with no "=" (or no name) is skipped; of a name sent twice the
-- first wins, since a browser sends the cookie of the longest path first.
-- Values are given as sent, not decoded.
--
-- format checks the name (a token) and the value (cookie-octets, optionally
-- in double quotes) and the attributes, and returns the field value or nil
-- and a message. Attributes, all optional:
--   path      default "/"; false leaves it out
--   domain    a host name
--   max_age   whole seconds
--   expires   seconds since the epoch, sent as an HTTP date
--   secure    false by default
--   http_only true by default; false leaves it out
--   same_site "Strict", "Lax" (the default), "None" (needs secure), or false
-- The prefixes "__Secure-" and "__Host-" of a name get the checks browsers
-- apply to them, so that a cookie the browser would drop is refused here.
-- expired(name, attributes) is the value that expires it at once: Max-Age=0
-- and an Expires in the past, with the same path and domain as the cookie.

local M = {}

local util = require "tessaryd.http.util"

local type, next, tostring, math = type, next, tostring, math
local http_date = util.http_date

local TOKEN = "^[%w!#%$%%&'%*%+%-%.%^_`|~]+$"
-- cookie-value: cookie-octets (no controls, blank, DQUOTE, comma, semicolon
-- or backslash), optionally in one pair of double quotes.
local COOKIE_VALUE = '^"?[!#-+%-./0-9:<-Z%[%]^-~]*"?$'
local HOST = "^%.?[%w%-]+[%w%-%.]*$"

local function parse_field(s, jar)
  local pos, n = 1, #s
  while pos <= n do
    local stop = s:find(";", pos, true) or n + 1
    local name, value = s:sub(pos, stop - 1):match("^[ \t]*([^=]-)[ \t]*=[ \t]*(.-)[ \t]*$")
    if name and name ~= "" and jar[name] == nil then
      if #value >= 2 and value:byte(1) == 34 and value:byte(-1) == 34 then value = value:sub(2, -2) end
      jar[name] = value
    end
    pos = stop + 1
  end
end

-- The cookies of a request: a table name -> value, empty when there are none.
function M.parse(field)
  local jar = {}
  if type(field) == "string" then
    parse_field(field, jar)
  elseif type(field) == "table" then
    for i = 1, #field do parse_field(field[i], jar) end
  end
  return jar
end

local KNOWN = { path = true, domain = true, max_age = true, expires = true,
                secure = true, http_only = true, same_site = true }
local SAME_SITE = { Strict = true, Lax = true, None = true }
local NO_ATTRIBUTES = {}

-- Checks the attributes; the Path (nil for none) or nil and a message.
local function checked(name, a)
  for key in next, a do
    if not KNOWN[key] then return nil, "unknown cookie attribute " .. tostring(key) end
  end
  local path = a.path
  if path == nil then path = "/" end
  if path and (type(path) ~= "string" or path:byte(1) ~= 47 or path:find("[%z\1-\31\127;]")) then
    return nil, "cookie path must start with / and hold no control or ;"
  end
  local domain = a.domain
  if domain ~= nil and (type(domain) ~= "string" or not domain:find(HOST)) then
    return nil, "cookie domain must be a host name"
  end
  local max_age = a.max_age
  if max_age ~= nil and (type(max_age) ~= "number" or max_age ~= math.floor(max_age)
                          or not (math.abs(max_age) <= 2 ^ 53)) then
    return nil, "cookie max_age must be whole seconds"
  end
  local expires = a.expires
  -- Up to the last second of year 9999, the last an HTTP date can name.
  if expires ~= nil and (type(expires) ~= "number" or not (expires >= 0 and expires <= 253402300799)) then
    return nil, "cookie expires must be seconds since the epoch"
  end
  local same_site = a.same_site
  if same_site == nil then same_site = "Lax" end
  if same_site and not SAME_SITE[same_site] then
    return nil, "cookie same_site must be Strict, Lax, None or false"
  end
  if same_site == "None" and not a.secure then
    return nil, "cookie same_site None needs secure"
  end
  if (name:find("^__Secure%-") or name:find("^__Host%-")) and not a.secure then
    return nil, "a cookie named __Secure- or __Host- needs secure"
  end
  if name:find("^__Host%-") and (domain ~= nil or path ~= "/") then
    return nil, "a cookie named __Host- needs path / and no domain"
  end
  return path or nil, nil, same_site
end

-- The value of a Set-Cookie field, or nil and a message.
function M.format(name, value, attributes)
  if type(name) ~= "string" or not name:find(TOKEN) then
    return nil, "cookie name must be a token"
  end
  if type(value) ~= "string" or not value:find(COOKIE_VALUE)
     or (value:find('^"') ~= nil) ~= (#value >= 2 and value:find('"$') ~= nil) then
    return nil, "cookie value must be cookie-octets (no controls, blank, \" , ; or \\)"
  end
  local a = attributes or NO_ATTRIBUTES
  if type(a) ~= "table" then return nil, "cookie attributes must be a table" end
  local path, err, same_site = checked(name, a)
  if err then return nil, err end
  local s = name .. "=" .. value
  if path then s = s .. "; Path=" .. path end
  if a.domain then s = s .. "; Domain=" .. a.domain end
  if a.max_age then s = s .. "; Max-Age=" .. string.format("%.0f", a.max_age) end
  if a.expires then s = s .. "; Expires=" .. http_date(a.expires) end
  if a.secure then s = s .. "; Secure" end
  if a.http_only ~= false then s = s .. "; HttpOnly" end
  if same_site then s = s .. "; SameSite=" .. same_site end
  return s
end

-- The value of a Set-Cookie field that removes the cookie `name`, or nil and
-- a message. Only path, domain, secure, http_only and same_site are taken
-- from attributes: the browser matches the old cookie by name, path and domain.
function M.expired(name, attributes)
  local a = attributes or NO_ATTRIBUTES
  if type(a) ~= "table" then return nil, "cookie attributes must be a table" end
  return M.format(name, "", { path = a.path, domain = a.domain, secure = a.secure,
                              http_only = a.http_only, same_site = a.same_site,
                              max_age = 0, expires = 0 })
end

-- A required module's functions run in the global environment, not in a
-- plugin's; under LuaJIT they run interpreted, as the dispatcher's do.
if jit then jit.off(true, true) end

return M
