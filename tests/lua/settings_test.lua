-- settings_test.lua: tessaryd.settings on a section of the tests' configuration package, its forms and its reports.

local config = require "tessaryd.settings"

local DEFAULTS = { count = 1, ratio = 1, flag = true, name = "default", bad_number = 7,
                   bad_flag = false, many = "one", missing = "kept" }

it("options of the defaults' forms replace them; others are reported and the default kept", function()
  local values
  local err = capture_stderr(function() values = config.read("probe", DEFAULTS) end)
  eq(values.count, 12, "number")
  eq(values.ratio, 0.5, "fraction")
  eq(values.flag, false, "boolean")
  eq(values.name, "probe text", "text")
  eq(values.bad_number, 7, "a number that is none")
  eq(values.bad_flag, false, "a boolean that is none")
  eq(values.many, "one", "a list for text")
  eq(values.missing, "kept", "a missing option")
  eq(values.other, nil, "an option without a default")
  eq(err, "probe: tessaryd.probe.bad_flag: 'maybe' is not 1, 0, true, false, yes, no, on or off; the default false stays\n"
    .. "probe: tessaryd.probe.bad_number: '12a' is not a number; the default 7 stays\n"
    .. "probe: tessaryd.probe.many: a list is not text; the default one stays\n", "reports")
  eq(DEFAULTS.count, 1, "the defaults' table is left alone")
end)

it("a form for a setting without a default, another prefix, a missing section", function()
  local values
  local err = capture_stderr(function()
    values = config.read("probe", { limit = 3 }, { forms = { count = "string", flag = "boolean" }, name = "mine" })
  end)
  eq(values.count, "12", "count as text")
  eq(values.flag, false, "flag without a default")
  eq(values.limit, 3, "limit")
  eq(err, "", "no report")
  values = config.read("no_such_section", { limit = 3 })
  eq(values.limit, 3, "a missing section keeps the defaults")
end)
