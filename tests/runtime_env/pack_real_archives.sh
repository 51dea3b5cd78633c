#!/usr/bin/env bash
# Test fixture: packs the real runtime archives once (or reuses them) in the peers cache, before the
# tests labelled real_archives. An unreachable npm registry with nothing cached is reported and not
# failed here: each of those tests then skips with the same reason.
set -uo pipefail
build_dir=$1
cache=${QUILLBAY_TEST_PEERS_CACHE:-$HOME/.cache/quillbay-test-peers}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
"$source_dir/tools/pack-runtime-archives" --build-dir "$build_dir" --out "$cache/fixture-out" \
  --base-url http://127.0.0.1/runtime --npm-cache "$cache"
status=$?
if [ "$status" -eq 3 ]; then
  echo "npm registry unreachable: the real-archive tests will skip"
  exit 0
fi
exit "$status"
