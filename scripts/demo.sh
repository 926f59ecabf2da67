#!/usr/bin/env bash
# Set-up, then the main job: relay a test source on loopback to an SRT listener and show
# what arrived. Builds only what the demo runs (the worker, the runtime and the test source);
# scripts/setup.sh and scripts/test.sh build the whole tree. Safe to re-run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root"/scripts/setup.sh --no-build
echo "demo: building the worker and the test source in build/release"
"$root"/scripts/build.sh release tolvrane-worker qiv-test-source
exec "$root"/scripts/demo-relay.sh "$root/build/release/worker/tolvrane-worker"
