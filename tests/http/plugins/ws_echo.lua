-- ws_echo.lua: a plugin of the WebSocket tests: an echo through httpd.websocket, on /echo, /guarded/echo and /partner/echo.
--
-- A text message "!close CODE REASON" makes the server close, "!ping DATA"
-- ping, "!protocol" tell the chosen subprotocol, "!raise" raise in the
-- handler; anything else comes back as it came. /guarded/echo is refused by
-- a guard before any upgrade unless the request says "Authorization: let-me".

local function echo(ws, req)
  while true do
    local message, kind = ws:receive()
    if not message then return end
    local command, argument = message:match("^!(%a+) ?(.*)$")
    if kind == "text" and command == "close" then
      local code, reason = argument:match("^(%d+) ?(.*)$")
      ws:close(tonumber(code), reason)
    elseif kind == "text" and command == "ping" then
      ws:ping(argument)
    elseif kind == "text" and command == "protocol" then
      ws:send_text(ws.protocol or "")
    elseif kind == "text" and command == "raise" then
      error("asked to raise")
    elseif kind == "text" then
      ws:send_text(message)
    else
      ws:send_binary(message)
    end
  end
end

function register()
  local options = { protocols = { "echo.v2", "echo" }, idle_timeout = 1.5, close_timeout = 1 }
  httpd.websocket("/echo", echo, options)
  httpd.websocket("/guarded/echo", echo, options)
  -- The plugin's own rules: one allowed origin, a subprotocol chosen by a function.
  httpd.websocket("/partner/echo", echo, {
    origin = { "https://partner.example" },
    protocols = function(offered) return offered[#offered] end,
  })
  httpd.add_guard(function(req, res)
    if req.path:find("^/guarded/") and req.headers["authorization"] ~= "let-me" then
      res.status = 401
      res.headers["WWW-Authenticate"] = 'Basic realm="test"'
      return true
    end
  end)
end
