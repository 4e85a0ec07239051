#!/bin/sh
# Installs the Debian packages that the build and the tests need, when any is
# missing: groff-base renders the manual page for its test, parallel runs
# quorl-batch, and the batch test over ssh starts its own ssh server and needs
# the client and rsync; the batch test mounts a file system of its own
# through python3-fuse, and the Slurm tests start a cluster of their own from
# slurm-wlm and munge. The Python module is built with pybind11 for the
# system's /usr/bin/python3 and tested with pytest on NumPy and SciPy arrays;
# its example starts from a networkx graph, bundles come from networkx and
# igraph graphs, and many bundles are ranked on a Dask cluster of worker
# processes. pip installs it into a venv, and python3 -m build makes its
# wheel, with setuptools and wheel and nothing downloaded; mypy checks the
# examples against its types. Needs root for the installation itself;
# otherwise it names what to install.
set -eu

# With the argument "bench", also the peers that the benchmark runs against,
# for the system's own /usr/bin/python3.
packages="cmake make g++ libgtest-dev libeigen3-dev libspectra-dev groff-base
          parallel openssh-server openssh-client rsync python3-fuse slurm-wlm munge
          python3 python3-dev pybind11-dev python3-numpy python3-scipy python3-pytest python3-networkx
          python3-igraph python3-distributed
          python3-venv python3-pip python3-setuptools python3-wheel python3-build python3-mypy"
if [ "${1:-}" = bench ]; then
    packages="$packages python3 python3-numpy python3-scipy python3-igraph python3-networkx python3-graph-tool python3-matplotlib"
fi

command -v dpkg-query >/dev/null 2>&1 || exit 0
missing=""
for package in $packages; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $package"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "quorl needs these Debian packages:$missing" >&2
    echo "install them as root: apt-get install$missing" >&2
    exit 1
fi
echo "installing:$missing"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
