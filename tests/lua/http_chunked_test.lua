-- http_chunked_test.lua: tessaryd.http.chunked, the chunks of a streamed body. h11 reads them in http_clients_test.py.

local chunked = require "tessaryd.http.chunked"

describe("tessaryd.http.chunked", function()
  it("codes a piece as its size in hexadecimal, the data and CR LF", function()
    local cases = {
      { "a", "1\r\na\r\n" },
      { "hello, world", "c\r\nhello, world\r\n" },
      { ("x"):rep(255), "ff\r\n" .. ("x"):rep(255) .. "\r\n" },
      { ("y"):rep(65536), "10000\r\n" .. ("y"):rep(65536) .. "\r\n" },
      { "\r\n0\r\n\r\n", "7\r\n\r\n0\r\n\r\n\r\n" },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[2], chunked.chunk(c[1]))
      assert.are.equal(c[2]:match("^%x+\r\n"), chunked.size_line(#c[1]))
    end
  end)

  it("codes an empty piece as nothing, which does not end the body", function()
    assert.are.equal("", chunked.chunk(""))
    assert.are.equal("0\r\n\r\n", chunked.LAST)
  end)

  it("refuses a piece that is no string", function()
    for _, piece in ipairs({ 12, true, {}, print }) do
      local coded, err = chunked.chunk(piece)
      assert.is_nil(coded)
      assert.truthy(err:find("must be a string, not a " .. type(piece), 1, true))
    end
  end)
end)
