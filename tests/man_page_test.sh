#!/bin/sh
# man_page_test.sh PAGE [--options-of PROGRAM] WORD...
# The manual page renders without a single warning or error, and names every
# WORD (a tool, an option, a file), and with --options-of every option that
# PROGRAM --help lists at the start of an indented line.
set -u
page=$1
shift
words=
if [ "${1:-}" = --options-of ]; then
    words=$("$2" --help | awk '/^ +-/ { for (i = 1; i <= NF && $i ~ /^-/; ++i) { sub(/,$/, "", $i); print $i } }')
    [ -n "$words" ] || { echo "$2 --help lists no option" >&2; exit 1; }
    shift 2
fi
if ! command -v groff >/dev/null 2>&1; then
    echo "groff is missing: run scripts/install-deps.sh" >&2
    exit 1
fi
errors=$(groff -man -ww -z "$page" 2>&1 >/dev/null) || {
    echo "groff fails on $page" >&2
    exit 1
}
if [ -n "$errors" ]; then
    printf 'groff warns on %s:\n%s\n' "$page" "$errors" >&2
    exit 1
fi

# Plain text, one line per paragraph, so that no name is broken across lines.
text=$(groff -man -Tascii -P-cbou -rLL=10000n "$page" 2>/dev/null)
status=0
for word in $words "$@"; do
    # Not part of a longer word: -h must not be found in quorl-hits.
    if ! printf '%s\n' "$text" | grep -Eq -- "(^|[^[:alnum:]-])$word([^[:alnum:]-]|\$)"; then
        echo "$page does not mention $word" >&2
        status=1
    fi
done
exit $status
