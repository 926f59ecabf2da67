#!/usr/bin/env bash
# The relay demo: a test source streams a moving picture and a tone, the worker finds it
# by name, receives it and has ffmpeg send H.264/AAC in MPEG-TS over SRT to a listener
# that writes a file; after about ten seconds the worker gets SIGINT, and ffprobe says
# what the file holds.
#   demo-relay.sh WORKER_PATH
# The source is announced through an Avahi daemon in a network namespace of its own
# (nothing leaves the machine); where no namespace can be made, through a discovery
# server of the test source on loopback, and the worker then reaches no system bus, so it
# browses nothing through the machine's own Avahi daemon. Everything it starts it stops by
# PID; safe to re-run.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
worker=${1:?usage: demo-relay.sh WORKER_PATH}
worker=$(cd "$(dirname "$worker")" && pwd)/$(basename "$worker")
build=$(cd "$(dirname "$worker")/.." && pwd)
source_program="$build/tests/tools/test_source/qiv-test-source"
namespace_wrapper="$root/tests/discovery/avahi_namespace.sh"
seconds=${DEMO_SECONDS:-10}
# Small enough for the worker's default encoder settings on a 16-core 2 GHz machine shared
# with other work; 1280x720 is more than they encode in real time there.
size=${DEMO_SIZE:-640x360}
source_name="Tolvrane Demo Source"
no_bus="unix:path=/nonexistent/qiv-demo-no-machine-bus"

say() { echo "demo: $*"; }

# --- inside the namespace (or on loopback): the run itself -------------------------------
if [ "${1:-}" != "" ] && [ "${2:-}" = "--run" ]; then
  publish=$3
  work=$4
  pids=()
  stop_all() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    pids=()
  }
  trap stop_all EXIT

  "$source_program" --name "$source_name" --publish "$publish" --size "$size" \
    --rate 30000/1001 </dev/null >"$work/source.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do grep -q "listening" "$work/source.log" && break; sleep 0.05; done
  grep -q "listening" "$work/source.log" || { say "the test source did not start:"; cat "$work/source.log"; exit 1; }
  environment=()
  if [ "$publish" = server ]; then
    for _ in $(seq 100); do grep -q "discovery-server" "$work/source.log" && break; sleep 0.05; done
    server=$(sed -n 's/^test-source: discovery-server //p' "$work/source.log")
    # Outside a namespace of its own, the worker must not browse through the machine's
    # Avahi daemon: no system bus for it, so nothing of the demo leaves loopback.
    environment=("qiv.networks.discovery=$server" "DBUS_SYSTEM_BUS_ADDRESS=$no_bus")
    say "source announced by its discovery server at $server"
  else
    say "source announced through mDNS (Avahi in a private network namespace)"
  fi

  srt_port=$(( 40000 + $$ % 20000 ))
  srt-live-transmit -q "srt://127.0.0.1:$srt_port?mode=listener" file://con \
    >"$work/relay.ts" 2>"$work/srt.log" &
  pids+=($!)
  say "SRT listener on 127.0.0.1:$srt_port writing $work/relay.ts"

  say "worker events:"
  env "${environment[@]}" "$worker" --source "$source_name" \
    --url "srt://127.0.0.1:$srt_port?mode=caller" --mode demo --audio --freeze-on-loss \
    > >(tee "$work/events.jsonl" | sed -u 's/^/  /') 2>"$work/worker.err" &
  worker_pid=$!
  sleep "$seconds"
  say "sending SIGINT to the worker"
  kill -INT "$worker_pid" 2>/dev/null
  wait "$worker_pid"
  status=$?
  sleep 0.5
  say "worker exited with status $status"
  # An encoder slower than the source: its queues fill and the worker drops what does not
  # fit, saying so with queue-full.
  dropped=$(grep '"event":"queue-full"' "$work/events.jsonl" |
            sed -n 's/.*"dropped":"\([0-9]*\)".*"pipe":"\([a-z]*\)".*/\2 \1/p' |
            awk '{last[$1] = $2} END {for (p in last) printf "%s%s %s", sep, last[p], p; sep = ", "}')
  if [ -n "$dropped" ]; then
    say "the encoder did not keep up on this machine (queue-full): dropped $dropped buffers;"
    say "  choose --preset ultrafast, a smaller picture or --video-codec h264_nvenc"
  fi
  grep -v '^out_time\|^progress\|^frame=\|^fps=\|^stream_\|^bitrate\|^total_size\|^out_time_\|^dup_frames\|^drop_frames\|^speed' \
    "$work/worker.err" | sed 's/^/  stderr: /' | tail -5
  stop_all
  echo
  if [ -s "$work/relay.ts" ]; then
    say "ffprobe of $work/relay.ts:"
    ffprobe -v error -of compact=print_section=0 \
      -show_entries stream=codec_type,codec_name,width,height,r_frame_rate,sample_rate,channels:format=duration,size \
      "$work/relay.ts" | sed 's/|*$//' | awk 'NF && !seen[$0]++' | sed 's/^/  /'
  else
    say "no file arrived at the SRT listener"
    exit 1
  fi
  # The worker passes on the encoder's status; ffmpeg 5.1 ends with 255 when interrupted,
  # which is how this run ends.
  exit 0
fi

# --- outside: checks, then the run in a namespace or on loopback -------------------------
for tool in ffmpeg ffprobe srt-live-transmit; do
  command -v "$tool" >/dev/null || { say "$tool is not installed (scripts/setup.sh installs it)"; exit 1; }
done
[ -x "$worker" ] || { say "the worker is not built at $worker"; exit 1; }
if [ ! -x "$source_program" ]; then
  say "the test source is not built at $source_program; no relay runs"
  exit 0
fi
probe=$(DBUS_SYSTEM_BUS_ADDRESS=$no_bus "$worker" --source "demo probe" --url "srt://127.0.0.1:9" --mode demo 2>&1 </dev/null &
        probe_pid=$!; sleep 1; kill -INT $probe_pid 2>/dev/null; wait $probe_pid 2>/dev/null)
if grep -q "not available in this build" <<<"$probe"; then
  say "this build's worker cannot relay yet (its relay run loop is not linked in):"
  say "  $(grep 'not available' <<<"$probe")"
  say "the test source alone, for two seconds:"
  timeout 2 "$source_program" --name "$source_name" --size 640x360 </dev/null | sed 's/^/  /'
  exit 0
fi

work="$build/demo"
rm -rf "$work"
mkdir -p "$work"
if [ -x "$namespace_wrapper" ] && "$namespace_wrapper" true >/dev/null 2>&1; then
  "$namespace_wrapper" "$0" "$worker" --run avahi "$work"
else
  say "no private network namespace with Avahi here; using a discovery server on loopback"
  "$0" "$worker" --run server "$work"
fi
