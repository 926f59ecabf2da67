#!/usr/bin/env bash
# Installs libqiv into a fresh prefix, builds a C program against the installed header and
# library alone, and runs it.
set -euo pipefail
build=$1
source=$2
cc=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --component qiv_runtime --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name 'libqiv.so.6' | head -n1)
[ -n "$lib" ] || { echo "libqiv.so.6 was not installed"; exit 1; }
libdir=$(dirname "$lib")
[ -f "$prefix/include/qivlib.h" ] || { echo "qivlib.h was not installed"; exit 1; }
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic -I"$prefix/include" "$source" \
      -L"$libdir" -lqiv -Wl,-rpath,"$libdir" -o "$prefix/lifetime_program"
needed=$(objdump -p "$prefix/lifetime_program" | awk '/NEEDED/ {print $2}')
echo "$needed" | grep -qx 'libqiv.so.6' || { echo "program does not need libqiv.so.6"; exit 1; }
"$prefix/lifetime_program"
