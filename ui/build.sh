#!/usr/bin/env bash
# Builds the interface into $1: installs the locked packages when the lock
# file changed since the last install, type-checks, and bundles with Vite.
set -euo pipefail
cd "$(dirname "$0")"
out="$1"
want="$(sha256sum package-lock.json | cut -d' ' -f1)"
have="$(cat node_modules/.tl-lock-hash 2>/dev/null || true)"
if [ "$want" != "$have" ]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" > node_modules/.tl-lock-hash
fi
npx --no-install tsc --noEmit
npx --no-install vite build --logLevel warn --outDir "$out" --emptyOutDir
