#!/bin/sh
# manpage_lint.sh: the manual page passes mandoc's lint at every level, man renders it without a word on standard error, and no text renders as a run of flags.
set -eu
page=$1

# Any finding, style notes included, fails, except two that are the build
# machine's: a reference to one of the project's own pages, which are not
# installed there, and mandoc's note on a database that lags behind.
findings=$(mandoc -T lint "$page" 2>&1 |
  grep -v -e 'referenced manual not found: Xr \(tessaryd\|tessaryd-check\) 8' \
    -e 'mandoc: outdated mandoc.db' || true)
if [ -n "$findings" ]; then
  printf 'mandoc -T lint %s:\n%s\n' "$page" "$findings" >&2
  exit 1
fi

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
