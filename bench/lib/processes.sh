# shellcheck shell=bash disable=SC2154  # globals ($work, ports, CPU sets) come from bench/run.sh
# Process and temp-dir hygiene of the benchmark: every process it starts is remembered by PID
# and stopped by that PID when the run ends, however it ends. Sourced by bench/run.sh.

declare -A TRACKED_BY_NAME=()
TRACKED_PIDS=()
work=""

progress() { printf 'bench: %s\n' "$*" >&2; }
fail() { printf 'bench: FAILED: %s\n' "$*" >&2; exit 2; }

setup_workdir() {
  work=$(mktemp -d /tmp/quorvel-bench-XXXXXX)
  # nginx workers run as an unprivileged user when started by root and must read the files.
  chmod 755 "$work"
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

track_pid() { TRACKED_PIDS+=("$1"); }

untrack_pid() {
  local kept=() pid
  for pid in "${TRACKED_PIDS[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  TRACKED_PIDS=("${kept[@]}")
}

# Starts a long-running process in the background with its output in $work/NAME.log.
track_start() {
  local name=$1; shift
  "$@" > "$work/$name.log" 2>&1 &
  TRACKED_BY_NAME[$name]=$!
  track_pid $!
}

# Start time of a process in clock ticks since boot: with the PID it names one process for good,
# even after the PID has been freed and given to another.
start_time() { awk '{ sub(/^.*\) /, ""); print $20 }' /proc/"$1"/stat 2>/dev/null || true; }

# "pid:start_time" of each child of a process.
children_of() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null || true); do
    echo "$child:$(start_time "$child")"
  done
}

# TERM, up to 5 s of grace, then KILL. nginx workers are noted first, so that none outlives a
# master that had to be killed; a noted worker is only signalled while it is still the same
# process.
stop_pid() {
  local pid=$1 children i entry
  children=$(children_of "$pid")
  kill -TERM "$pid" 2>/dev/null || { untrack_pid "$pid"; return 0; }
  for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for entry in $children; do
    if [ -n "${entry#*:}" ] && [ "$(start_time "${entry%%:*}")" = "${entry#*:}" ]; then
      kill -KILL "${entry%%:*}" 2>/dev/null || true
    fi
  done
  untrack_pid "$pid"
}

cleanup() {
  local status=$? i
  trap - EXIT INT TERM
  for ((i = ${#TRACKED_PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${TRACKED_PIDS[i]}"; done
  [ -n "$work" ] && [ -z "${KEEP_WORKDIR:-}" ] && rm -rf "$work"
  [ -n "${KEEP_WORKDIR:-}" ] && progress "kept $work"
  exit "$status"
}

# Waits up to 10 s until something accepts connections on a loopback port; on failure shows the
# end of the process's log and returns 1.
wait_listening() {
  local port=$1 name=$2 i
  for ((i = 0; i < 200; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "${TRACKED_BY_NAME[$name]}" 2>/dev/null || break
    sleep 0.05
  done
  tail -5 "$work/$name.log" >&2 || true
  progress "$name does not listen on 127.0.0.1:$port"
  return 1
}
