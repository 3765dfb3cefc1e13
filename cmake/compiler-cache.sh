#!/usr/bin/env bash
# Runs one compile through ccache: compiler-cache.sh CCACHE COMPILER ARGS...
#
# A precompiled header records the folder it was made in, so it differs from
# one clone to the next, and ccache, which hashes it into every compile that
# uses it, would miss for all of them in a fresh clone. With
# CCACHE_PCH_EXTSUM set, ccache hashes HEADER.gch.sum instead when that file
# exists. This writes it whenever a precompiled header is made, from what
# makes the header: the compiler, its arguments and the preprocessed text,
# with the build folder (where the compile runs) and the source folder
# (CCACHE_BASEDIR) left out, so every clone of the same sources, and every
# build tree that compiles a target with the same arguments, computes the
# same sum.
set -euo pipefail
ccache="$1"
shift

out=""
prev=""
for a in "$@"; do
  if [ "$prev" = "-o" ]; then out="$a"; fi
  prev="$a"
done

if [[ "$out" == *.gch ]]; then
  compiler="$1"
  args=("${@:2}")
  pp=()
  skip=0
  for a in "${args[@]}"; do
    if [ "$skip" = 1 ]; then skip=0; continue; fi
    case "$a" in
      -o|-MT|-MF|-MQ) skip=1 ;;
      -MD|-MMD|-c) ;;
      *) pp+=("$a") ;;
    esac
  done
  base="${CCACHE_BASEDIR:-/nonexistent}"
  tree="$PWD/"
  {
    "$compiler" --version
    printf '%s\n' "${args[@]}" | grep -v -e '^-o$' -e '^-MT$' -e '^-MF$' | sed -e "s|$tree||g" -e "s|$base||g"
    "$compiler" "${pp[@]}" -E -P | sed -e "s|$tree||g" -e "s|$base||g"
  } | sha256sum > "$out.sum.tmp"
  mv -f "$out.sum.tmp" "$out.sum"
fi

exec "$ccache" "$@"
