#!/bin/sh
# man_page_test.sh PAGE TOOL...
# The manual page renders without a single warning or error, and names every
# tool and every option.
set -u
page=$1
shift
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
for word in "$@" -c -a -t -p -j -h --help --version; do
    # Not part of a longer word: -h must not be found in quorl-hits.
    if ! printf '%s\n' "$text" | grep -Eq -- "(^|[^[:alnum:]-])$word([^[:alnum:]-]|\$)"; then
        echo "$page does not mention $word" >&2
        status=1
    fi
done
exit $status
