#!/bin/sh
# slow_bundle.sh: writes a bundle whose ranking takes minutes: a ring of
# links, where each step only shifts the scores by one, ranked with alpha
# near 1 (-a 0.999999) by its hitscores (quorl-hits).
exec awk -v n=200000 'BEGIN {
    for (i = 0; i < n; i++) printf "%sr%d", (i ? " " : ""), i; print ""
    printf "1 "; for (i = 1; i < n; i++) printf "0 "; print ""
    print ""; print ""; print ""; print ""; print ""
    for (i = 0; i < n; i++) printf "%s1", (i ? " " : ""); print ""
    for (j = 0; j < n; j++) printf "%s%d", (j ? " " : ""), (j - 1 + n) % n; print ""
    for (j = 0; j <= n; j++) printf "%s%d", (j ? " " : ""), j; print ""
}'
