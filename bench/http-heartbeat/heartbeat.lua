-- wrk script: thread k posts heartbeats to bucket "bench-hb-<k % 8>", one
-- second apart, the same data each time, so that each bucket's heartbeats
-- merge into the event seeded at the epoch of the run. Counts the requests
-- it made and the 200 replies it got, for the loss check afterwards.
local threads = {}
local next_id = 0

function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
  table.insert(threads, thread)
end

function init(args)
  base = tonumber(args[1])
  bucket = "bench-hb-" .. (id % 8)
  path = "/api/0/buckets/" .. bucket .. "/heartbeat?pulsetime=60"
  headers = { ["Content-Type"] = "application/json" }
  sent = 0
  ok = 0
end

local function stamp(s)
  return os.date("!%Y-%m-%dT%H:%M:%SZ", s)
end

function request()
  sent = sent + 1
  local body = '{"timestamp":"' .. stamp(base + sent) ..
    '","duration":1.0,"data":{"app":"bench","title":"Editor - main.cpp"}}'
  return wrk.format("POST", path, headers, body)
end

function response(status, hdrs, body)
  if status == 200 then ok = ok + 1 end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("errors connect=%d read=%d write=%d status=%d timeout=%d\n",
    e.connect, e.read, e.write, e.status, e.timeout))
  for _, t in ipairs(threads) do
    io.write(string.format("thread %d bucket bench-hb-%d sent=%d ok=%d\n",
      t:get("id"), t:get("id") % 8, t:get("sent"), t:get("ok")))
  end
end
