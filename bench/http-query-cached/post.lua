-- wrk script: posts one request body (read from the file given as the first
-- argument) to the path given as the second. No response() callback: with
-- one, wrk hands every 366 KB reply to Lua, and that client-side copy, not
-- the server, would set the pace. wrk reports non-2xx replies itself.
function init(args)
  local f = assert(io.open(args[1], "rb"))
  local body = f:read("*a")
  f:close()
  req = wrk.format("POST", args[2], { ["Content-Type"] = "application/json" }, body)
end

function request()
  return req
end
