-- loading_test.lua: the test kit's loader on the shared table of plugin-loading cases, which the daemon meets too.

local cjson = require "cjson"
local testkit = require "tessaryd.testkit"
local stat = require "posix.sys.stat"

local f = assert(io.open((assert(os.getenv("TESSARYD_LOADING_CASES"), "TESSARYD_LOADING_CASES"))))
local cases = cjson.decode(f:read("*a")).cases
f:close()

-- The module name the daemon gives a file's path below the plugin directory.
local function module_name(rel)
  return (rel:gsub("%.[^.]*$", ""):gsub("/", "."))
end

for _, c in ipairs(cases) do
  it(c.name, function()
    local dir = tempdir()
    local names = {}
    for rel, text in pairs(c.files) do
      local sub = rel:match("^(.*)/")
      if sub then assert(stat.mkdir(dir .. "/" .. sub)) end
      write_file(dir .. "/" .. rel, text)
      names[#names + 1] = module_name(rel)
    end
    write_file(dir .. "/probe.lua", "function accept() sockio_write(tostring(" .. c.probe .. ")) end")
    names[#names + 1] = "probe"
    -- The daemon reports a file that fails and goes on; the kit raises.
    for _, name in ipairs(names) do pcall(testkit.load_plugin, dir, name) end
    local sent = {}
    _G.sockio_write = function(s) sent[#sent + 1] = s return #s end
    probe.accept()
    _G.sockio_write = nil
    for _, name in ipairs(names) do _G[name:match("^[^.]+")] = nil end
    eq(table.concat(sent), c.want, c.name)
  end)
end
