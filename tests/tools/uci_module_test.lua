-- uci_module_test.lua: the Lua module uci on copies of the device samples in a fresh temporary directory; results compared as exact text.
-- arg[1]: the directory of the samples. UCI_CONFDIR points there too.

local samples = assert(arg[1], "the samples directory")
local uci = require "uci"

local failures, count = 0, 0

-- A value as text: tables with sorted keys, several results joined by ", ".
local function show(v)
	if type(v) ~= "table" then
		return type(v) == "string" and string.format("%q", v) or tostring(v)
	end
	local keys = {}
	for k in pairs(v) do keys[#keys + 1] = k end
	table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
	local parts = {}
	for _, k in ipairs(keys) do
		parts[#parts + 1] = (type(k) == "number" and "" or k .. "=") .. show(v[k])
	end
	return "{" .. table.concat(parts, " ") .. "}"
end

local function results(...)
	local parts = {}
	for i = 1, select("#", ...) do parts[i] = show((select(i, ...))) end
	return table.concat(parts, ", ")
end

-- Each case: a name, a function, the text of its results.
local function check(cases)
	for _, case in ipairs(cases) do
		count = count + 1
		local ok, got = pcall(function() return results(case[2]()) end)
		if not ok then got = "raised: " .. tostring(got) end
		if got ~= case[3] then
			failures = failures + 1
			io.stderr:write(string.format("FAIL %s\n  expected: %s\n  got:      %s\n", case[1], case[3], got))
		end
	end
end

-- What an error raised by fn says, without the position.
local function raised(fn)
	local ok, err = pcall(fn)
	return ok and "no error" or (tostring(err):gsub("^[^:]*:%d+: ", ""))
end

local function read(path)
	local f = assert(io.open(path))
	local text = f:read("*a")
	f:close()
	return text
end

local function write(path, text)
	local f = assert(io.open(path, "w"))
	f:write(text)
	f:close()
end

local root = os.tmpname()
os.remove(root)
assert(os.execute(string.format("mkdir -p '%s/conf' '%s/save' '%s/overlay' && cp '%s/dhcp' '%s/firewall' '%s/conf/'",
	root, root, root, samples, samples, root)) == 0)
local conf, save = root .. "/conf", root .. "/save"
write(conf .. "/net", [[
config interface lan
	option proto static
	list dns 10.0.0.1
	option name "it's"
]])

local c = uci.cursor(conf, save)

check {
	{"get option", function() return c:get("dhcp", "lan", "start") end, '"100"'},
	{"get tuple", function() return c:get("dhcp.lan.start") end, '"100"'},
	{"get section", function() return c:get("dhcp", "lan") end, '"dhcp", "lan"'},
	{"get reference", function() return c:get("dhcp.@dnsmasq[0]") end, '"dnsmasq", "cfg02770f"'},
	{"get last", function() return c:get("dhcp", "@dhcp[-1]", "interface") end, '"wan"'},
	{"get list", function() return c:get("firewall", "@zone[1]", "network") end, '{"wan" "wan6"}'},
	{"get package", function() return c:get("dhcp") end, 'nil, "uci: Invalid argument"'},
	-- A section that is not there makes the request invalid, however it is named.
	{"get missing section", function() return c:get("dhcp", "nope") end, 'nil, "uci: Invalid argument"'},
	{"get missing section, with option", function() return c:get("dhcp", "nope", "start") end,
		'nil, "uci: Invalid argument"'},
	{"get missing section, tuple", function() return c:get("dhcp.nope") end, 'nil, "uci: Invalid argument"'},
	{"get reference out of range", function() return c:get("firewall", "@zone[7]") end,
		'nil, "uci: Invalid argument"'},
	{"get missing option", function() return c:get("dhcp.lan.nope") end, 'nil, "uci: Entry not found"'},
	{"get missing package", function() return c:get("nopkg", "x", "y") end, 'nil, "uci: Entry not found"'},
	{"get bad name", function() return c:get("dhcp.lan.bad-opt") end, 'nil, "uci: Parse error"'},
	{"get bad reference", function() return c:get("dhcp", "@dhcp[x]") end, 'nil, "uci: Invalid argument"'},
	{"get no argument", function() return raised(function() local v = c:get() return v end) end,
		'"bad argument #1 to \'get\' (string expected, got no value)"'},
	{"get_all section", function() return c:get_all("dhcp", "lan") end,
		'{.anonymous=false .name="lan" .type="dhcp" interface="lan" leasetime="12h" limit="150" start="100"}'},
	{"get_all option", function() return c:get_all("firewall.@zone[1].network") end, '{"wan" "wan6"}'},
	{"get_all package", function()
		local all = c:get_all("dhcp")
		return all.wan, all.cfg02770f[".index"], all.cfg02770f[".anonymous"]
	end, '{.anonymous=false .index=2 .name="wan" .type="dhcp" ignore="1" interface="wan"}, 0, true'},
	{"get_all missing", function() return c:get_all("dhcp", "nope") end, 'nil, "uci: Entry not found"'},
	{"foreach by type", function()
		local seen = {}
		local ran = c:foreach("dhcp", "dhcp", function(s) seen[#seen + 1] = s[".name"] .. "@" .. s[".index"] end)
		return ran, seen
	end, 'true, {"lan@1" "wan@2"}'},
	{"foreach stops on false", function()
		local n = 0
		local ran = c:foreach("firewall", nil, function() n = n + 1 return false end)
		return ran, n
	end, 'true, 1'},
	{"foreach goes on after nil", function()
		local n = 0
		c:foreach("firewall", "rule", function() n = n + 1 return nil end)
		return n
	end, '3'},
	{"foreach no match", function() return c:foreach("dhcp", "nothing", function() end) end, 'false'},
	{"foreach missing package", function() return c:foreach("nopkg", nil, function() end) end, 'false'},
	{"foreach not a function", function() return raised(function() c:foreach("dhcp", nil, 1) end) end,
		'"Invalid argument"'},
	{"list_configs", function() return c:list_configs() end, '{"dhcp" "firewall" "net"}'},
	{"directories", function() return c:get_confdir() == conf, c:get_savedir() == save, c:get_conf2dir() end,
		'true, true, "/var/run/uci"'},
	{"default directory from UCI_CONFDIR", function() return uci.cursor(nil, save):get("dhcp", "lan", "start") end,
		'"100"'},
	{"module functions", function()
		uci.set_confdir(conf)
		uci.set_savedir(save)
		local v = uci.get("dhcp.lan.limit")
		uci.close()
		return v, uci.get_savedir()
	end, '"150", "/tmp/.uci"'},
}

-- Edits stay in the cursor until saved or committed.
local other = uci.cursor(conf, save)
check {
	{"set option", function() return c:set("net", "lan", "proto", "dhcp"), c:get("net.lan.proto") end, 'true, "dhcp"'},
	{"set tuple", function() return c:set("net.lan.mtu=1500") end, 'true'},
	{"set section", function() return c:set("net", "wan", "interface"), c:get("net", "wan") end,
		'true, "interface", "wan"'},
	{"set one-item list", function() return c:set("net", "lan", "dns", {"9.9.9.9"}), c:get("net.lan.dns") end,
		'true, {"9.9.9.9"}'},
	{"set list", function() return c:set("net", "lan", "ntp", {"a", "b"}), c:get("net.lan.ntp") end,
		'true, {"a" "b"}'},
	{"set empty table", function() return raised(function() c:set("net", "lan", "x", {}) end) end,
		'"Cannot set an uci option to an empty table value"'},
	{"set two arguments", function() return c:set("net", "lan") end, 'false, "uci: Invalid argument"'},
	{"set missing section", function() return c:set("net", "nope", "x", "1") end, 'false, "uci: Invalid argument"'},
	-- Separate arguments are checked like tuples, so no change is lost on the way to the file.
	{"set bad name", function() return c:set("net", "lan", "bad-name", "1") end, 'false, "uci: Invalid argument"'},
	{"set control character", function() return c:set("net", "lan", "x", "a\nb") end, 'false, "uci: Invalid argument"'},
	{"add", function() return c:add("net", "route") end, '"cfg04c8b4"'},
	{"add bad type", function() return c:add("net", "bad type") end, 'nil, "uci: Invalid argument"'},
	{"rename section", function() return c:rename("net", "wan", "wan2") end, 'true'},
	{"get section renamed away", function() return c:get("net", "wan") end, 'nil, "uci: Invalid argument"'},
	{"rename option", function() return c:rename("net.lan.mtu=mtu2") end, 'true'},
	{"rename onto a name in use", function() return c:rename("net", "lan", "ntp", "dns") end,
		'false, "uci: Duplicate entry"'},
	{"rename without name", function() return c:rename("net.lan") end, 'false, "uci: Invalid argument"'},
	{"reorder", function() return c:reorder("net", "wan2", 0), c:get_all("net", "wan2") ~= nil end, 'true, true'},
	{"reorder missing", function() return c:reorder("net.nope=1") end, 'false, "uci: Invalid argument"'},
	{"reorder option", function() return c:reorder("net.lan.proto=1") end, 'false, "uci: Invalid argument"'},
	{"delete option", function() return c:delete("net", "lan", "ntp"), c:get("net.lan.ntp") end,
		'true, nil, "uci: Entry not found"'},
	{"delete package", function() return c:delete("net") end, 'false, "uci: Invalid argument"'},
	{"delete missing", function() return c:delete("net.nope") end, 'false, "uci: Entry not found"'},
	{"changes pending", function() return c:changes("net") end,
		'{net={cfg04c8b4={.type="route"} lan={dns={"" "9.9.9.9"} mtu="mtu2" ntp="" proto="dhcp"} wan={.type="wan2"} wan2={.type="0"}}}'},
	{"other cursor before save", function() return other:get("net.lan.proto") end, '"static"'},
	{"save", function() return c:save("net") end, 'true'},
	{"other cursor keeps its copy", function() return other:get("net.lan.proto") end, '"static"'},
	{"other cursor after load", function() return other:load("net"), other:get("net.lan.proto") end, 'true, "dhcp"'},
	{"changes after save", function() return c:changes() end,
		'{net={cfg04c8b4={.type="route"} lan={dns={"" "9.9.9.9"} mtu="mtu2" ntp="" proto="dhcp"} wan={.type="wan2"} wan2={.type="0"}}}'},
	{"commit", function() return c:commit("net"), c:changes() end, 'true, {}'},
	{"file after commit", function() return read(conf .. "/net") end, string.format("%q", [[

config 'interface' 'wan2'

config 'interface' 'lan'
	option 'name' 'it'\''s'
	option 'proto' 'dhcp'
	option 'mtu2' '1500'
	list 'dns' '9.9.9.9'

config 'route'

]])},
	{"save file after commit", function() return read(save .. "/net") end, '""'},
	{"revert", function()
		c:set("net", "lan", "proto", "pppoe")
		c:save("net")
		return c:revert("net", "lan", "proto"), c:get("net.lan.proto"), c:changes()
	end, 'true, "dhcp", {}'},
	{"revert missing package", function() return c:revert("nopkg") end, 'false, "uci: Entry not found"'},
	{"unload", function() return c:unload("net"), c:unload("net") end, 'true, false'},
}

-- An empty value deletes, in every form of set; the file then holds no empty option.
write(conf .. "/board", "config interface lan\n\toption type bridge\n\toption proto static\n" ..
	"config interface guest\n\toption proto dhcp\n")
local b = uci.cursor(conf, save)
check {
	{"set empty option", function() return b:set("board", "lan", "type", ""), b:get("board", "lan", "type") end,
		'true, nil, "uci: Entry not found"'},
	{"set empty option, tuple", function() return b:set("board.lan.proto="), b:get("board.lan.proto") end,
		'true, nil, "uci: Entry not found"'},
	{"set empty section", function() return b:set("board", "guest", ""), b:get("board", "guest") end,
		'true, nil, "uci: Invalid argument"'},
	{"set empty, absent", function() return b:set("board", "lan", "nope", ""), b:set("board.gone=") end, 'true, true'},
	{"set empty in a missing section", function() return b:set("board", "gone", "x", "") end,
		'false, "uci: Invalid argument"'},
	{"set empty package", function() return b:set("board=") end, 'false, "uci: Invalid argument"'},
	{"empty sets as changes", function() return b:changes("board") end,
		'{board={guest={.type=""} lan={proto="" type=""}}}'},
	{"committed without empty options", function() return b:commit("board"), read(conf .. "/board") end,
		'true, "\\\nconfig \'interface\' \'lan\'\\\n\\\n"'},
}

-- An overlay is read, never written into the file.
write(root .. "/overlay/dhcp", "dhcp.lan.start=50\n")
local o = uci.cursor(conf, save)
check {
	{"add_delta", function() return o:add_delta(root .. "/overlay"), o:add_delta(root .. "/overlay") end,
		'true, false, "uci: Duplicate entry"'},
	{"overlay read", function() return o:get("dhcp.lan.start") end, '"50"'},
	{"commit keeps the overlay out", function()
		o:set("dhcp", "lan", "limit", "99")
		return o:commit("dhcp"), o:get("dhcp.lan.start"), uci.cursor(conf, save):get("dhcp.lan.start"),
			uci.cursor(conf, save):get("dhcp.lan.limit")
	end, 'true, "50", "100", "99"'},
	{"overlay file kept", function() return read(root .. "/overlay/dhcp") end, '"dhcp.lan.start=50\\\n"'},
}

-- A closed cursor refuses every call; cursors left alone are collected.
check {
	{"close", function() local d = uci.cursor(conf) d:close() return raised(function() d:get("dhcp.lan") end) end,
		'"failed to get UCI context"'},
	{"close twice", function()
		local d = uci.cursor(conf)
		d:close()
		uci.close()
		return select("#", d:close()), select("#", uci.close())
	end, '0, 0'},
	{"many cursors collected", function()
		for i = 1, 300 do
			local d = uci.cursor(conf, save)
			d:get("firewall", "@zone[0]", "name")
			d:set("dhcp", "lan", "limit", tostring(i))
		end
		collectgarbage()
		collectgarbage()
		return uci.cursor(conf, save):get("dhcp.lan.limit")
	end, '"99"'},
}

os.execute(string.format("rm -rf '%s'", root))
if failures > 0 then
	error(string.format("%d of %d cases failed", failures, count), 0)
end
print(string.format("uci_module_test: %d cases passed", count))
