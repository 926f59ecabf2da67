#!/usr/bin/env bash
# Installs the project into a fresh prefix, builds a C program against the installed
# header and library alone (found through the installed pkg-config file), runs it, checks that
# the library file, the pkg-config file and QIVlib_version() name one version and that the
# plugin interface is installed beside the header and the tests' callback check is not, and
# runs the installed worker, which must find the installed libqiv by itself.
set -euo pipefail
build=$1
source=$2
cc=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name 'libqiv.so.6' | head -n1)
[ -n "$lib" ] || { echo "libqiv.so.6 was not installed"; exit 1; }
pc=$(find "$prefix" -name 'libqiv.pc' | head -n1)
[ -n "$pc" ] || { echo "libqiv.pc was not installed"; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
flags=$(pkg-config --cflags --libs libqiv)
libdir=$(pkg-config --variable=libdir libqiv)
[ "$(realpath "$libdir")" = "$(realpath "$(dirname "$lib")")" ] ||
  { echo "libqiv.pc names $libdir, the library is in $(dirname "$lib")"; exit 1; }
# shellcheck disable=SC2086  # the flags are separate words
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic "$source" $flags -Wl,-rpath,"$libdir" \
      -o "$prefix/lifetime_program"
needed=$(objdump -p "$prefix/lifetime_program" | awk '/NEEDED/ {print $2}')
echo "$needed" | grep -qx 'libqiv.so.6' || { echo "program does not need libqiv.so.6"; exit 1; }
said=$("$prefix/lifetime_program")
echo "$said"

# One version: what QIVlib_version() ends with, what libqiv.pc says and the library file's
# own version agree.
reported=${said##* }
listed=$(pkg-config --modversion libqiv)
[ "$reported" = "$listed" ] ||
  { echo "QIVlib_version() says $reported, libqiv.pc says $listed"; exit 1; }
real=$(basename "$(realpath "$lib")")
[ "$real" = "libqiv.so.$reported" ] ||
  { echo "the library file is $real, QIVlib_version() says $reported"; exit 1; }

# What is installed is without the tests' check of ngtcp2's callback contract, which ends
# the process on a forbidden call: an operator's process is never ended by it.
if grep -q -a 'called inside an ngtcp2 callback' "$(realpath "$lib")"; then
  echo "the installed libqiv carries the tests' callback check"; exit 1
fi

# The plugin interface is installed beside the public header.
header=$(find "$prefix" -name 'qivlib.h' | head -n1)
[ -f "$(dirname "$header")/plugin_interface.hpp" ] ||
  { echo "plugin_interface.hpp is not installed beside qivlib.h"; exit 1; }

# The worker: installed, and runnable without any library path set. Without options it
# prints its usage and exits with 2 (a missing library would end it with 127 first).
worker=$(find "$prefix" -type f -name 'tolvrane-worker' | head -n1)
[ -n "$worker" ] || { echo "tolvrane-worker was not installed"; exit 1; }
status=0
env -u LD_LIBRARY_PATH "$worker" >/dev/null 2>"$prefix/worker.err" || status=$?
[ "$status" -eq 2 ] || { echo "installed worker: status $status"; cat "$prefix/worker.err"; exit 1; }
grep -q '^Usage\|usage' "$prefix/worker.err" || { echo "installed worker printed no usage"; exit 1; }
echo "installed: $(realpath --relative-to="$prefix" "$lib"), $(realpath --relative-to="$prefix" "$pc"), $(realpath --relative-to="$prefix" "$worker")"
