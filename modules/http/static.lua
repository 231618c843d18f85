-- static.lua: the module tessaryd.http.static: files served from a document root.
--
--   local static = require "tessaryd.http.static"
--   local files = static.new(settings, default_root, sockconn.files)
--   local res = files.serve(req)
--
-- settings.document_root (default_root when nil), settings.dotfiles and
-- the compression settings (see tessaryd.http.compress) are read at every
-- request. A file with a gzip-coded copy beside it (name.gz) is sent as that
-- copy to a client that accepts gzip; no file is compressed on the fly. `fs` is the files table of tessaryd.conn (lookup,
-- realpath), which alone can tell where a symbolic link leads; without it
-- no file is served.

local M = {}

local util = require "tessaryd.http.util"
local response = require "tessaryd.http.response"
local conditional = require "tessaryd.http.conditional"
local compress = require "tessaryd.http.compress"

local tonumber, io, math, string = tonumber, io, math, string
local new_response, status_response = response.new, response.status
local http_date, parse_http_date, remembered = util.http_date, util.parse_http_date, util.remembered

local MIME_TYPES = {
  html = "text/html; charset=utf-8", htm = "text/html; charset=utf-8",
  css = "text/css; charset=utf-8", js = "text/javascript; charset=utf-8",
  mjs = "text/javascript; charset=utf-8", json = "application/json",
  txt = "text/plain; charset=utf-8", xml = "application/xml",
  svg = "image/svg+xml", png = "image/png", jpg = "image/jpeg",
  jpeg = "image/jpeg", gif = "image/gif", webp = "image/webp",
  ico = "image/x-icon", pdf = "application/pdf", wasm = "application/wasm",
  woff = "font/woff", woff2 = "font/woff2", mp4 = "video/mp4",
  webm = "video/webm", mp3 = "audio/mpeg", ogg = "audio/ogg",
  gz = "application/gzip", zip = "application/zip",
}

local function is_inside(root, path)
  return root == "/" or path == root or path:sub(1, #root + 1) == root .. "/"
end

local function mime_type(name)
  local ext = name:match("%.([^./]+)$")
  return ext and MIME_TYPES[ext:lower()] or "application/octet-stream"
end

-- The Last-Modified text and the type of the files answered so far, by
-- modification time and by name.
local modified_text = remembered(function(mtime) return http_date(mtime) end)
local file_type = remembered(mime_type)

-- First and last byte of a single byte range; false when it cannot be
-- satisfied; nil when the header is to be ignored (bad syntax, several ranges).
local function parse_range(value, size)
  local first, last = value:lower():match("^bytes=(%d*)%-(%d*)$")
  if not first or (first == "" and last == "") then return nil end
  if first == "" then
    local n = tonumber(last)
    if n == 0 then return false end
    -- The last n bytes of nothing are the whole of it: no range to answer.
    if size == 0 then return nil end
    return math.max(size - n, 0), size - 1
  end
  first, last = tonumber(first), tonumber(last)
  if last and last < first then return nil end
  if first >= size then return false end
  return first, math.min(last or size - 1, size - 1)
end

-- The answer for the file at real, which the lookup found as device dev,
-- inode ino. The file is opened by name and served only when the open
-- handle is that same file: a name switched to a symbolic link (or to any
-- other file) since the lookup gets 404, never what the link leads to.
-- The open file's facts give its validators; then come the preconditions
-- of the request on them (RFC 9110 section 13) and a single byte range.
local function file_response(req, fs, real, name, dev, ino)
  local fh = io.open(real, "rb")
  if not fh then return status_response(403) end
  local kind, size, mtime, open_dev, open_ino, mtime_nsec = fs.fstat(fh)
  if kind ~= "file" or open_dev ~= dev or open_ino ~= ino then
    fh:close()
    return status_response(404)
  end
  local res = new_response(200)
  local headers = res.headers
  local etag = conditional.etag(size, mtime, mtime_nsec, ino)
  headers["Content-Type"] = file_type(name)
  headers["Last-Modified"] = modified_text(mtime)
  headers["ETag"] = etag
  headers["Accept-Ranges"] = "bytes"
  res.size = size
  local precondition, use_range = conditional.evaluate(req.method, req.headers, etag, mtime)
  if precondition then
    fh:close()
    if precondition == 412 then return status_response(412) end
    res.status = 304
    return res
  end
  local first, last = 0, size - 1
  local range = use_range and req.headers["range"]
  if range then
    local a, b = parse_range(range, size)
    if a == false then
      fh:close()
      res = status_response(416)
      res.headers["Content-Range"] = "bytes */" .. size
      return res
    elseif a then
      first, last = a, b
      res.status = 206
      res.headers["Content-Range"] = string.format("bytes %d-%d/%d", first, last, size)
    end
  end
  res.file, res.offset, res.count = fh, first, last - first + 1
  return res
end

-- A server of the files below a document root.
function M.new(settings, default_root, fs)
  local files = {}

  -- The real path of rel below root, if it exists and lies inside root, and
  -- what it names: its kind, device and inode.
  local function resolve(root, rel)
    local real, kind, _, _, dev, ino = fs.lookup(root, rel)
    if real and is_inside(root, real) then return real, kind, dev, ino end
    return nil
  end

  -- The real path of the document root, made once in a worker (the next
  -- connection's worker sees a root that was switched in the meantime, see
  -- files.forget) and again whenever settings.document_root changes; nil
  -- when it does not exist or without fs.
  local root_setting, root_real
  local function document_root()
    local setting = settings.document_root or default_root
    if setting ~= root_setting then
      root_setting = setting
      root_real = fs and fs.realpath(setting) or nil
    end
    return root_real
  end

  -- Makes the next request resolve the document root afresh.
  function files.forget()
    root_setting = nil
  end

  -- Whether a path below the root names something whose name starts with ".".
  local function hidden(rel)
    for segment in rel:gmatch("[^/]+") do
      if segment:sub(1, 1) == "." and segment ~= "." then return true end
    end
    return false
  end

  -- The gzip-coded copy beside the file at real, when the client accepts
  -- gzip for a type the settings compress and asked for no range: its
  -- path, device and inode; nil otherwise.
  local function coded_copy(req, root, real, name)
    if settings.compress == false or req.headers["range"]
        or not compress.accepts_gzip(req.headers["accept-encoding"])
        or not compress.compressible_type(file_type(name), settings.compress_types or compress.DEFAULTS.compress_types) then
      return nil
    end
    local gz, kind, dev, ino = resolve(root, real:sub(#root + 1) .. ".gz")
    if gz and kind == "file" and (settings.dotfiles or not hidden(gz:sub(#root + 1))) then
      return gz, dev, ino
    end
    return nil
  end

  -- Serves req.path from the document root: GET and HEAD; other methods get
  -- 405 for a file that exists. Names that start with "." are not served
  -- unless settings.dotfiles, also when a symbolic link leads to one.
  function files.serve(req)
    local root = document_root()
    if not root or req.path == "*" then return status_response(404) end
    if not settings.dotfiles and hidden(req.path) then return status_response(404) end
    local real, kind, dev, ino = resolve(root, req.path)
    if not real or (not settings.dotfiles and hidden(real:sub(#root + 1))) then
      return status_response(404)
    end
    local name, is_dir = real, kind == "directory"
    if is_dir then
      real, kind, dev, ino = resolve(root, real:sub(#root + 1) .. "/index.html")
      name = "index.html"
      if not real then return status_response(404) end
    end
    if kind ~= "file" then return status_response(404) end
    if req.method ~= "GET" and req.method ~= "HEAD" then
      local res = status_response(405)
      res.headers["Allow"] = "GET, HEAD"
      return res
    end
    if is_dir and req.path:sub(-1) ~= "/" then
      -- Relative links in the index page need the directory's own URL. One
      -- leading slash only: "//name/" would send the client to another host.
      local res = status_response(301)
      res.headers["Location"] = req.raw_path:gsub("^/+", "/") .. "/" .. (req.query and "?" .. req.query or "")
      return res
    end
    local gz, gz_dev, gz_ino = coded_copy(req, root, real, name)
    if gz then
      local res = file_response(req, fs, gz, name, gz_dev, gz_ino)
      if res.file or res.status == 304 then res.headers["Content-Encoding"] = "gzip" end
      res.headers["Vary"] = "Accept-Encoding"
      return res
    end
    return file_response(req, fs, real, name, dev, ino)
  end

  return files
end

if jit then jit.off(true, true) end

return M
