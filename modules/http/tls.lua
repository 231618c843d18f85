-- tls.lua: the module tessaryd.http.tls: HTTPS on the daemon's port: a TLS server context made once, and each worker's connection record wrapped in TLS through lua-sec.
--
--   local tls = require "tessaryd.http.tls"
--   local server = tls.new("/etc/tessaryd/tls.crt", "tls.key")  -- in the parent, at start-up
--   conn = server.wrap(conn, fd, head_timeout)                 -- in the worker
--   -- conn.tls.version, conn.tls.cipher, conn.tls.alpn
--
-- The context is made in the parent, so every worker inherits the same
-- session-ticket keys (OpenSSL makes them with the context) and a client
-- resumes its session with whichever worker serves its next connection;
-- the certificate and the key are read once, at start-up. Requiring this
-- module maps libssl and libcrypto into the process: only a dispatcher
-- with TLS configured should load it in the parent.
--
-- conn is a connection record as the dispatcher makes one over the sockio_
-- functions (read, write, sendfile, close, and optionally wait, cork, peer,
-- local); fd is its descriptor. The record wrap returns has the same
-- functions with the same results, carried over TLS, and shutdown_write
-- (close_notify, then the socket's half-close): sendfile reads the
-- file in pieces and writes them through TLS, since the kernel's sendfile
-- cannot encrypt. When the handshake fails, or a client speaks plain HTTP
-- (answered with 400 first), the record returned stands for a connection
-- that has ended: its read gives nil, 0; its `refused` tells why.

local M = {}

local ssl = require "ssl"
local sockconn = require "tessaryd.conn"

local type, tostring, pairs, os, io = type, tostring, pairs, os, io
local min = math.min
local socket, clock, errno = sockconn.socket, sockconn.time.monotonic, sockconn.errno

-- TLS 1.2 and 1.3 only; forward-secret AEAD suites for either kind of key.
-- A client that ends its side without TLS's close_notify has ended it all
-- the same (ignore_unexpected_eof): the end of its stream, after which its
-- answer can still be sent; HTTP's own framing tells a request cut short.
M.CONTEXT = {
  mode = "server",
  protocol = "any",
  options = { "all", "no_sslv2", "no_sslv3", "no_tlsv1", "no_tlsv1_1", "no_compression",
              "cipher_server_preference", "no_renegotiation", "ignore_unexpected_eof" },
  ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    .. "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    .. "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305",
  ciphersuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256",
  curveslist = "X25519:P-256:P-384",
  alpn = { "http/1.1" },
}

-- Bytes of a file read and written through TLS at a time.
M.FILE_PIECE = 65536

local REFUSAL_TEXT = "This port speaks HTTPS only: use an https:// address.\n"
local REFUSAL = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
  .. "Content-Length: " .. #REFUSAL_TEXT .. "\r\nConnection: close\r\n\r\n" .. REFUSAL_TEXT
-- Bytes of a plain request read before the refusal is sent, so that closing
-- with them unread does not reset the connection under the answer.
local REFUSAL_READ = 16384

-- The path of a certificate or key setting: an absolute path as it is; a
-- name that does not start with "/" is a credential that systemd handed
-- the service (LoadCredential=), in $CREDENTIALS_DIRECTORY.
function M.path(name)
  if name:sub(1, 1) == "/" then return name end
  local dir = os.getenv("CREDENTIALS_DIRECTORY")
  if not dir or dir == "" then
    return nil, "'" .. name .. "' is not an absolute path and $CREDENTIALS_DIRECTORY is not set"
  end
  return dir .. "/" .. name
end

-- The path of a setting's file once it can be read; a key must not be
-- readable by every user of the system.
local function readable(what, name, private)
  local path, err = M.path(name)
  if not path then return nil, what .. ": " .. err end
  local f, open_err = io.open(path, "rb")
  if not f then return nil, what .. ": " .. open_err end
  f:close()
  local mode = sockconn.files.mode(path)
  if private and mode and mode % 8 >= 4 then
    return nil, what .. ": " .. path .. " is readable by every user: chmod o-r it"
  end
  return path
end

-- A record standing for a connection that ended before it carried a
-- request; refused says why.
local function ended(conn, refused)
  return { read = function() return nil, 0 end, write = function() return -1 end,
           sendfile = function(_, offset) return -1, offset end,
           close = function() return nil, errno.EBADF end, wait = function() return true end,
           peer = conn.peer, ["local"] = conn["local"], refused = refused }
end

-- Answers a client that sent a plain HTTP request with 400 and ends the
-- connection, after reading what it sent within the deadline.
local function refuse_plain(conn, fd, stop)
  local seen, total = "", 0
  while total < REFUSAL_READ and not seen:find("\r\n\r\n", 1, true) do
    local left = stop - clock()
    if left <= 0 or not socket.wait(fd, left) then break end
    local chunk = conn.read(4096)
    if not chunk then break end
    total = total + #chunk
    seen = (seen .. chunk):sub(-4)
  end
  conn.write(REFUSAL)
  conn.close()
  return ended(conn, "plain HTTP")
end

-- A record with conn's functions carried over the TLS connection s, which
-- holds its own descriptor of fd's socket: closing s sends close_notify and
-- leaves fd open, for the lingering close of shutdown_write.
local function tls_connection(conn, fd, s)
  local receive_timeout, send_timeout = socket.timeouts(fd)
  -- The socket's time-outs (0: none) become the TLS connection's.
  receive_timeout = receive_timeout and receive_timeout > 0 and receive_timeout or nil
  send_timeout = send_timeout and send_timeout > 0 and send_timeout or nil
  local cork = conn.cork
  local t = { peer = conn.peer, ["local"] = conn["local"], cork = cork }
  -- After a failure other than a time-out OpenSSL must not be called on the
  -- connection again (lua-sec's send spins on it): broken holds the errno
  -- every later call gives. ended_input: the client's stream has ended
  -- (close_notify, or the end of its TCP stream); answers may still go out.
  local broken, ended_input = nil, false

  -- The errno of a read that failed with lua-sec's err.
  local function read_failure(err)
    if err == "wantread" or err == "wantwrite" then return errno.EAGAIN end
    if err == "closed" then
      ended_input = true
      return 0
    end
    broken = errno.ECONNRESET
    return broken
  end

  -- Up to n bytes, as one socket read gives them: what has arrived, or
  -- else the first bytes within the receive time-out (nil, EAGAIN after it).
  function t.read(n)
    if broken then return nil, broken end
    if ended_input then return nil, 0 end
    s:settimeout(0)
    local data, err, partial = s:receive(n)
    if not data and partial == "" and (err == "wantread" or err == "wantwrite") then
      s:settimeout(receive_timeout)
      data, err, partial = s:receive(1)
      if data and n > 1 then
        s:settimeout(0)
        local more, more_err, rest = s:receive(n - 1)
        data = data .. (more or rest or "")
        if not more then read_failure(more_err) end
      end
    end
    if data then return data end
    -- What came before a failure is the read's; the failure is the next one's.
    local failure = read_failure(err)
    if partial and partial ~= "" then return partial end
    return nil, failure
  end

  -- The bytes sent, or -1; within the send time-out.
  function t.write(data)
    if broken then return -1 end
    s:settimeout(send_timeout)
    local last, _, sent = s:send(data)
    if last then return last end
    broken = errno.EPIPE
    return sent and sent > 0 and sent or -1
  end

  -- Decrypted bytes wait inside the TLS layer where the socket's poll does
  -- not see them; room to send is the socket's own.
  function t.wait(seconds, direction)
    if direction == "write" then return socket.wait(fd, seconds, "write") ~= false end
    if broken or ended_input or s:dirty() then return true end
    return socket.wait(fd, seconds) ~= false
  end

  -- One piece of the file from offset, through TLS: the bytes sent and the
  -- offset after them; -1 and the offset when nothing went out; nil, 0 at
  -- the end of the file or for a count of 0.
  function t.sendfile(fh, offset, count)
    if count <= 0 then return nil, 0 end
    fh:seek("set", offset)
    local piece = fh:read(min(count, M.FILE_PIECE))
    if not piece then return nil, 0 end
    if cork then cork(true) end
    local sent = t.write(piece)
    if cork then cork(false) end
    if sent <= 0 then return -1, offset end
    return sent, offset + sent
  end

  local open, tls_open = true, true
  -- Sends TLS's close_notify, unless shutdown_write did, and closes the descriptor.
  function t.close()
    if not open then return nil, errno.EBADF end
    open = false
    if tls_open then s:close() end
    conn.close()
    return true
  end

  -- Ends TLS with close_notify, then the sending side of the socket; what
  -- the client still sends is read as it comes, undecrypted, to be dropped.
  -- nil when the connection broke: it can only be closed.
  function t.shutdown_write()
    if broken or not tls_open then return nil end
    tls_open = false
    s:close()
    t.read = conn.read
    t.wait = function(seconds) return socket.wait(fd, seconds) ~= false end
    return socket.shutdown_write(fd)
  end

  local info = s:info()
  t.tls = { version = info and info.protocol, cipher = info and info.cipher,
            alpn = s:getalpn() or nil }
  return t
end

-- Wraps the context ctx around conn (descriptor fd): a TLS connection
-- record once the handshake is done, which with the first byte's wait must
-- end within `seconds`; or an ended one (see above).
function M.wrap(ctx, conn, fd, seconds)
  local stop = clock() + seconds
  if not socket.wait(fd, seconds) then
    conn.close()
    return ended(conn, "no handshake")
  end
  local first = socket.peek(fd, 1)
  if not first then
    conn.close()
    return ended(conn, "no handshake")
  end
  -- A TLS record starts with its content type (22 for a handshake); an
  -- HTTP request with a method, in capitals.
  if first:find("^%u") then return refuse_plain(conn, fd, stop) end
  -- OpenSSL writes with write(), not send() with MSG_NOSIGNAL as the
  -- connection functions do: a client that has gone would end the worker.
  sockconn.process.catch_sigpipe()
  -- lua-sec closes the descriptor it is given: a copy of fd, so that fd
  -- outlives TLS's close_notify for the lingering close. (Should wrap fail,
  -- the copy ends with the worker, which serves this connection alone.)
  local copy, dup_err = socket.duplicate(fd)
  if not copy then
    conn.close()
    return ended(conn, "handshake: " .. tostring(dup_err))
  end
  local holder = { getfd = function() return copy end, setfd = function() end }
  local s, err = ssl.wrap(holder, ctx)
  if not s then
    conn.close()
    return ended(conn, "handshake: " .. tostring(err))
  end
  -- "t": the whole handshake within the time left, however it trickles in.
  local left = stop - clock()
  s:settimeout(left > 0 and left or 0, "t")
  local ok, handshake_err = s:dohandshake()
  if not ok then
    s:close()
    conn.close()
    return ended(conn, "handshake: " .. tostring(handshake_err))
  end
  return tls_connection(conn, fd, s)
end

-- A server over the certificate chain and the key (PEM files, paths as
-- M.path takes them): { context, wrap(conn, fd, seconds) }. Raises with the
-- reason when either cannot be read, the key is readable by every user, or
-- they do not match.
function M.new(certificate, key)
  if type(certificate) ~= "string" or type(key) ~= "string" then
    error("tls: tls_certificate and tls_key must both be set", 2)
  end
  local cert_path, err = readable("tls_certificate", certificate)
  local key_path
  if cert_path then key_path, err = readable("tls_key", key, true) end
  if not key_path then error("tls: " .. err, 2) end
  local cfg = {}
  for name, value in pairs(M.CONTEXT) do cfg[name] = value end
  cfg.certificate, cfg.key = cert_path, key_path
  local ctx, ctx_err = ssl.newcontext(cfg)
  if not ctx then error("tls: " .. cert_path .. ", " .. key_path .. ": " .. tostring(ctx_err), 2) end
  local wrap = M.wrap
  return { context = ctx, wrap = function(conn, fd, seconds) return wrap(ctx, conn, fd, seconds) end }
end

if jit then jit.off(true, true) end

return M
