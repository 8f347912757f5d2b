#!/usr/bin/env bash
# Installs the build that made the ko at $1 with `cmake --install` into a
# scratch prefix and runs the installed ko from there: it must print $2
# (the version line) and be the only file installed.
# Usage: install_test.sh KO_EXE VERSION_LINE
set -euo pipefail
exe=$1
want=$2
build=$(dirname "$exe")
until [[ -f $build/CMakeCache.txt ]]; do
  if [[ $build == / ]]; then
    echo "install_test: no build directory above $exe" >&2
    exit 1
  fi
  build=$(dirname "$build")
done
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
got=$(cd / && env -i PATH="$prefix/bin:/usr/bin:/bin" ko --version)
if [[ $got != "$want" ]]; then
  echo "install_test: the installed ko printed '$got', not '$want'" >&2
  exit 1
fi
files=$(cd "$prefix" && find . -type f | sort)
if [[ $files != "./bin/ko" ]]; then
  echo "install_test: installed more than bin/ko:" >&2
  echo "$files" >&2
  exit 1
fi
