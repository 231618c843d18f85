-- settings.lua: the module tessaryd.settings: a plugin's settings from its section of the configuration package, with typed defaults.
--
--   local settings = require "tessaryd.settings"
--   local my = settings.read("counter", { greeting = "Hello", limit = 10 })
--
-- The options of section `section` in package "tessaryd" replace the
-- defaults of the same names; each must have the form of its default (a
-- number, a boolean written 1, 0, true, false, yes, no, on or off, or
-- text). A value of another form is reported on standard error and the
-- default kept; options of other names are left alone. The package is read
-- as the daemon reads it: committed, plus the changes saved under
-- /var/state; never the changes of uci's default save directory /tmp/.uci,
-- and never a package in the override directory /var/run/uci.

local M = {}

local type, pairs, ipairs, pcall, tostring, tonumber = type, pairs, ipairs, pcall, tostring, tonumber
local string, table, io, math = string, table, io, math

local BOOLEANS = { ["1"] = true, ["true"] = true, yes = true, on = true,
                   ["0"] = false, ["false"] = false, no = false, off = false }
local FORM_NAMES = { number = "a number", boolean = "1, 0, true, false, yes, no, on or off" }

-- The value of an option's text in a form, or nil when it has not that form.
function M.value(form, text)
  if type(text) ~= "string" then return nil end
  if form == "number" then
    return text:match("^%d+%.?%d*$") and tonumber(text)
  elseif form == "boolean" then
    return BOOLEANS[text]
  end
  return text
end
local value_of = M.value

-- Where packages and their saved changes are read from: confdir (nil: the
-- library's default, UCI_CONFDIR or else /etc/config) and saved (the
-- directory of saved changes; false: none). The daemon's places unless a
-- test kit names others with use().
local places = { confdir = nil, saved = "/var/state" }

function M.use(confdir, saved)
  places.confdir, places.saved = confdir, saved or false
end

-- A cursor with the daemon's view of the packages: saved changes are read
-- from /var/state (the daemon's save directory, named with its "/", and its
-- one history path, without), nothing from /tmp/.uci or an override
-- directory. A save directory below /dev/null holds nothing, which gives a
-- view without saved changes.
local function cursor(uci)
  local saved = places.saved
  local c = uci.cursor(places.confdir, saved and saved .. "/" or "/dev/null/")
  c:set_conf2dir("")
  if saved then c:add_history(saved) end
  return c
end

-- The section's options as a table, or nil (and the reason) when the
-- configuration cannot be read.
function M.section(package, section)
  local has_uci, uci = pcall(require, "uci")
  if not has_uci then return nil, uci end
  local options = cursor(uci):get_all(package, section)
  return type(options) == "table" and options or {}
end

-- The decimal number at the start of text as the daemon reads it (strtol):
-- leading white space and one sign taken, the rest ignored, 0 without
-- digits, an int's limits at most.
local function daemon_int(text, default)
  if type(text) ~= "string" then return default end
  local digits = text:match("^%s*([+-]?%d+)")
  local n = digits and tonumber(digits) or 0
  return math.max(-2147483648, math.min(2147483647, n))
end

-- The daemon's arguments from /proc/self/cmdline (argv[0] first), or nil
-- when it cannot be read.
function M.command_line()
  local f = io.open("/proc/self/cmdline", "rb")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  local args = {}
  for arg in text:gmatch("([^%z]*)%z") do args[#args + 1] = arg end
  return args
end

-- The daemon's own settings as its start-up takes them, { path, port,
-- timeout }: from section "tessaryd" of package "tessaryd" with their
-- defaults (port 8080 when the package cannot be read), and with exactly
-- one argument in `args` (the process's command line unless given, argv[0]
-- first) that argument as the directory and port 8080.
function M.daemon(args)
  local path, port, timeout = nil, 8080, 90
  local has_uci, uci = pcall(require, "uci")
  local c = has_uci and cursor(uci)
  if c and c:load("tessaryd") then
    local options = c:get_all("tessaryd", "tessaryd") or {}
    path = type(options.path) == "string" and options.path or nil
    port = daemon_int(options.port, 80)
    timeout = daemon_int(options.timeout, 90)
  end
  args = args or M.command_line() or {}
  if #args == 2 then path, port = args[2], 8080 end
  return { path = path or "/usr/lib/tessaryd/plugins/", port = port, timeout = timeout }
end

-- A new table of the defaults with the section's values in their place.
-- options: package ("tessaryd" unless given), forms (name -> "number",
-- "boolean" or "string", for a setting whose default is nil), name (the
-- prefix of reports; the section's name unless given).
function M.read(section, defaults, options)
  options = options or {}
  local package, who = options.package or "tessaryd", options.name or section
  local values, forms, names = {}, {}, {}
  for name, default in pairs(defaults) do values[name] = default end
  for name, form in pairs(options.forms or {}) do forms[name] = form end
  for name, default in pairs(defaults) do forms[name] = forms[name] or type(default) end
  for name in pairs(forms) do names[#names + 1] = name end
  table.sort(names)
  local found, err = M.section(package, section)
  if not found then
    io.stderr:write(who, ": ", tostring(err),
      "\n", who, ": without the Lua module uci the settings keep their defaults\n")
    return values
  end
  for _, name in ipairs(names) do
    local text = found[name]
    if text ~= nil then
      local value = value_of(forms[name], text)
      if value == nil then
        local shown = type(text) == "string" and "'" .. text .. "'" or "a list"
        io.stderr:write(string.format("%s: %s.%s.%s: %s is not %s; the default %s stays\n",
          who, package, section, name, shown, FORM_NAMES[forms[name]] or "text", tostring(defaults[name])))
      else
        values[name] = value
      end
    end
  end
  return values
end

return M
