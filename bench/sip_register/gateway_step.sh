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

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
SIP_PORT=$(free_port)
CONFIG_PORT=$(free_port)
RPC_PORT=$(free_port)
RUN=$(mktemp -d /tmp/gateway-step.XXXXXX)
mkdir -p "$RUN/gw"
cat > "$RUN/platform.json" <<JSON
{"gb": {"id": "34020000002000000001", "domain": "3402000000", "private_ip": "127.0.0.1",
        "public_ip": "127.0.0.1", "sip_udp_port": "$SIP_PORT", "sip_tcp_port": "$SIP_PORT", "auth": "1",
        "password": "12345678", "expires": "3600", "keepalive_interval": "60",
        "keepalive_timeout_times": "3", "subscribe_interval": "600", "catalog_subscribe": "1"},
 "sms": {"id": "34020000002020000001", "private_ip": "127.0.0.1", "port": "18000", "http_port": "18080"},
 "devices": []}
JSON
"$BUILD/tools/platform-sim/platform-sim" --config="$RUN/platform.json" --ip=127.0.0.1 --port="$CONFIG_PORT" \
  > "$RUN/platform.log" 2>&1 &
PLATFORM=$!
sleep 0.5
(cd "$RUN/gw" && exec "$BUILD/src/main/ambrelo" --config_addr=127.0.0.1:"$CONFIG_PORT" --port="$RPC_PORT" \
  --ip=127.0.0.1 --log_dir="$RUN/gw" --log_clean=false) > "$RUN/gw.out" 2>&1 &
GW=$!
trap 'kill $GW $PLATFORM 2>/dev/null; wait $GW $PLATFORM 2>/dev/null' EXIT
for _ in $(seq 1 100); do ss -ulnH "sport = :$SIP_PORT" | grep -q "$SIP_PORT" && break; sleep 0.1; done
sleep 1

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
