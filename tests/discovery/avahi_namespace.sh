#!/usr/bin/env bash
# Runs a command inside a network and mount namespace of its own, where only the loopback
# interface exists, with a system D-Bus and an Avahi daemon started for it: no mDNS packet
# leaves the machine. Exits 77 (test skipped) when the namespace or the daemons cannot be
# set up. Inside, QIV_TEST_AVAHI_CTL names a script taking "restart" or "stop" for the
# daemon, so tests can take it away and bring it back.
#   avahi_namespace.sh <command> [args...]
set -u
if [ -z "${QIV_AVAHI_NAMESPACE:-}" ]; then
  command -v unshare >/dev/null && command -v avahi-daemon >/dev/null &&
    command -v dbus-daemon >/dev/null || { echo "avahi_namespace: tools missing"; exit 77; }
  unshare --net --mount true 2>/dev/null || { echo "avahi_namespace: no namespaces"; exit 77; }
  exec unshare --net --mount env QIV_AVAHI_NAMESPACE=1 "$0" "$@"
fi

work=$(mktemp -d)
dbus_pid=
cleanup() {
  [ -f "$work/avahi.pid" ] && kill "$(cat "$work/avahi.pid")" 2>/dev/null
  [ -n "$dbus_pid" ] && kill "$dbus_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up || exit 77
# A private /run of the namespace holds the daemons' sockets and PID files; the machine's
# own /run is not touched.
mount -t tmpfs tmpfs /run || exit 77
mkdir -p /run/dbus /run/avahi-daemon

cat >"$work/avahi-daemon.conf" <<CONF
[server]
allow-interfaces=lo,qivtest0
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-aaaa-on-ipv4=no
publish-workstation=no
publish-hinfo=no
CONF

dbus-daemon --system --nofork --nopidfile >"$work/dbus.log" 2>&1 &
dbus_pid=$!
for _ in $(seq 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.05; done
[ -S /run/dbus/system_bus_socket ] || { echo "avahi_namespace: no D-Bus"; exit 77; }

cat >"$work/avahi-ctl" <<CTL
#!/usr/bin/env bash
# start | stop | restart the namespace's Avahi daemon
stop() {
  [ -f "$work/avahi.pid" ] || return 0
  pid=\$(cat "$work/avahi.pid"); rm -f "$work/avahi.pid"
  kill "\$pid" 2>/dev/null
  for _ in \$(seq 100); do kill -0 "\$pid" 2>/dev/null || return 0; sleep 0.05; done
  kill -9 "\$pid" 2>/dev/null
}
start() {
  avahi-daemon -f "$work/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits \
    >>"$work/avahi.log" 2>&1 &
  echo \$! >"$work/avahi.pid"
  for _ in \$(seq 200); do avahi-browse -at >/dev/null 2>&1 && return 0; sleep 0.05; done
  return 1
}
case "\$1" in
  start) start ;;
  stop) stop ;;
  restart) stop; start ;;
esac
CTL
chmod +x "$work/avahi-ctl"
"$work/avahi-ctl" start || { echo "avahi_namespace: no Avahi daemon"; cat "$work/avahi.log"; exit 77; }
export QIV_TEST_AVAHI_CTL="$work/avahi-ctl"

"$@"
rc=$?
[ $rc -eq 0 ] || { echo "--- avahi log"; tail -20 "$work/avahi.log"; }
exit $rc
