-- http_status_test.lua: tessaryd.http.status, the reason phrases. Each phrase is also compared with Python's http.HTTPStatus in http_clients_test.py.

local status = require "tessaryd.http.status"

describe("tessaryd.http.status", function()
  it("names the codes added after RFC 2616", function()
    local cases = {
      { 103, "Early Hints" }, { 208, "Already Reported" }, { 226, "IM Used" },
      { 308, "Permanent Redirect" }, { 401, "Unauthorized" }, { 409, "Conflict" },
      { 413, "Content Too Large" }, { 421, "Misdirected Request" },
      { 422, "Unprocessable Content" }, { 425, "Too Early" }, { 426, "Upgrade Required" },
      { 428, "Precondition Required" }, { 429, "Too Many Requests" },
      { 431, "Request Header Fields Too Large" }, { 451, "Unavailable For Legal Reasons" },
      { 503, "Service Unavailable" }, { 506, "Variant Also Negotiates" },
      { 507, "Insufficient Storage" }, { 508, "Loop Detected" },
      { 511, "Network Authentication Required" },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[2], status.reason(c[1]), c[1])
    end
  end)

  it("gives the neutral phrase to codes with none registered or marked unused", function()
    for _, code in ipairs({ 104, 199, 209, 299, 306, 418, 420, 427, 430, 450, 509, 512, 599, 600, 0 }) do
      assert.are.equal("Unknown", status.reason(code), code)
    end
  end)

  it("holds only phrases that a status line can carry", function()
    local count = 0
    for code, phrase in pairs(status.PHRASES) do
      assert.is_true(code >= 100 and code <= 599 and code % 1 == 0, code)
      assert.truthy(phrase:find("^[\33-\126][ \33-\126]*$"), code)
      assert.is_nil(phrase:find("  ") or phrase:find(" $"), code)
      count = count + 1
    end
    -- The registry's 64 codes less 306 and 418 (unused) and 104 (temporary).
    assert.are.equal(61, count)
  end)
end)
