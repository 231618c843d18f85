-- panel.lua: an example web plugin: a device's panel behind a login form, with live figures over a WebSocket and as server-sent events.
--
-- /panel/ and everything below it need a session; a request without one is
-- sent to the login form. The password is checked against a crypt(3) hash
-- (make one with `mkpasswd -m yescrypt`, package whois); no clear text is
-- kept anywhere. The one user here is "admin", password "correct horse".

local USERS = {
  admin = "$y$j9T$JVvUe4T3YTi7k.lD.ksYr/$lNDkjigMWpJ5wmsbm7rNze.LlHfld4vTF1.TmKPcmKD",
}

local LOGIN_FORM = [[
<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Sign in</title></head>
<body><form method="post" action="/panel/login">
<label>User <input name="user" autocomplete="username"></label>
<label>Password <input name="password" type="password" autocomplete="current-password"></label>
<button>Sign in</button>
</form></body></html>
]]

-- The guard: the login form is open to all; the rest of /panel/ needs a
-- session, and a POST from another site is never taken as signed in
-- (httpd.session gives nil, "cross-site" for it).
local function signed_in(req, res)
  if req.path:sub(1, 7) ~= "/panel/" or req.path == "/panel/login" then return nil end
  local session, why = httpd.session(req)
  if session then
    req.user = session.user
    return nil
  end
  if why == "cross-site" then
    res.status = 403
    return true
  end
  res.status = 303
  res.headers["Location"] = "/panel/login"
  return true
end

local function login_form(req, res)
  res.headers["Content-Type"] = "text/html; charset=utf-8"
  return LOGIN_FORM
end

local function login(req, res)
  local form = httpd.parse_form(req.body)
  if not httpd.same_origin(req) or not httpd.check_password(USERS, form.user, form.password) then
    res.status = 401
    res.headers["Content-Type"] = "text/html; charset=utf-8"
    return LOGIN_FORM
  end
  httpd.start_session(res, { user = form.user })
  res.status = 303
  res.headers["Location"] = "/panel/"
  return ""
end

local function logout(req, res)
  httpd.end_session(res)
  res.status = 303
  res.headers["Location"] = "/panel/login"
  return ""
end

local function home(req, res)
  return "signed in as " .. req.user .. "\n"
end

-- A WebSocket: each text message comes back in capitals, until the
-- client closes or sends "bye".
local function shout(ws, req)
  while true do
    local message, kind = ws:receive()
    if not message then return end
    if message == "bye" then
      ws:close(1000, "bye")
      return
    end
    if kind == "text" then ws:send_text(message:upper()) end
  end
end

-- Server-sent events: a count once a second, each with its id, so that a
-- client that reconnects goes on after the last one it saw.
local function counting(req, events)
  local n = tonumber(events.last_id) or 0
  repeat
    n = n + 1
    if not events.send({ event = "count", id = n, data = tostring(n) }) then return end
  until not events.wait(1)
end

function register()
  httpd.add_guard(signed_in)
  httpd.route("GET", "/panel/login", login_form)
  httpd.route("POST", "/panel/login", login)
  httpd.route("POST", "/panel/logout", logout)
  httpd.route("GET", "/panel/", home)
  httpd.websocket("/panel/shout", shout, { protocols = { "shout.v1" } })
  httpd.sse("/panel/count", counting)
end
