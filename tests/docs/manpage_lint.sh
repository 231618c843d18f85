#!/bin/sh
# manpage_lint.sh: the manual page passes mandoc's lint at every level and man renders it without a word on standard error.
set -eu
page=$1

# Any finding, style notes included, makes mandoc exit non-zero.
mandoc -T lint "$page"

errors=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)
if [ -n "$errors" ]; then
  printf 'man -l %s:\n%s\n' "$page" "$errors" >&2
  exit 1
fi
echo "manpage_lint: $page is clean"
