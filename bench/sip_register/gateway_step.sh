#!/usr/bin/env bash
# One step of the shared SIP registration harness against the gateway, as its README runs it: a fresh
# platform-sim and gateway (Release build, SIP on loopback, GB password 12345678), the harness's
# bench.py at a total rate, then the gateway stopped by its pid. Prints the harness's JSON line and the
# gateway's CPU per registration (utime + stime over the step / registrations completed).
#
#   bench/sip_register/gateway_step.sh LABEL RATE [answered] [-- more bench.py args]
#
# "answered" adds the harness's ooc_answer200.xml, which answers the gateway's Catalog and DeviceInfo
# queries 200. The harness folder is read-only and keeps its id lists next to bench.py, so it is copied
# once to $WORK (default /tmp/sip-register) with the lists made by its gen_users.sh. BENCH=bench.py is
# the harness unchanged (it waits for an idle machine, up to 10 minutes per step); set BENCH to a copy
# without that wait on a machine that is never idle, and say so with the figures.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
HARNESS=${HARNESS:-$top/../shared/bench/sip-register}
[ -d "$HARNESS" ] || HARNESS=/work/shared/bench/sip-register
WORK=${WORK:-/tmp/sip-register}
BUILD=${BUILD:-$top/build/release}
BENCH=${BENCH:-bench.py}
LABEL=$1
RATE=$2
shift 2
EXTRA=""
if [ "${1:-}" = answered ]; then
  EXTRA="-oocsf $WORK/ooc_answer200.xml"
  shift
fi
[ "${1:-}" = -- ] && shift

if [ ! -f "$WORK/users_5.csv" ]; then
  mkdir -p "$WORK"
  cp -r "$HARNESS/." "$WORK/"
  chmod -R u+w "$WORK"
  (cd "$WORK" && for k in 0 1 2 3 4 5; do ./gen_users.sh "$k" 1000000; done)
fi

. "$(dirname "$0")/start_gateway.sh"

INSTANCES=$(( (RATE + 9999) / 10000 ))
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
args=(--server-pid "$GW" --remote "127.0.0.1:$SIP_PORT" --rate "$RATE" --instances "$INSTANCES"
      --duration 20 --label "$LABEL")
[ -n "$EXTRA" ] && args+=(--extra "$EXTRA")
(cd "$WORK" && python3 "$BENCH" "${args[@]}" "$@") | tee "$RUN/result.txt"
python3 - "$RUN/result.txt" <<'PY'
import json, sys
r = json.loads(open(sys.argv[1]).read().strip().split('\n')[-1])
cpu_s = r['server_cpu_pct_avg'] / 100 * r['wall_s']
per = 1e6 * cpu_s / max(1, r['calls_ok'])
print(f"{r['label']}: pass={r['pass']} calls_ok={r['calls_ok']} failed={r['calls_failed']} "
      f"retrans={r['retrans']} achieved={r['achieved_cps']}/s gateway CPU {cpu_s:.1f} s = {per:.0f} us per "
      f"registration (two REGISTER transactions and the follow-ups), other work on the machine "
      f"{r['foreign_cores_avg']} cores")
PY
echo "gateway peak RSS: $(awk '/VmHWM/{print $2, $3}' /proc/$GW/status)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
