#!/bin/sh
# Installs npm's st-ethernet-ip into the folder given (a folder under build/); does
# nothing when it is there already.
set -e
dir="$1"
[ -f "$dir/node_modules/st-ethernet-ip/package.json" ] && exit 0
mkdir -p "$dir"
cd "$dir"
[ -f package.json ] || echo '{"name": "eip-system-test", "private": true}' > package.json
npm install --no-audit --no-fund --loglevel=error st-ethernet-ip@2.7
