#!/usr/bin/env bash
# The platform reports of a registration storm: gb_load registers DEVICES devices (4 channels each) with
# a fresh gateway, four device-sim processes at 2,500 registrations a second each, on their own loopback
# addresses; then the gateway is stopped and what reached platform-sim is counted against what the
# gateway handed in.
#
#   bench/gb_load/report_storm.sh [GATEWAY=$BUILD/src/main/ambrelo] [DEVICES=50000] [DURATION_S=60]
#
# platform-sim and device-sim come from $BUILD (default build/release), so that two gateways (another
# commit's build, say) meet the same platform and devices. Prints gb_load's rows and summary, then:
# reports handed in, taken, dropped and not delivered by the gateway's own count (its shutdown lines; a
# gateway without them prints none), reports recorded by platform-sim (events without the keepalives'
# and device reports) and how many of them repeat an earlier one, the queue's drop lines, what the SIP
# port shed (the sum of its 10 s traffic lines), how many channels platform-sim recorded on before their
# change (ADD), and how many heartbeats it took over the storm with the longest time without one.
#
# PLATFORM_MAX_IN_FLIGHT=N PLATFORM_DELAY_MS=MS make the platform slow once the gateway runs: at most N
# calls served at a time, each taking MS ms, the rest refused unread (error 2004), so it takes at most
# N * 1000 / MS calls a second. The calls and reports it took per second over the storm are printed too.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$top/build/release}
GATEWAY=$(realpath "${1:-$BUILD/src/main/ambrelo}")
DEVICES=${2:-50000}
DURATION_S=${3:-60}
. "$top/bench/sip_register/start_gateway.sh"

echo "gateway: $GATEWAY; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "${PLATFORM_MAX_IN_FLIGHT:-}" ]; then
  faults="{\"faults\": [{\"method\": \"*\", \"max_in_flight\": $PLATFORM_MAX_IN_FLIGHT, \"delay_ms\": ${PLATFORM_DELAY_MS:-0}}]}"
  curl -sf -H 'Content-Type: application/json' -d "$faults" "http://127.0.0.1:$CONFIG_PORT/sim/faults" > /dev/null
  echo "platform: at most $PLATFORM_MAX_IN_FLIGHT calls at a time, ${PLATFORM_DELAY_MS:-0} ms each"
fi
# What the platform took before the storm, and when.
curl -s "http://127.0.0.1:$CONFIG_PORT/sim/counts" > "$RUN/counts0.json"
date +%s.%N > "$RUN/t0"
timeout $((DURATION_S + 120)) python3 "$top/bench/gb_load/gb_load.py" \
  --device_sim "$BUILD/tools/device-sim/device-sim" --server 127.0.0.1:"$SIP_PORT" --registrar_pid "$GW" \
  --devices "$DEVICES" --channels 4 --keepalive_s 30 --duration_s "$DURATION_S" --per_process 12500 \
  --reg_rate 2500 --local_ips 127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5
sleep 5  # reports still in flight
curl -s "http://127.0.0.1:$CONFIG_PORT/sim/counts" > "$RUN/counts1.json"
date +%s.%N > "$RUN/t1"
kill -TERM "$GW"
for _ in $(seq 1 300); do kill -0 "$GW" 2>/dev/null || break; sleep 0.1; done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
curl -s "http://127.0.0.1:$CONFIG_PORT/sim/counts" > "$RUN/counts.json"
python3 - "$RUN" <<'PY'
import glob, json, re, sys
run = sys.argv[1]
counts = json.load(open(run + "/counts.json"))
keepalive = "国标设备心跳"


def reports_in(c):
    """Reports the platform recorded: events without the keepalives', and device reports."""
    ev = sum(t.get("recorded", 0) for m, t in c.get("events", {}).items() if m != keepalive)
    return ev + c.get("gb_device_ops", {}).get("recorded", 0)


c0, c1 = (json.load(open("%s/counts%d.json" % (run, i))) for i in (0, 1))
span = float(open(run + "/t1").read()) - float(open(run + "/t0").read())
print("platform: took %.0f calls/s and %.0f reports/s over the storm (%.1f s: %d calls, %d reports); "
      "%d refused as busy" % ((c1.get("calls", 0) - c0.get("calls", 0)) / span,
                              (reports_in(c1) - reports_in(c0)) / span, span,
                              c1.get("calls", 0) - c0.get("calls", 0), reports_in(c1) - reports_in(c0),
                              c1.get("busy_refused", 0) - c0.get("busy_refused", 0)))
events = counts.get("events", {})
ev = sum(t.get("recorded", 0) for m, t in events.items() if m != keepalive)
ev_distinct = sum(t.get("distinct", 0) for m, t in events.items() if m != keepalive)
ops = counts.get("gb_device_ops", {})
recorded = ev + ops.get("recorded", 0)
distinct = ev_distinct + ops.get("distinct", 0)
log = ""  # the INFO files hold every line of every level
for path in sorted(glob.glob(run + "/gw/*.log.INFO.*")):
    log += open(path, encoding="utf-8", errors="replace").read()
# "N not delivered" (waiting and in flight) since the exit names them; "N waiting" before.
shutdown = re.findall(r"platform reports since start: (\d+) handed in, (\d+) taken, (\d+) dropped, (\d+) "
                      r"(?:not delivered|waiting); (\d+) busy refusals, (\d+) failed sends", log)
lost = re.findall(r"(\d+) reports not delivered to the platform at exit: (\d+) waiting, (\d+) sent and not answered", log)
full = [int(x) for x in re.findall(r"platform report queue full \(\d+\).*?(\d+) dropped in all", log)]
sip = [int(x) for x in re.findall(r"sip in the last 10 s: received \d+, answered \d+, dropped (\d+)", log)]
if shutdown:
    h, t, d, w, b, f = (int(x) for x in shutdown[-1])
    print("reports: gateway handed in %d, taken %d, dropped %d, not delivered at shutdown %d (handed in - taken - "
          "dropped = %d); busy refusals %d, failed sends %d" % (h, t, d, w, h - t - d, b, f))
    print("reports: exit warning: %s" % ("%s not delivered: %s waiting, %s sent and not answered" % lost[-1]
                                          if lost else "none"))
    print("reports: recorded by platform-sim %d (%d events, %d device reports); recorded more than once "
          "or in flight at shutdown (recorded - taken) %d; identical to an earlier one %d" %
          (recorded, ev, ops.get("recorded", 0), recorded - t, recorded - distinct))
else:
    print("reports: the gateway logs no figures of its own")
    print("reports: recorded by platform-sim %d (%d events, %d device reports); identical to an earlier one %d" %
          (recorded, ev, ops.get("recorded", 0), recorded - distinct))
print("reports: keepalive events recorded %d; heartbeats %d" %
      (events.get(keepalive, {}).get("recorded", 0), counts.get("heartbeats", {}).get("recorded", 0)))
print("reports: queue-full lines %d, dropped in all (last line) %d; 'sending to the platform failed' lines %d, "
      "busy warnings %d" % (len(full), max(full) if full else 0, log.count("sending to the platform failed"),
                            log.count("the platform refused a report as busy")))
print("sip: %d traffic lines, dropped in all %d" % (len(sip), sum(sip)))
# Per channel: was its change (ADD) taken before its ON?
print("order: channels with a change and an ON recorded %d, ON recorded first %d" %
      (counts.get("channels_added_and_on", 0), counts.get("channels_on_before_add", 0)))
# The gateway's own heartbeat over the storm, every 5 s: when the platform took one.
t0, t1 = (float(open("%s/t%d" % (run, i)).read()) * 1000 for i in (0, 1))
beats = sorted(int(x) for x in counts.get("heartbeats_at_ms", []) if t0 <= int(x) <= t1)
gaps = [b - a for a, b in zip([t0] + beats, beats + [t1])]
# When the platform took the last report (events without the keepalives', and device reports).
tallies = [t for m, t in counts.get("events", {}).items() if m != keepalive] + [counts.get("gb_device_ops", {})]
last = max((int(t.get("last_at_ms", 0)) for t in tallies), default=0)
if last:
    print("reports: the last taken %.1f s after the storm began" % ((last - t0) / 1000))
print("heartbeats: %d taken over the storm (%.1f s), the longest time without one %.1f s; gateway log: %d taken, "
      "%d failed or refused" % (len(beats), (t1 - t0) / 1000, max(gaps) / 1000, log.count("心跳成功响应"),
                                log.count("心跳请求发送失败")))
PY
echo "run folder: $RUN"
