-- signin.lua: the module tessaryd.http.signin: HTTP Basic credentials checked against crypt(3) hashes, signed expiring session values, and the same-origin check of state-changing requests.
--
--   local signin = require "tessaryd.http.signin"
--   local user = signin.basic_user(req, { admin = "$y$j9T$..." })
--   local value = signin.seal(key, { user = user }, 3600, os.time())
--   local data, why = signin.open(key, value, os.time())
--   if not signin.same_origin(req) then ... 403 ... end
--
-- tessaryd.crypto (libcrypto, libcrypt) is required by the functions that
-- hash or sign, when first called: the web server's parent never loads it.

local M = {}

local type, tostring, pcall = type, tostring, pcall
local lower = string.lower

local crypto
local function crypto_module()
  crypto = crypto or require "tessaryd.crypto"
  return crypto
end

-- Longer credentials are refused before any hashing: the module refuses
-- passwords over 1024 bytes, and a name is no longer than that either.
local MAX_CREDENTIALS = 2100

-- The name and password of a request's Authorization: Basic field; nil
-- when there is none or it is malformed (not strict base64, no colon).
function M.basic_credentials(req)
  local field = req.headers["authorization"]
  if type(field) ~= "string" or #field > MAX_CREDENTIALS then return nil end
  local encoded = field:match("^[Bb][Aa][Ss][Ii][Cc] +([%w+/=]+) *$")
  local decoded = encoded and crypto_module().base64_decode(encoded)
  if not decoded then return nil end
  local name, password = decoded:match("^([^:]*):(.*)$")
  return name, password
end

-- The user a request's Basic credentials name when their password matches:
-- users maps a name to its hash (yescrypt "$y$" or SHA-512 crypt "$6$", as
-- /etc/shadow holds them), or is a function(name) giving the hash or nil.
-- An unknown user's password is hashed all the same, at the default
-- method's cost, so that the time of an answer does not tell who exists.
-- A second result names a fault of the configuration (a hash that is
-- malformed or of another method), for the caller to report.
function M.basic_user(req, users)
  local name, password = M.basic_credentials(req)
  if not name then return nil end
  local ok, fault = M.check_password(users, name, password)
  if ok then return name end
  return nil, fault
end

-- Whether password is the one of user name in users (as for basic_user),
-- and a fault of the configuration if there is one. An unknown user costs
-- one hash like a known one.
function M.check_password(users, name, password)
  if type(name) ~= "string" or type(password) ~= "string" then return false end
  local hash
  if type(users) == "function" then hash = users(name) else hash = users[name] end
  if type(hash) ~= "string" then hash = nil end
  local ok, why = crypto_module().crypt_verify(password, hash)
  if ok then return true end
  if why == "malformed or unsupported hash" then return false, "the hash of user " .. name .. " is " .. why end
  return false
end

-- Fills res with the 401 that asks for Basic credentials of realm; true,
-- for a guard to return.
function M.challenge(res, realm)
  realm = tostring(realm or "tessaryd"):gsub('[%c"\\]', "")
  res.status = 401
  res.headers["WWW-Authenticate"] = 'Basic realm="' .. realm .. '", charset="UTF-8"'
  res.headers["Content-Type"] = "text/plain; charset=utf-8"
  res.body = "401 Unauthorized\n"
  return true
end

-- A session value: base64 of the payload (expiry and data as JSON), a dot,
-- and base64 of its HMAC-SHA-256 under key. Standard base64 is made of
-- cookie octets.
function M.seal(key, data, ttl, now)
  local c = crypto_module()
  local payload = c.base64_encode(require("cjson").encode({ e = now + ttl, d = data }))
  return payload .. "." .. c.base64_encode(c.hmac_sha256(key, payload))
end

-- The data of a session value sealed under key, or nil and why: "malformed",
-- "forged" (the signature does not match) or "expired". The signature is
-- compared in constant time before anything of the payload is decoded.
function M.open(key, value, now)
  if type(value) ~= "string" then return nil, "malformed" end
  local payload, mac = value:match("^([%w+/=]+)%.([%w+/=]+)$")
  if not payload then return nil, "malformed" end
  local c = crypto_module()
  if not c.equal(c.base64_encode(c.hmac_sha256(key, payload)), mac) then return nil, "forged" end
  local json = c.base64_decode(payload)
  local ok, record = pcall(require("cjson").decode, json or "")
  if not ok or type(record) ~= "table" or type(record.e) ~= "number" then return nil, "malformed" end
  if record.e <= now then return nil, "expired" end
  return record.d
end

-- Methods that change state, whose cross-site requests are refused.
local UNSAFE = { POST = true, PUT = true, PATCH = true, DELETE = true }

-- Whether req may change state as far as its origin goes: a safe method;
-- Sec-Fetch-Site same-origin (or none: typed in, a bookmark); or else an
-- Origin naming the request's own host. A request with neither field comes
-- from no browser that sends cookies on its own behalf, and passes.
function M.same_origin(req)
  if not UNSAFE[req.method] then return true end
  local headers = req.headers
  local site = headers["sec-fetch-site"]
  if site then return site == "same-origin" or site == "none" end
  local origin = headers["origin"]
  if not origin then return true end
  local authority = origin:match("^https?://([^/?#]+)$")
  local host = headers["host"]
  return authority ~= nil and host ~= nil and lower(authority) == lower(host)
end

return M
