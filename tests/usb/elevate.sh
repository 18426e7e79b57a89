#!/bin/sh
# Stands in for the elevated start (pkexec, the Windows consent prompt):
# notes the program in calls.log beside it and runs it as it is.
echo "elevated $(basename "$1")" >>"$(dirname "$1")/calls.log"
exec "$@"
