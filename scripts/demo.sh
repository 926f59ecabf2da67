#!/usr/bin/env bash
# Set-up, build, then the main job: relay a test source on loopback to an SRT
# listener and show what arrived. Safe to re-run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root"/scripts/setup.sh
worker="$root/build/release/worker/tolvrane-worker"
relay_script="$root/scripts/demo-relay.sh"
if [ -x "$relay_script" ]; then
  exec "$relay_script" "$worker"
fi
echo
echo "demo: the relay run loop and the test source are not built yet, so no relay runs."
echo "demo: what exists is the worker's command line; its usage follows."
"$worker" --help || true
