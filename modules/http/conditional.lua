-- conditional.lua: the module tessaryd.http.conditional: validators and the preconditions of a request (RFC 9110 section 13).
--
--   local conditional = require "tessaryd.http.conditional"
--   local etag = conditional.etag(size, mtime, mtime_nsec, inode)
--   local status, use_range = conditional.evaluate(req.method, req.headers, etag, mtime)
--   -- status: nil (go on and answer), 304 or 412; use_range: whether to
--   -- honour the request's Range (false when If-Range does not match)
--
-- headers are the request's fields by lower-case name, repeated fields
-- joined by ", " as the request reader does. etag is the answer's entity
-- tag as sent (W/"..." for a weak one) or nil; last_modified its
-- modification time in whole seconds or nil; now (os.time() by default)
-- tells whether that time is a strong validator for If-Range: one that lies
-- at least a second before the answer. "*" matches when the answer has a
-- validator at all, i.e. when the resource exists.

local M = {}

local util = require "tessaryd.http.util"

local format, byte, find, sub, os = string.format, string.byte, string.find, string.sub, os
local parse_http_date = util.parse_http_date

-- A strong entity tag for a file from its facts: inode, size and the
-- modification time in seconds and nanoseconds. Decimal, since Lua 5.1's %x
-- takes a C long, 32 bits on small machines.
function M.etag(size, mtime, mtime_nsec, inode)
  return format('"%.0f-%.0f-%.0f.%09d"', inode or 0, size, mtime, mtime_nsec or 0)
end

-- Whether the entity-tag list of a field holds one that matches the answer's
-- tag, whose opaque part (quotes included) is opaque and which is weak or not. A weak comparison ignores
-- W/ on either side; a strong one needs both tags strong. The list ends at
-- the first element that is no entity tag.
local function list_matches(field, opaque, weak, strong)
  local pos, n = 1, #field
  while pos <= n do
    local s, e, w, tag = find(field, '^[ \t,]*(W?/?)("[^"]*")', pos)
    if not s or (w ~= "" and w ~= "W/") then return false end
    if tag == opaque and (not strong or (w == "" and not weak)) then return true end
    pos = e + 1
  end
  return false
end

-- Whether a field of entity tags ("*" or a list) matches the answer.
local function tags_match(field, etag, exists, strong)
  if find(field, "^[ \t]*%*[ \t]*$") then return exists end
  if not etag then return false end
  local weak = byte(etag, 1) == 87 -- W
  local opaque = weak and sub(etag, 3) or etag
  return list_matches(field, opaque, weak, strong)
end

-- What the preconditions of a request ask: nil to answer as usual, 304 or
-- 412; then whether its Range is to be honoured.
function M.evaluate(method, headers, etag, last_modified, now)
  local exists = etag ~= nil or last_modified ~= nil
  local get_or_head = method == "GET" or method == "HEAD"

  local if_match = headers["if-match"]
  if if_match then
    if not tags_match(if_match, etag, exists, true) then return 412, false end
  else
    local since = headers["if-unmodified-since"]
    since = since and last_modified and parse_http_date(since)
    if since and last_modified > since then return 412, false end
  end

  local if_none_match = headers["if-none-match"]
  if if_none_match then
    if tags_match(if_none_match, etag, exists, false) then
      return get_or_head and 304 or 412, false
    end
  elseif get_or_head then
    local since = headers["if-modified-since"]
    since = since and last_modified and parse_http_date(since)
    if since and last_modified <= since then return 304, false end
  end

  if method ~= "GET" or not headers.range then return nil, false end
  local if_range = headers["if-range"]
  if not if_range then return nil, true end
  -- One entity tag, compared strongly, or the exact date of a modification
  -- time that is a strong validator.
  if byte(if_range, 1) == 34 or find(if_range, '^W/"') then
    return nil, if_range == etag and byte(etag, 1) == 34
  end
  local date = last_modified and parse_http_date(if_range)
  return nil, date ~= nil and date == last_modified and last_modified <= (now or os.time()) - 1
end

-- A required module's functions run in the global environment, not in a
-- plugin's; under LuaJIT they run interpreted, as the dispatcher's do.
if jit then jit.off(true, true) end

return M
