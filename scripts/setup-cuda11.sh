#!/usr/bin/env bash
# Installs Debian's CUDA 11.8 toolkit (non-free, about 1.6 GB, host compiler g++-11): the only
# toolkit reachable here that still targets the rig's older boards (Nano 5.3, TX2 6.2, Xavier 7.2).
# Only the test run needs it; building and running the library does not.
# Exit status 0 when /usr/bin/nvcc 11.8 and g++-11 are there afterwards, 1 with the reason otherwise.
set -uo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo -E"; fi

have() { [ -x /usr/bin/nvcc ] && /usr/bin/nvcc --version 2>/dev/null | grep -q 'release 11.8' && command -v g++-11 >/dev/null; }
if have; then
  echo "setup-cuda11: CUDA 11.8 toolkit present"
  exit 0
fi

# The toolkit lives in non-free, its driver-side dependencies in contrib.
list=/etc/apt/sources.list.d/lumaweave-non-free.sources
if ! apt-cache policy nvidia-cuda-toolkit 2>/dev/null | grep -q 'Candidate: [0-9]'; then
  if [ ! -f "$list" ]; then
    echo "setup-cuda11: enabling Debian's contrib and non-free components ($list)"
    printf 'Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\nComponents: contrib non-free\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' |
      $SUDO tee "$list" >/dev/null || { echo "setup-cuda11: cannot write $list"; exit 1; }
  fi
  $SUDO apt-get update >/dev/null || { echo "setup-cuda11: apt-get update failed"; exit 1; }
fi
if ! $SUDO apt-get install -y --no-install-recommends nvidia-cuda-toolkit g++-11 >/tmp/setup-cuda11.log 2>&1; then
  echo "setup-cuda11: installing nvidia-cuda-toolkit failed:"
  tail -n 5 /tmp/setup-cuda11.log
  exit 1
fi
have || { echo "setup-cuda11: installed, but /usr/bin/nvcc is not CUDA 11.8"; exit 1; }
echo "setup-cuda11: CUDA 11.8 toolkit installed"
