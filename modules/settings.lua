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
-- /var/state.

local M = {}

local type, pairs, ipairs, pcall, tostring, tonumber = type, pairs, ipairs, pcall, tostring, tonumber
local string, table, io = string, table, io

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

-- The section's options as a table, or nil (and the reason) when the
-- configuration cannot be read.
function M.section(package, section)
  local has_uci, uci = pcall(require, "uci")
  if not has_uci then return nil, uci end
  -- The daemon's own view: saved changes are read from, and saved into, /var/state.
  local cursor = uci.cursor(nil, "/var/state/")
  cursor:add_history("/var/state")
  local options = cursor:get_all(package, section)
  return type(options) == "table" and options or {}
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
