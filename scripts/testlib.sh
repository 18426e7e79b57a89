# Shell helpers for the test scripts (sourced, POSIX sh).

# Stops a child of this shell. A pid whose process has ended may already be
# someone else's, so only our own child is signalled.
kill_child() {
  [ "$(ps -o ppid= -p "$1" 2>/dev/null | tr -d ' ')" = "$$" ] && kill "$1" 2>/dev/null
  return 0
}
