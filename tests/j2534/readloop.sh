#!/usr/bin/env bash
# Runs the read-loop client against the pass-thru library, natively or, with
# a Wine runner, the Windows client under Wine (the library's path in
# Windows form).
#
#   readloop.sh WINE_RUN|"" CLIENT LIBRARY [client options...]
set -euo pipefail
WINE_RUN=$1 CLIENT=$2 LIB=$3
shift 3
if [ -z "$WINE_RUN" ]; then
  exec "$CLIENT" "$LIB" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
# The prefix wine-run uses, for winepath too.
export WINEPREFIX=${WINEPREFIX:-$here/../../build/wineprefix} WINEDEBUG=${WINEDEBUG:--all}
lib=$(winepath -w "$LIB" 2>/dev/null </dev/null)
exec "$WINE_RUN" --capture "$CLIENT" "$lib" "$@"
