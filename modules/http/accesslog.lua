-- accesslog.lua: the module tessaryd.http.accesslog: one line a request in the Combined Log Format, to syslog or a file.
--
--   local accesslog = require "tessaryd.http.accesslog"
--   local log = accesslog.new(settings, sockconn.log.syslog)
--   log.log(req, res)
--
-- settings.access_log ("syslog", "off" or a file's path) and
-- settings.trusted_proxy are read at every request; without a syslog
-- function the syslog lines go to standard error.

local M = {}

local util = require "tessaryd.http.util"

local pcall, tostring, io, os, string = pcall, tostring, io, os, string
local MONTHS = util.MONTHS

-- A field of a log line: quotes, backslashes and bytes that are not
-- printable ASCII escaped, "-" for nothing.
function M.log_text(s)
  if not s or s == "" then return "-" end
  return (s:gsub('[%c"\\\127-\255]', function(c)
    if c == '"' or c == "\\" then return "\\" .. c end
    return string.format("\\x%02x", c:byte())
  end))
end

-- The client's address: the peer's, or, when the peer is the trusted proxy,
-- the last address in its X-Forwarded-For (the one that proxy added itself;
-- anything before it came from the client and proves nothing).
function M.client_address(req, proxy)
  local peer = req.peer and req.peer.address
  if not peer or proxy == "" or peer ~= proxy then return peer end
  local forwarded = req.headers and req.headers["x-forwarded-for"]
  local last = forwarded and forwarded:match("([^,%s]+)%s*$")
  if last and last:match("^[%x:.]+$") then return last end
  return peer
end

local log_text, client_address = M.log_text, M.client_address

-- The line of one answered request, in the Combined Log Format, at time t;
-- req.client, or else the client by client_address with `proxy`.
local stamp_second, stamp_text
function M.line(req, res, t, proxy)
  if t ~= stamp_second then
    local d = os.date("*t", t)
    stamp_second, stamp_text = t, string.format("%02d/%s/%04d:%02d:%02d:%02d %s",
      d.day, MONTHS[d.month], d.year, d.hour, d.min, d.sec, os.date("%z", t))
  end
  local stamp = stamp_text
  local h = req.headers or {}
  return string.format('%s - - [%s] "%s" %d %s "%s" "%s"',
    req.client or client_address(req, proxy) or "-", stamp, log_text(req.line), res.status,
    res.sent and res.sent > 0 and string.format("%d", res.sent) or "-",
    log_text(h["referer"]), log_text(h["user-agent"]))
end

local access_line = M.line

-- A writer of the access log; its log(req, res) logs an answered request.
function M.new(settings, syslog)
  local log = {}
  local log_failed = false

  local function write_log(line)
    local target = settings.access_log
    if target == "off" or target == false then return end
    if target == nil or target == "syslog" then
      if syslog then syslog(line) else io.stderr:write(line .. "\n") end
      return
    end
    local f, err = io.open(target, "a")
    if not f then error(err, 0) end
    -- One write, which O_APPEND places whole after what other workers wrote.
    f:setvbuf("full", #line + 2)
    local ok, werr = f:write(line, "\n")
    f:close()
    if not ok then error(werr, 0) end
  end

  local function log_line(req, res)
    write_log(access_line(req, res, os.time(), settings.trusted_proxy))
  end

  -- Logs an answered request; a failure is reported once a connection and
  -- never reaches the request.
  function log.log(req, res)
    local target = settings.access_log
    if target == "off" or target == false then return end
    local ok, err = pcall(log_line, req, res)
    if not ok and not log_failed then
      log_failed = true
      util.report("httpd", "access log: ", tostring(err))
    end
  end

  return log
end

if jit then jit.off(true, true) end

return M
