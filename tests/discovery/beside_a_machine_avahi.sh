#!/usr/bin/env bash
# Runs a test program beside an Avahi daemon that stands for the machine's own and announces a
# source, as a daemon on an operator's network would: the program must pass all the same, so
# the tests depend on no daemon of the machine. Runs inside tests/discovery/avahi_namespace.sh
# (whose daemon plays the machine's); the program runs as outside that namespace.
#   beside_a_machine_avahi.sh <test program> [args...]
set -u
[ -n "${QIV_AVAHI_NAMESPACE:-}" ] || { echo "beside_a_machine_avahi: run me in avahi_namespace.sh"; exit 77; }
name="Stray Source (on the machine's network)"
avahi-publish -s "qiv-stray-$$" _qiv._tcp 5961 "n=$name" "groups=public" >/dev/null 2>&1 &
publisher=$!
trap 'kill "$publisher" 2>/dev/null; wait "$publisher" 2>/dev/null' EXIT
for _ in $(seq 200); do
  avahi-browse -ptr _qiv._tcp 2>/dev/null | grep -q "^=.*qiv-stray-$$" && break
  sleep 0.05
done
avahi-browse -ptr _qiv._tcp 2>/dev/null | grep -q "^=.*qiv-stray-$$" ||
  { echo "beside_a_machine_avahi: the stray source was not announced"; exit 1; }
env -u QIV_AVAHI_NAMESPACE "$@"
