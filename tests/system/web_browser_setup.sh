#!/bin/sh
# Installs npm's playwright-core into the folder given (a folder under build/), without
# a browser of its own: the test drives Debian's chromium. Does nothing when it is there.
set -e
dir="$1"
[ -f "$dir/node_modules/playwright-core/package.json" ] && exit 0
mkdir -p "$dir"
cd "$dir"
[ -f package.json ] || echo '{"name": "web-system-test", "private": true}' > package.json
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --loglevel=error playwright-core@1
