-- wrk script: posts one query request body (read from the file given as the
-- first argument) to the path given as the second, and counts replies that
-- are not 200 so that the run can fail on them.
function init(args)
  local f = assert(io.open(args[1], "rb"))
  body = f:read("*a")
  f:close()
  path = args[2]
  headers = { ["Content-Type"] = "application/json" }
  bad = 0
end

function request()
  return wrk.format("POST", path, headers, body)
end

function response(status, headers, reply)
  if status ~= 200 then bad = bad + 1 end
end

local threads = {}
function setup(thread) table.insert(threads, thread) end

function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("bad") end
  io.write(string.format("non200 %d\n", total))
end
