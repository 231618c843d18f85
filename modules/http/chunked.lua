-- chunked.lua: the module tessaryd.http.chunked: the chunked transfer coding of a streamed response body.
--
--   local chunked = require "tessaryd.http.chunked"
--   write(chunked.chunk(piece))   -- for each piece, "" for an empty one
--   write(chunked.LAST)           -- after the last piece
--
-- A chunk of size zero ends the body, so an empty piece codes to nothing.
-- chunked.size_line(n) is the line before n bytes of data, for a caller that
-- writes a large piece as it stands rather than copied into its chunk.

local M = {}

local type, format = type, string.format

-- The last chunk and the empty trailer section after it.
M.LAST = "0\r\n\r\n"

-- The chunk that carries a string; "" for an empty one. nil and a message
-- for a piece that is not a string.
function M.chunk(piece)
  if type(piece) ~= "string" then
    return nil, "a piece of a streamed body must be a string, not a " .. type(piece)
  end
  local n = #piece
  if n == 0 then return "" end
  return format("%x\r\n%s\r\n", n, piece)
end

-- The size line before n > 0 bytes of chunk data; the data ends in CR LF.
function M.size_line(n)
  return format("%x\r\n", n)
end

-- A required module's functions run in the global environment, not in a
-- plugin's; under LuaJIT they run interpreted, as the dispatcher's do.
if jit then jit.off(true, true) end

return M
