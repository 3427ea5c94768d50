#!/usr/bin/env bash
# CPU per keepalive: gb_load registers DEVICES Digest devices with a fresh gateway (two device-sim
# processes), each then sends a keepalive every INTERVAL seconds; the gateway's CPU (utime + stime)
# from 15 s to 35 s after the start, divided by the keepalives answered in that window.
#
#   bench/sip_register/keepalive_cost.sh [DEVICES=5000] [INTERVAL=0.5]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$top/build/release}
DEVICES=${1:-5000}
INTERVAL=${2:-0.5}
. "$(dirname "$0")/start_gateway.sh"

cpu_s() { awk '{print ($14 + $15) / 100}' "/proc/$GW/stat"; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$top/bench/gb_load/gb_load.py" --device_sim "$BUILD/tools/device-sim/device-sim" \
  --server 127.0.0.1:"$SIP_PORT" --registrar_pid "$GW" --devices "$DEVICES" --per_process $(( (DEVICES + 1) / 2 )) \
  --keepalive_s "$INTERVAL" --duration_s 40 > "$RUN/gb_load.txt" 2>&1 &
LOAD=$!
sleep 15
c15=$(cpu_s)
sleep 20
c35=$(cpu_s)
wait $LOAD
# gb_load's rows: t_s registered failed reg/s ka/s ...; the window's keepalives are the ka/s of its rows.
python3 - "$RUN/gb_load.txt" "$c15" "$c35" "$DEVICES" "$INTERVAL" <<'PY'
import sys
path, c15, c35, devices, interval = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
rows, last = [], 0.0
for line in open(path):
    f = line.split()
    if len(f) >= 5 and f[0].replace('.', '', 1).isdigit():
        t = float(f[0])
        rows.append((t, t - last, float(f[4])))
        last = t
answered = sum(dt * rate for t, dt, rate in rows if 15 < t <= 35)
print(f"{devices} devices, a keepalive every {interval} s: {answered:.0f} keepalives answered from 15 s to 35 s, "
      f"gateway CPU {c35 - c15:.1f} s = {1e6 * (c35 - c15) / max(answered, 1):.0f} us per keepalive")
PY
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
