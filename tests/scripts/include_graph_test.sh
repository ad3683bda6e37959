#!/usr/bin/env bash
# The layer check catches every way an upward include can be written, and lets each kind of
# downward one pass: each case plants one include in a copy of src/ and runs the check on it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check="$root/scripts/include-graph.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case NAME EXPECT FILE LINE: FILE (under src/, created when missing) gets LINE; EXPECT is pass or fail.
case_() {
  local name=$1 expect=$2 file=$3 line=$4
  rm -rf "$work/src" "$work/include"
  cp -r "$root/src" "$root/include" "$work/"
  mkdir -p "$(dirname "$work/src/$file")"
  printf '%s\n' "$line" >>"$work/src/$file"
  local got=pass output
  output=$(bash "$check" "$work/src" 2>&1) || got=fail
  # A failure must name the planted file, not come from some other fault of the check.
  if [ "$got" = fail ] && ! grep -qF "src/$file" <<<"$output"; then
    got="fail without naming src/$file"
  fi
  if [ "$got" != "$expect" ]; then
    echo "FAILED: $name: expected $expect, got $got"; echo "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok: $name ($expect)"
  fi
}

# The unchanged tree passes, and the order is printed first.
case_ "unchanged tree" pass core/bounded_copy.cpp ''
order=$(bash "$check" "$work/src")
order=${order%%$'\n'*}
[ "$order" = "layers: core http transport session listen engine config control" ] ||
  { echo "FAILED: order line is '$order'"; failures=$((failures + 1)); }

case_ "plain upward" fail transport/relay.cpp '#include "session/tunnel.h"'
case_ "spaced after the hash" fail transport/relay.cpp '# include "session/tunnel.h"'
case_ "indented, tab before include" fail transport/relay.cpp $'  #\tinclude "session/tunnel.h"'
case_ "angle brackets" fail transport/relay.cpp '#include <session/tunnel.h>'
case_ "relative path" fail transport/relay.cpp '#include "../session/tunnel.h"'
case_ "relative path through own folder" fail transport/relay.cpp '#include "./../control/status_report.h"'
case_ "header not written yet" fail http/route_select.cpp '#include "engine/loop.h"'
case_ "from a subfolder" fail transport/tls/extra.h '#include "listen/listener.h"'
case_ "into a subfolder" fail core/bounded_copy.h '#include "http/sub/extra.h"'
case_ "folder in no layer" fail extra/thing.h '#include "core/proxy_state.h"'
case_ "file directly in src" fail stray.h '#include "core/proxy_state.h"'

case_ "downward spaced" pass session/tunnel.cpp '#  include "core/socket_io.h"'
case_ "downward angle brackets" pass session/tunnel.cpp '#include <transport/relay.h>'
case_ "downward relative" pass session/tunnel.cpp '#include "../http/route_select.h"'
case_ "same folder, relative" pass session/tunnel.cpp '#include "tunnel.h"'
case_ "downward from a subfolder" pass session/sub/extra.cpp '#include "../../transport/relay.h"'
case_ "system and library headers" pass transport/relay.cpp '#include <llhttp.h>'
case_ "public header" pass control/proxy_api.cpp '#include "quorvel_proxy.h"'
case_ "commented out" pass transport/relay.cpp '// #include "session/tunnel.h"'

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
