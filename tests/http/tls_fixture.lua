-- tls_fixture.lua: a plugin of the TLS tests: serves HTTPS through tessaryd.http.tls with the httpd section's tls_certificate and tls_key, and a minimal keep-alive request loop.
--
-- GET /info answers "VERSION CIPHER ALPN PID"; GET /file/NAME sends the
-- file NAME beside this plugin through the connection's sendfile; any
-- other path is answered with its own path. Requests may be pipelined;
-- "Connection: close" ends the connection after the answer. Each worker
-- appends its process id to the file "ended" beside this one at the end.

local tls = require "tessaryd.http.tls"
local sockconn = require "tessaryd.conn"
local settings = require "tessaryd.settings"

local socket = sockconn.socket
local own_dir = debug.getinfo(1, "S").source:match("^@(.*/)[^/]*$")

local config = settings.read("httpd", { head_timeout = 10 },
  { forms = { tls_certificate = "string", tls_key = "string" } })
-- Made here, in the parent: every worker inherits the context.
local server = tls.new(config.tls_certificate, config.tls_key)

local function write_all(conn, s)
  local sent = 1
  while sent <= #s do
    local n = conn.write(s:sub(sent))
    if n <= 0 then return false end
    sent = sent + n
  end
  return true
end

local function answer(conn, body)
  return write_all(conn, "HTTP/1.1 200 OK\r\nContent-Length: " .. #body .. "\r\n\r\n" .. body)
end

local function send_file(conn, name)
  local fh = io.open(own_dir .. name, "rb")
  if not fh then return answer(conn, "no file\n") end
  local size = fh:seek("end")
  local ok = write_all(conn, "HTTP/1.1 200 OK\r\nContent-Length: " .. size .. "\r\n\r\n")
  local offset = 0
  while ok and offset < size do
    local n, next_offset = conn.sendfile(fh, offset, size - offset)
    ok = n and n > 0
    offset = next_offset
  end
  fh:close()
  return ok
end

function accept()
  local fd = socket.descriptor(sockio_read)
  local plain = { read = sockio_read, write = sockio_write, sendfile = sockio_sendfile,
                  close = sockio_close,
                  wait = function(seconds) return socket.wait(fd, seconds) ~= false end,
                  cork = function(on) socket.cork(fd, on) end }
  local conn = server.wrap(plain, fd, config.head_timeout)
  local buf = ""
  while true do
    local stop = buf:find("\r\n\r\n", 1, true)
    if stop then
      local head = buf:sub(1, stop + 1)
      local path = head:match("^GET (%S+) HTTP/1%.1\r\n")
      local last = head:lower():find("\r\nconnection: close\r\n", 1, true)
      buf = buf:sub(stop + 4)
      local ok
      if path == "/info" then
        local t = conn.tls
        ok = answer(conn, table.concat({ t.version, t.cipher, tostring(t.alpn),
                                         sockconn.process.getpid() }, " "))
      elseif path and path:match("^/file/") then
        ok = send_file(conn, path:sub(7))
      else
        ok = answer(conn, tostring(path))
      end
      if not ok or last then break end
    else
      if not conn.wait(2) then break end
      local chunk, err = conn.read(4096)
      if not chunk then
        -- A word after a broken read, as a WebSocket's close frame after a
        -- protocol failure would be.
        if err ~= 0 then conn.write("read failed\n") end
        break
      end
      buf = buf .. chunk
    end
  end
  conn.close()
  -- The worker got this far: a client that went away did not end it.
  local log = io.open(own_dir .. "ended", "a")
  log:write(sockconn.process.getpid(), "\n")
  log:close()
end
