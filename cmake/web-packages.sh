#!/bin/sh
# Installs the front end's packages (npm ci) when the lock is newer than what
# web/node_modules holds, then touches STAMP: web-packages.sh NPM WEB STAMP
#
# Every build tree shares web/node_modules, and npm ci empties it first: a
# second tree, or a test run reading it meanwhile, must not see it half made.
# The trees take turns on a lock of the folder, and a tree that finds the
# packages in step with the lock leaves them alone (npm ci writes
# node_modules/.package-lock.json last, so its time stamp says so).
set -eu
npm="$1"
web="$2"
stamp="$3"
installed="$web/node_modules/.package-lock.json"
flock "$web" sh -c '
  if [ -f "$3" ] && [ "$3" -nt "$2/package-lock.json" ] && [ "$3" -nt "$2/package.json" ]; then
    exit 0
  fi
  cd "$2" && "$1" ci --no-audit --no-fund
' sh "$npm" "$web" "$installed"
touch "$stamp"
