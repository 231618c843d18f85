#!/bin/sh
# manpage_lint.sh: the manual page passes mandoc's lint at every level, man renders it without a word on standard error, and no text renders as a run of flags.
set -eu
page=$1

# Any finding, style notes included, makes mandoc exit non-zero.
mandoc -T lint "$page"

errors=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)
if [ -n "$errors" ]; then
  printf 'man -l %s:\n%s\n' "$page" "$errors" >&2
  exit 1
fi

# A flag macro whose line goes on with text takes each word as one more
# flag ("-into -which -the"); mandoc finds nothing wrong with that.
flags=$(MANWIDTH=80 man -l "$page" 2>/dev/null | grep -nE -- '(^|[[:space:]])-[a-z]{2,}[[:space:]]+-[a-z]{2,}' || true)
if [ -n "$flags" ]; then
  printf '%s: words rendered as flags:\n%s\n' "$page" "$flags" >&2
  exit 1
fi
echo "manpage_lint: $page is clean"
