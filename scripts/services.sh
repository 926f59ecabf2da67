# Sourced by scripts/test.sh and scripts/demo.sh: starts and stops the services the
# tests and the demo need. Each scripts/services/<name>.sh takes 'start' or 'stop'
# and keeps its own PID files under build/services/.
services_root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/services
start_services() {
  local svc
  for svc in "$services_root"/*.sh; do
    [ -e "$svc" ] || continue
    echo "services: starting $(basename "$svc" .sh)"
    bash "$svc" start || return 1
  done
}
stop_services() {
  local svc
  for svc in "$services_root"/*.sh; do
    [ -e "$svc" ] || continue
    bash "$svc" stop || true
  done
}
