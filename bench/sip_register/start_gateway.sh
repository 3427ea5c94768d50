# Sourced by the scripts beside it: starts a fresh platform-sim and gateway from $BUILD (Release), SIP
# on a free loopback port, GB password 12345678, and stops both when the sourcing script exits.
# Sets SIP_PORT, CONFIG_PORT (platform-sim's), RUN (their folder, logs included) and GW (the gateway's
# pid). GATEWAY_FLAGS adds flags to the gateway's command line; GATEWAY names another gateway binary.
BUILD=$(cd "$BUILD" && pwd)  # the gateway starts in its own folder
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
(cd "$RUN/gw" && exec "${GATEWAY:-$BUILD/src/main/ambrelo}" --config_addr=127.0.0.1:"$CONFIG_PORT" --port="$RPC_PORT" \
  --ip=127.0.0.1 --log_dir="$RUN/gw" --log_clean=false ${GATEWAY_FLAGS:-}) > "$RUN/gw.out" 2>&1 &
GW=$!
trap 'kill $GW $PLATFORM 2>/dev/null; wait $GW $PLATFORM 2>/dev/null' EXIT
for _ in $(seq 1 100); do ss -ulnH "sport = :$SIP_PORT" | grep -q "$SIP_PORT" && break; sleep 0.1; done
sleep 1
