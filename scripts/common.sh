# Sourced by the other scripts: moves to the project's root, and installs what is missing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build_packages=(g++ cmake ninja-build pkg-config libsqlite3-dev libssl-dev libinih-dev
  libcurl4-openssl-dev nlohmann-json3-dev)
# A node given no ca_file trusts the system's authorities, from ca-certificates; a test needs them.
test_packages=("${build_packages[@]}" libgtest-dev libgmock-dev etcd-server iproute2 nftables
  openssl ca-certificates)

install_packages() {
  local package missing=() as_root=()
  for package in "$@"; do
    [[ $(dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null) == installed ]] ||
      missing+=("$package")
  done
  ((${#missing[@]} > 0)) || return 0
  if ((EUID != 0)); then
    if ! command -v sudo >/dev/null; then
      echo "These Debian packages are missing: ${missing[*]}. Install them as root, or install sudo." >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  echo "Installing ${missing[*]}"
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive DEBCONF_NOWARNINGS=yes \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  for package in "${missing[@]}"; do
    [[ $package != etcd-server ]] || stop_system_etcd "${as_root[@]}"
  done
}

# stop_system_etcd [sudo]
# Debian starts a system-wide etcd when it installs etcd-server. The tests start their own, so the
# one that this installation started is stopped and kept from starting at boot.
stop_system_etcd() {
  if [[ -d /run/systemd/system ]]; then
    "$@" systemctl disable --now --quiet etcd.service || true
  elif [[ -x /etc/init.d/etcd ]]; then
    "$@" invoke-rc.d etcd stop >/dev/null 2>&1 || true
    "$@" update-rc.d etcd disable >/dev/null 2>&1 || true
  fi
}

# build_directory PRESET
build_directory() {
  if [[ $1 == release ]]; then echo build; else echo "build/$1"; fi
}

# configure PRESET [CMAKE OPTION...]
configure() {
  cmake --preset "$@" --log-level=WARNING >/dev/null
}
