#!/bin/sh
# layering_test.sh SOURCE_DIR
# The layers build on the ones below them only: core/ includes nothing from
# teleport/ or app/, and teleport/ nothing from app/. Prints every include
# that runs against that direction.
set -u
cd "$1" || exit 2
status=0
check() {
    layer=$1
    above=$2
    if grep -nE "#[[:space:]]*include[[:space:]]*[\"<]($above)/" "$layer"/*.h "$layer"/*.cpp; then
        echo "$layer/ must include nothing from $3" >&2
        status=1
    fi
}
check core 'teleport|app' 'teleport/ or app/'
check teleport app app/
exit $status
