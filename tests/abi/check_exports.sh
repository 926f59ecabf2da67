#!/usr/bin/env bash
# Fails when the shared library defines a dynamic symbol outside the QIVlib_ API.
set -euo pipefail
lib=$1
[ "$(basename "$(readlink -f "$lib")")" != "" ]
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
if [ "$soname" != "libqiv.so.6" ]; then
  echo "soname is '$soname', expected libqiv.so.6"; exit 1
fi
extra=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^QIVlib_' || true)
if [ -n "$extra" ]; then
  echo "symbols outside the API:"; echo "$extra"; exit 1
fi
echo "exports ok: $(nm -D --defined-only "$lib" | grep -c ' QIVlib_' || true) QIVlib_ calls"
