#!/usr/bin/env bash
# The state of the machine's services that the project's packages bring (the Avahi daemon,
# the system D-Bus), so that scripts/test.sh can tell that set-up and the tests left them as
# they were.
#   machine-services.sh              prints one line per service: "NAME: STATE"
#   machine-services.sh --compare F  compares the state now with F (printed earlier); prints
#                                    what changed and exits 1 when something did
# With systemd running, each unit's load, active and enablement state and its main PID count;
# on any machine, so do the PIDs of the daemons running in this network namespace (the
# tests' and the demo's own daemons run in namespaces of their own and are not counted). A
# service whose program or unit was not installed in F is not compared: a package installed
# meanwhile may start its daemon, which is its maintainer script's doing.
set -uo pipefail

units=(avahi-daemon.service avahi-daemon.socket dbus.service dbus.socket)
# a program, and a text its command line must hold (- for any): the system bus, not a
# session's
daemons=("avahi-daemon -" "dbus-daemon --system")
not_installed="not installed"

unit_state() {
  local unit=$1 state
  state=$(systemctl show --property=LoadState,ActiveState,SubState,UnitFileState,MainPID \
            "$unit" 2>&1 | sort | tr '\n' ' ')
  case "$state" in
    *LoadState=not-found*) echo "$not_installed" ;;
    *) echo "${state% }" ;;
  esac
}

# The PIDs of the processes named `program` (with `needle` in their command line) that run in
# the network namespace of this script; a process whose namespace cannot be read counts.
daemon_pids() {
  local program=$1 needle=$2 own pid ns pids=()
  own=$(readlink /proc/self/ns/net)
  for pid in $(pgrep -x "$program" 2>/dev/null); do
    # A process on its way out (a test's daemon just stopped) is no service.
    [ -e "/proc/$pid" ] || continue
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ] && continue
    ns=$(readlink "/proc/$pid/ns/net" 2>/dev/null) || ns=$own
    [ "$ns" = "$own" ] || continue
    if [ "$needle" != - ] && ! tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q -- "$needle"; then
      continue
    fi
    pids+=("$pid")
  done
  if ((${#pids[@]})); then echo "running ${pids[*]}"; else echo "not running"; fi
}

snapshot() {
  local unit entry program needle
  if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
    for unit in "${units[@]}"; do
      echo "unit $unit: $(unit_state "$unit")"
    done
  fi
  for entry in "${daemons[@]}"; do
    read -r program needle <<<"$entry"
    if PATH="/usr/sbin:/usr/bin:/sbin:/bin:$PATH" command -v "$program" >/dev/null 2>&1; then
      echo "daemon $program: $(daemon_pids "$program" "$needle")"
    else
      echo "daemon $program: $not_installed"
    fi
  done
}

# The lines of F whose state differs now; a service whose program or unit F says was not
# installed is skipped.
changes_since() {
  local before_file=$1 line name before after
  declare -A now
  while IFS= read -r line; do now[${line%%: *}]=${line#*: }; done < <(snapshot)
  while IFS= read -r line; do
    name=${line%%: *}
    before=${line#*: }
    [ "$before" = "$not_installed" ] && continue
    after=${now[$name]:-gone}
    [ "$after" = "$before" ] || echo "$name: was \"$before\", is \"$after\""
  done <"$before_file"
}

if [ "${1:-}" = "--compare" ]; then
  before_file=${2:?usage: machine-services.sh --compare FILE}
  # A daemon that a test stopped a moment ago may still be ending: a difference counts only
  # when it lasts 10 s.
  for _ in $(seq 10); do
    changes=$(changes_since "$before_file")
    [ -z "$changes" ] && exit 0
    sleep 1
  done
  echo "$changes"
  exit 1
fi
snapshot
