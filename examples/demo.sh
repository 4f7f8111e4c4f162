#!/usr/bin/env bash
# Shows the engine on the bundled example session.
set -euo pipefail
cd "$(dirname "$0")/.."
Q="${BUILD:-build}/quarn"
echo "\$ quarn version"
"$Q" version
