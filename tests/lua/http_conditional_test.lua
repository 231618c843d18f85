-- http_conditional_test.lua: tessaryd.http.conditional, entity tags and the evaluation of preconditions.

local conditional = require "tessaryd.http.conditional"

describe("tessaryd.http.conditional etag", function()
  it("is strong and changes with each fact of the file", function()
    local base = conditional.etag(1234, 1700000000, 5, 42)
    assert.are.equal('"42-1234-1700000000.000000005"', base)
    local others = {
      conditional.etag(1235, 1700000000, 5, 42), conditional.etag(1234, 1700000001, 5, 42),
      conditional.etag(1234, 1700000000, 6, 42), conditional.etag(1234, 1700000000, 5, 43),
    }
    for _, tag in ipairs(others) do assert.are_not.equal(base, tag) end
    -- Beyond 32 bits, as on a small machine's C long.
    assert.are.equal('"8589934593-6000000000-4102444800.999999999"',
      conditional.etag(6000000000, 4102444800, 999999999, 8589934593))
    assert.are.equal('"0-0-0.000000000"', conditional.etag(0, 0))
  end)
end)

describe("tessaryd.http.conditional evaluate", function()
  local TAG = '"v1"'
  local MTIME = 784111777                 -- Sun, 06 Nov 1994 08:49:37 GMT
  local DATE = "Sun, 06 Nov 1994 08:49:37 GMT"
  local BEFORE = "Sun, 06 Nov 1994 08:49:36 GMT"
  local AFTER = "Sun, 06 Nov 1994 08:49:38 GMT"
  local NOW = MTIME + 100

  -- method, headers, etag (false: none), last_modified (false: none),
  -- the status wanted (nil: answer) and whether Range is honoured.
  local cases = {
    { "no preconditions", "GET", {}, TAG, MTIME, nil, false },
    { "Range alone", "GET", { range = "bytes=0-1" }, TAG, MTIME, nil, true },
    -- If-Match: strong comparison, "*", lists
    { "If-Match same", "PUT", { ["if-match"] = '"v1"' }, TAG, MTIME, nil, false },
    { "If-Match other", "PUT", { ["if-match"] = '"v2"' }, TAG, MTIME, 412, false },
    { "If-Match list", "PUT", { ["if-match"] = '"v0", "v1"' }, TAG, MTIME, nil, false },
    { "If-Match weak tag", "PUT", { ["if-match"] = 'W/"v1"' }, TAG, MTIME, 412, false },
    { "If-Match of a weak etag", "GET", { ["if-match"] = '"v1"' }, 'W/"v1"', MTIME, 412, false },
    { "If-Match star", "DELETE", { ["if-match"] = "*" }, TAG, MTIME, nil, false },
    { "If-Match star, nothing there", "PUT", { ["if-match"] = "*" }, false, false, 412, false },
    { "If-Match, no etag", "GET", { ["if-match"] = '"v1"' }, false, MTIME, 412, false },
    { "If-Match malformed", "PUT", { ["if-match"] = "v1" }, TAG, MTIME, 412, false },
    { "If-Match bad element, then match", "PUT", { ["if-match"] = 'x, "v1"' }, TAG, MTIME, 412, false },
    { "If-Match on GET fails before If-None-Match", "GET",
      { ["if-match"] = '"v2"', ["if-none-match"] = '"v1"' }, TAG, MTIME, 412, false },
    -- If-Unmodified-Since, ignored beside If-Match and when invalid
    { "If-Unmodified-Since same", "PUT", { ["if-unmodified-since"] = DATE }, TAG, MTIME, nil, false },
    { "If-Unmodified-Since later", "PUT", { ["if-unmodified-since"] = AFTER }, TAG, MTIME, nil, false },
    { "If-Unmodified-Since earlier", "PUT", { ["if-unmodified-since"] = BEFORE }, TAG, MTIME, 412, false },
    { "If-Unmodified-Since beside If-Match", "PUT",
      { ["if-match"] = '"v1"', ["if-unmodified-since"] = BEFORE }, TAG, MTIME, nil, false },
    { "If-Unmodified-Since invalid", "PUT", { ["if-unmodified-since"] = "yesterday" }, TAG, MTIME, nil, false },
    { "If-Unmodified-Since, no date", "PUT", { ["if-unmodified-since"] = BEFORE }, TAG, false, nil, false },
    -- If-None-Match: weak comparison, 304 for GET and HEAD, 412 otherwise
    { "If-None-Match same", "GET", { ["if-none-match"] = '"v1"' }, TAG, MTIME, 304, false },
    { "If-None-Match HEAD", "HEAD", { ["if-none-match"] = '"v1"' }, TAG, MTIME, 304, false },
    { "If-None-Match POST", "POST", { ["if-none-match"] = '"v1"' }, TAG, MTIME, 412, false },
    { "If-None-Match weak tag", "GET", { ["if-none-match"] = 'W/"v1"' }, TAG, MTIME, 304, false },
    { "If-None-Match of a weak etag", "GET", { ["if-none-match"] = '"v1"' }, 'W/"v1"', MTIME, 304, false },
    { "If-None-Match other", "GET", { ["if-none-match"] = '"v2"' }, TAG, MTIME, nil, false },
    { "If-None-Match list", "GET", { ["if-none-match"] = '"a", W/"b" ,"v1"' }, TAG, MTIME, 304, false },
    { "If-None-Match joined fields", "GET", { ["if-none-match"] = '"a",, "v1"' }, TAG, MTIME, 304, false },
    { "If-None-Match prefix only", "GET", { ["if-none-match"] = '"v"' }, TAG, MTIME, nil, false },
    { "If-None-Match star", "GET", { ["if-none-match"] = "*" }, TAG, MTIME, 304, false },
    { "If-None-Match star on PUT", "PUT", { ["if-none-match"] = "*" }, TAG, MTIME, 412, false },
    { "If-None-Match star, nothing there", "PUT", { ["if-none-match"] = "*" }, false, false, nil, false },
    { "If-None-Match, then Range", "GET", { ["if-none-match"] = '"v2"', range = "bytes=0-1" },
      TAG, MTIME, nil, true },
    -- If-Modified-Since: GET and HEAD only, not beside If-None-Match
    { "If-Modified-Since same", "GET", { ["if-modified-since"] = DATE }, TAG, MTIME, 304, false },
    { "If-Modified-Since later", "HEAD", { ["if-modified-since"] = AFTER }, TAG, MTIME, 304, false },
    { "If-Modified-Since earlier", "GET", { ["if-modified-since"] = BEFORE }, TAG, MTIME, nil, false },
    { "If-Modified-Since POST", "POST", { ["if-modified-since"] = DATE }, TAG, MTIME, nil, false },
    { "If-Modified-Since invalid", "GET", { ["if-modified-since"] = "Sun, 06 Nov 1994" }, TAG, MTIME, nil, false },
    { "If-Modified-Since two dates", "GET", { ["if-modified-since"] = DATE .. ", " .. DATE },
      TAG, MTIME, nil, false },
    { "If-Modified-Since obsolete form", "GET", { ["if-modified-since"] = "Sunday, 06-Nov-94 08:49:37 GMT" },
      TAG, MTIME, 304, false },
    { "If-Modified-Since asctime", "GET", { ["if-modified-since"] = "Sun Nov  6 08:49:37 1994" },
      TAG, MTIME, 304, false },
    { "If-None-Match over If-Modified-Since (no match)", "GET",
      { ["if-none-match"] = '"v2"', ["if-modified-since"] = DATE }, TAG, MTIME, nil, false },
    { "If-None-Match over If-Modified-Since (match)", "GET",
      { ["if-none-match"] = '"v1"', ["if-modified-since"] = BEFORE }, TAG, MTIME, 304, false },
    -- If-Range: strong tag or exact strong date, GET with Range only
    { "If-Range same tag", "GET", { range = "bytes=0-1", ["if-range"] = '"v1"' }, TAG, MTIME, nil, true },
    { "If-Range other tag", "GET", { range = "bytes=0-1", ["if-range"] = '"v2"' }, TAG, MTIME, nil, false },
    { "If-Range weak tag", "GET", { range = "bytes=0-1", ["if-range"] = 'W/"v1"' }, TAG, MTIME, nil, false },
    { "If-Range of a weak etag", "GET", { range = "bytes=0-1", ["if-range"] = 'W/"v1"' },
      'W/"v1"', MTIME, nil, false },
    { "If-Range a list", "GET", { range = "bytes=0-1", ["if-range"] = '"v1", "v2"' }, TAG, MTIME, nil, false },
    { "If-Range tag, no etag", "GET", { range = "bytes=0-1", ["if-range"] = '"v1"' }, false, MTIME, nil, false },
    { "If-Range same date", "GET", { range = "bytes=0-1", ["if-range"] = DATE }, TAG, MTIME, nil, true },
    { "If-Range later date", "GET", { range = "bytes=0-1", ["if-range"] = AFTER }, TAG, MTIME, nil, false },
    { "If-Range invalid date", "GET", { range = "bytes=0-1", ["if-range"] = "soon" }, TAG, MTIME, nil, false },
    { "If-Range date, no date", "GET", { range = "bytes=0-1", ["if-range"] = DATE }, TAG, false, nil, false },
    { "If-Range without Range", "GET", { ["if-range"] = '"v1"' }, TAG, MTIME, nil, false },
    { "Range on HEAD", "HEAD", { range = "bytes=0-1", ["if-range"] = '"v1"' }, TAG, MTIME, nil, false },
    { "If-Range after If-Modified-Since", "GET",
      { range = "bytes=0-1", ["if-range"] = '"v1"', ["if-modified-since"] = BEFORE }, TAG, MTIME, nil, true },
  }

  it("answers as RFC 9110 orders the preconditions", function()
    for _, c in ipairs(cases) do
      local status, use_range = conditional.evaluate(c[2], c[3], c[4] or nil, c[5] or nil, NOW)
      assert.are.equal(c[6], status, c[1])
      assert.are.equal(c[7], use_range, c[1])
    end
  end)

  it("takes a modification time within the last second as weak for If-Range", function()
    local headers = { range = "bytes=0-1", ["if-range"] = DATE }
    assert.is_false(select(2, conditional.evaluate("GET", headers, TAG, MTIME, MTIME)))
    assert.is_true(select(2, conditional.evaluate("GET", headers, TAG, MTIME, MTIME + 1)))
    -- now is the clock's by default.
    local t = os.time() - 5
    headers["if-range"] = require("tessaryd.http.util").http_date(t)
    assert.is_true(select(2, conditional.evaluate("GET", headers, TAG, t)))
  end)
end)
