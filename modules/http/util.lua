-- util.lua: the module tessaryd.http.util: reason phrases, tokens, HTTP dates, escapes, forms and small helpers of the web server.

local M = {}

local type, pairs, ipairs, tostring, tonumber = type, pairs, ipairs, tostring, tonumber
local string, math, os = string, math, os

-- The reason phrases by status code (tessaryd.http.status has them all).
M.REASONS = require("tessaryd.http.status").PHRASES

-- Methods that HTTP defines; any other one gets 501 unless a route names it.
-- CONNECT is among the others: this server is no proxy and opens no tunnels.
M.STANDARD_METHODS = {
  GET = true, HEAD = true, POST = true, PUT = true, DELETE = true,
  OPTIONS = true, PATCH = true, TRACE = true,
}

-- A whole token, and a token at the start of a text.
M.TOKEN = "^[%w!#%$%%&'%*%+%-%.%^_`|~]+$"
M.TOKEN_AT = "^[%w!#%$%%&'%*%+%-%.%^_`|~]+"
local TOKEN = M.TOKEN

-- make(key), remembered for up to 256 keys: a worker meets few distinct
-- ones (header names, files, modification times), but nothing bounds what
-- clients send.
function M.remembered(make)
  local known, count = {}, 0
  return function(key)
    local value = known[key]
    if value == nil then
      value = make(key)
      if count < 256 then
        known[key] = value
        count = count + 1
      end
    end
    return value
  end
end

-- A header name's lower case, or false for a name that is no token.
M.checked_name = M.remembered(function(name)
  return type(name) == "string" and name:find(TOKEN) ~= nil and name:lower()
end)

-- The bytes of a report that could forge or break a line (control bytes,
-- backslashes and bytes that are not ASCII), escaped as \xHH.
local function escape_report(c)
  return string.format("\\x%02x", c:byte())
end

-- One line "prefix: text" on standard error. What comes from a client (a
-- path, a header's name, an error that quotes them) is escaped, so that it
-- cannot start a line of its own.
function M.report(prefix, ...)
  io.stderr:write(prefix, ": ", (table.concat({ ... }):gsub("[%c\\\128-\255]", escape_report)), "\n")
end

-- Sends all of s through write (like sockio_write); false when a write failed.
function M.write_all(write, s)
  local sent = 1
  while sent <= #s do
    local n = write(sent == 1 and s or s:sub(sent))
    if not n or n <= 0 then return false end
    sent = sent + n
  end
  return true
end

local DAYS = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" }
local DAY_NAMES = { "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday" }
local MONTHS = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" }
local MONTH_NUMBER = {}
for i, name in ipairs(MONTHS) do MONTH_NUMBER[name] = i end
M.MONTHS = MONTHS

-- An HTTP date (IMF-fixdate) for a time in seconds since the epoch.
local function http_date(t)
  local d = os.date("!*t", t)
  return string.format("%s, %02d %s %04d %02d:%02d:%02d GMT",
    DAYS[d.wday], d.day, MONTHS[d.month], d.year, d.hour, d.min, d.sec)
end
M.http_date = http_date

-- The Date header's text for now, made once a second: a kept connection
-- answers many requests within one.
local date_second, date_text
function M.current_http_date()
  local t = os.time()
  if t ~= date_second then date_second, date_text = t, http_date(t) end
  return date_text
end

local MONTH_DAYS = { 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 }

local function leap(year)
  return year % 4 == 0 and (year % 100 ~= 0 or year % 400 == 0)
end

-- Seconds since the epoch of a UTC calendar time (days-from-civil); nil
-- for a day the month does not have.
local function utc_seconds(year, month, day, hour, min, sec)
  if month < 1 or month > 12 or day < 1 or day > MONTH_DAYS[month] or hour > 23 or min > 59 or sec > 60
      or (month == 2 and day == 29 and not leap(year)) then
    return nil
  end
  local y = month <= 2 and year - 1 or year
  local era = math.floor(y / 400)
  local yoe = y - era * 400
  local mp = (month + 9) % 12
  local doy = math.floor((153 * mp + 2) / 5) + day - 1
  local doe = yoe * 365 + math.floor(yoe / 4) - math.floor(yoe / 100) + doy
  local days = era * 146097 + doe - 719468
  return ((days * 24 + hour) * 60 + min) * 60 + sec
end

-- A two-digit year as the most recent year with those digits that is not
-- more than 50 years ahead of now.
local function full_year(yy)
  local this_year = tonumber(os.date("!%Y"))
  local year = this_year - this_year % 100 + yy
  if year > this_year + 50 then year = year - 100 end
  return year
end

-- Seconds since the epoch of an HTTP date in any of its three forms, or nil;
-- also nil when its weekday is not the date's.
function M.parse_http_date(s)
  local wday, day, mon, year, h, m, sec =
    s:match("^(%a%a%a), (%d%d) (%a%a%a) (%d%d%d%d) (%d%d):(%d%d):(%d%d) GMT$")
  local names = DAYS
  if not day then -- the obsolete RFC 850 form, two-digit year
    wday, day, mon, year, h, m, sec =
      s:match("^(%a+), (%d%d)%-(%a%a%a)%-(%d%d) (%d%d):(%d%d):(%d%d) GMT$")
    if year then year, names = full_year(tonumber(year)), DAY_NAMES end
  end
  if not day then -- the asctime form
    wday, mon, day, h, m, sec, year =
      s:match("^(%a%a%a) (%a%a%a) ([ %d]%d) (%d%d):(%d%d):(%d%d) (%d%d%d%d)$")
  end
  local month = mon and MONTH_NUMBER[mon]
  if not month then return nil end
  local t = utc_seconds(tonumber(year), month, tonumber(day), tonumber(h), tonumber(m), tonumber(sec))
  -- 1 January 1970 was a Thursday.
  if not t or names[(math.floor(t / 86400) + 4) % 7 + 1] ~= wday then return nil end
  return t
end

local HTML_ESCAPES = { ["&"] = "&amp;", ["<"] = "&lt;", [">"] = "&gt;",
                       ['"'] = "&quot;", ["'"] = "&#39;" }

-- Text made safe to stand in HTML, in element content and in quoted attributes.
function M.escape_html(s)
  return (tostring(s):gsub("[&<>\"']", HTML_ESCAPES))
end

local function hex_char(h) return string.char(tonumber(h, 16)) end

-- Percent-decoding; nil when a '%' is not followed by two hex digits.
local function percent_decode(s)
  if s:find("%%%X") or s:find("%%%x%X") or s:find("%%.?$") then return nil end
  return (s:gsub("%%(%x%x)", hex_char))
end
M.percent_decode = percent_decode

-- The fields of an application/x-www-form-urlencoded text: name -> value
-- (the last value of a repeated name) and, in order, { name, value } pairs.
function M.parse_form(s)
  local fields, list = {}, {}
  for pair in (s or ""):gmatch("[^&]+") do
    local name, value = pair:match("^([^=]*)=?(.*)$")
    name = percent_decode((name:gsub("%+", " ")))
    value = percent_decode((value:gsub("%+", " ")))
    if name and value then
      fields[name] = value
      list[#list + 1] = { name, value }
    end
  end
  return fields, list
end

-- A header of a response record, its name compared without regard to case.
function M.get_header(res, name)
  name = name:lower()
  local n = #name
  for k, v in pairs(res.headers) do
    if #k == n and k:lower() == name then return v end
  end
  return nil
end

-- A required module's functions run in the global environment, not in a
-- plugin's; under LuaJIT they run interpreted, as the dispatcher's do.
if jit then jit.off(true, true) end

return M
