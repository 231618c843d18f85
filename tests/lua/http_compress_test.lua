-- http_compress_test.lua: tessaryd.http.compress, Accept-Encoding, which answers to code and the gzip coding. Python's gzip reads what it makes in http_clients_test.py.

local compress = require "tessaryd.http.compress"
local zlib = require "zlib"

describe("tessaryd.http.compress accepts_gzip", function()
  it("reads Accept-Encoding with its weights", function()
    local cases = {
      { nil, false }, { "", false }, { "identity", false }, { "br, deflate", false },
      { "gzip", true }, { "x-gzip", true }, { "GZip", true }, { "gzip, deflate, br", true },
      { "br;q=1.0, gzip;q=0.8, *;q=0.1", true }, { "*", true }, { "identity, *;q=0.5", true },
      { "gzip;q=0", false }, { "gzip; q=0.000", false }, { "gzip;Q=0", false },
      { "gzip;q=0, *", false }, { "*, gzip;q=0", false }, { "*;q=0", false },
      { "gzip;q=0, x-gzip", true }, { "*;q=0, gzip", true },
      { "gzip;q=0.001", true }, { "gzip ; q=1", true }, { "gzipped", false }, { "x-gzipx", false },
      -- an element whose weight is no qvalue is ignored
      { "gzip;q=2", false }, { "gzip;q=0.5.5", false }, { "gzip;q=", false }, { "gzip;q=0.0001", false },
      { "gzip;q=1.5, *", true }, { "gzip;level=9", true },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[2], compress.accepts_gzip(c[1]), tostring(c[1]))
    end
  end)
end)

describe("tessaryd.http.compress wanted", function()
  local on = {}
  local big = 4096

  it("codes answers of compressible types above the size", function()
    local cases = {
      { on, 200, "text/html; charset=utf-8", nil, big, false, true },
      { on, 200, "text/plain", nil, big, false, true },
      { on, 200, "TEXT/CSS", nil, big, false, true },
      { on, 200, "application/json", nil, big, false, true },
      { on, 200, "application/problem+json", nil, big, false, true },
      { on, 200, "application/javascript", nil, big, false, true },
      { on, 200, "image/svg+xml", nil, big, false, true },
      { on, 200, "application/xml", nil, big, false, true },
      { on, 404, "text/html", nil, big, false, true },
      { on, 201, "application/json", nil, 1024, false, true },
      { on, 200, "image/png", nil, big, false, false },
      { on, 200, "application/octet-stream", nil, big, false, false },
      { on, 200, "application/jsonx", nil, big, false, false },
      { on, 200, "text", nil, big, false, false },
      { on, 200, "+json", nil, big, false, false },
      { on, 200, nil, nil, big, false, false },
      { on, 200, "text/html", nil, 1023, false, false },
      { on, 200, "text/html", "gzip", big, false, false },
      { on, 200, "text/html", "identity", big, false, false },
      { on, 200, "text/html", nil, big, true, false },
      { on, 206, "text/html", nil, big, false, false },
      { on, 204, "text/html", nil, big, false, false },
      { on, 304, "text/html", nil, big, false, false },
      { on, 101, "text/html", nil, big, false, false },
      { { compress = false }, 200, "text/html", nil, big, false, false },
      { { compress = 0 }, 200, "text/html", nil, big, false, false },
      { { compress_min_size = 0 }, 200, "text/html", nil, 1, false, true },
      { { compress_min_size = "100" }, 200, "text/html", nil, 100, false, true },
      { { compress_types = "application/wasm" }, 200, "application/wasm", nil, big, false, true },
      { { compress_types = "application/wasm" }, 200, "text/html", nil, big, false, false },
      { { compress_types = "application/*" }, 200, "application/pdf", nil, big, false, true },
      { { compress_types = "" }, 200, "text/html", nil, big, false, false },
    }
    for i, c in ipairs(cases) do
      assert.are.equal(c[7], compress.wanted(c[1], c[2], c[3], c[4], c[5], c[6]), i)
    end
  end)
end)

describe("tessaryd.http.compress gzip", function()
  it("codes a body that zlib's gzip reader gives back", function()
    local json = '{"items":[' .. ('{"id":1,"name":"appliance"},'):rep(2000) .. '{}]}'
    for _, body in ipairs({ "", "x", json }) do
      for _, level in ipairs({ 1, 9 }) do
        local coded = compress.gzip(body, level)
        assert.are.equal("\31\139\8", coded:sub(1, 3))
        assert.are.equal(body, (zlib.inflate()(coded)))
      end
    end
    assert.is_true(#compress.gzip(json) < #json / 20)
  end)
end)
