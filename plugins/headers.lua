-- headers.lua: adds headers to every response that the dispatcher sends.

local function no_sniffing(req, res)
  -- Browsers keep to the Content-Type given instead of guessing one.
  res.headers["X-Content-Type-Options"] = "nosniff"
end

function filter()
  httpd.add_filter(no_sniffing)
end
