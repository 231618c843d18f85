-- echo.lua: an example plugin that speaks a line protocol of its own over the four connection functions.
--
-- It greets the client, then answers each piece of data that arrives:
-- "self" sends this file back, "quit" says goodbye and ends the connection,
-- anything else is sent back unchanged. It must be the only plugin with an
-- "accept" hook in its directory, so it cannot share one with httpd.lua.

-- The path that the daemon loaded this file from, for "self".
local source = debug.getinfo(1, "S").source:sub(2)

greeting = "echo ready\r\n"

-- sockio_write sends what the system takes in one call; the rest is ours to send.
local function write_all(s)
  while #s > 0 do
    local sent = sockio_write(s)
    if sent < 0 then
      return false
    end
    s = s:sub(sent + 1)
  end
  return true
end

-- The whole file, from the kernel straight to the connection.
local function send_file(path)
  local file = io.open(path, "rb")
  if not file then
    return write_all("cannot open " .. path .. "\r\n")
  end
  local size = file:seek("end")
  local offset = 0
  while offset < size do
    local sent, next_offset = sockio_sendfile(file, offset, size - offset)
    if not sent or sent < 0 then
      break
    end
    offset = next_offset
  end
  file:close()
  return offset == size
end

function accept()
  local ok = write_all(greeting)
  while ok do
    -- One read: whatever has arrived, up to 4096 bytes. nil and 0 once the
    -- client has closed its side; nil and 11 (EAGAIN) after the configured
    -- time-out.
    local data = sockio_read(4096)
    if not data then
      break
    end
    local command = data:match("^(%a+)\r?\n$")
    if command == "quit" then
      write_all("bye\r\n")
      break
    elseif command == "self" then
      ok = send_file(source)
    else
      ok = write_all(data)
    end
  end
  sockio_close()
end
