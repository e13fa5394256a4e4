#!/usr/bin/env bash
# Installs the built project into a scratch prefix, then builds the C host
# against it twice: with find_package and with pkg-config.
set -euo pipefail
build=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

cmake -S "$here" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" "$work/consumer/consumer"

libdir=$(dirname "$(find "$prefix" -name interface_fdk_angle.pc)")/..
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 "$here/../c_host.c" $(pkg-config --cflags --libs interface_fdk_angle) -lm -o "$work/pkg-config-host"
LD_LIBRARY_PATH="$libdir" "$work/pkg-config-host"
