-- signin.lua: a plugin of the sign-in tests: Basic credentials on /basic/,
-- a login form's session on /app/, as the plugin reference shows them.
--
-- The passwords: admin "correct horse" (yescrypt), legacy "battery staple"
-- (SHA-512 crypt); broken has a hash of a method that is refused. A request
-- with "X-Test-TLS: 1" is marked as having come over TLS, as a TLS layer
-- would mark it. POST /login takes a field lifetime (seconds) for tests.

local USERS = {
  admin = "$y$j9T$JVvUe4T3YTi7k.lD.ksYr/$lNDkjigMWpJ5wmsbm7rNze.LlHfld4vTF1.TmKPcmKD",
  legacy = "$6$t81AdFVsG67nIZil$M9Gi0j7SpM64WuHswK.DfX9LmYRz/rUbb0ek67g4SfGQN3yYhp6d/35LbyUD8AcApe55RqQL/a0uMJC71EUQ10",
  broken = "$1$abcdefgh$0123456789abcdefghijkl",
}

local function guard(req, res)
  if req.headers["x-test-tls"] then req.tls = { version = "TLSv1.3" } end
  if req.path:find("^/basic/") then
    if not httpd.same_origin(req) then
      res.status = 403
      return true
    end
    req.user = httpd.basic_user(req, USERS)
    if not req.user then return httpd.basic_challenge(res, "test") end
  elseif req.path:find("^/app/") then
    local data, why = httpd.session(req)
    if not data then
      res.status = 303
      res.headers["Location"] = "/login?why=" .. why
      return true
    end
    req.session = data
  end
end

local function login(req, res)
  local form = httpd.parse_form(req.body)
  if not httpd.check_password(USERS, form.user, form.password) then
    res.status = 401
    return "wrong user or password\n"
  end
  httpd.start_session(res, { user = form.user }, tonumber(form.lifetime))
  res.status = 303
  res.headers["Location"] = "/app/whoami"
  return ""
end

local function logout(req, res)
  httpd.end_session(res)
  res.status = 303
  res.headers["Location"] = "/login"
  return ""
end

function register()
  httpd.add_guard(guard)
  httpd.route("GET", "/basic/whoami", function(req) return req.user .. "\n" end)
  httpd.route("POST", "/basic/change", function(req) return "changed by " .. req.user .. "\n" end)
  httpd.route("POST", "/login", login)
  httpd.route("POST", "/app/logout", logout)
  httpd.route("GET", "/app/whoami", function(req) return req.session.user .. "\n" end)
  httpd.route("POST", "/app/change", function(req) return "changed by " .. req.session.user .. "\n" end)
end
