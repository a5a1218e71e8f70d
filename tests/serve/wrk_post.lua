-- wrk script for `kivsig serve`: POSTs one JSON body to one path on every connection, checks each
-- answer (status 200 and a text it must hold), and prints one RESULT line at the end.
-- Environment: KIVSIG_WRK_PATH (e.g. /v1/sigs/check), KIVSIG_WRK_BODY (the JSON body),
-- KIVSIG_WRK_EXPECT (a text every answer holds, e.g. "valid":true), KIVSIG_WRK_LIMIT (answers
-- per wrk thread after which the thread stops sending; 0 or unset: run for the whole duration)
-- and KIVSIG_WRK_DONE_FILE (a file each thread appends a line to when it stops: wrk itself runs
-- until its duration ends or it gets SIGINT, so the caller watches this file and interrupts it).
local path = os.getenv("KIVSIG_WRK_PATH") or "/v1/sigs/check"
local body = os.getenv("KIVSIG_WRK_BODY") or "{}"
local expect = os.getenv("KIVSIG_WRK_EXPECT") or ""
local limit = tonumber(os.getenv("KIVSIG_WRK_LIMIT") or "0") or 0
local done_file = os.getenv("KIVSIG_WRK_DONE_FILE")

wrk.method = "POST"
wrk.path = path
wrk.body = body
wrk.headers["Content-Type"] = "application/json"

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  answered = 0
  bad = 0
end

function response(status, headers, text)
  answered = answered + 1
  if status ~= 200 or not string.find(text, expect, 1, true) then
    bad = bad + 1
  end
  if limit > 0 and answered == limit then
    if done_file then
      local f = io.open(done_file, "a")
      f:write("stopped\n")
      f:close()
    end
    wrk.thread:stop()
  end
end

function done(summary, latency, requests)
  local all, wrong = 0, 0
  for _, t in ipairs(threads) do
    all = all + t:get("answered")
    wrong = wrong + t:get("bad")
  end
  local e = summary.errors
  io.write(string.format(
    "RESULT answered=%d bad=%d requests=%d duration_us=%d p50_us=%d p99_us=%d " ..
    "connect_errors=%d read_errors=%d write_errors=%d timeouts=%d status_errors=%d\n",
    all, wrong, summary.requests, summary.duration, latency:percentile(50),
    latency:percentile(99), e.connect, e.read, e.write, e.timeout, e.status))
end
