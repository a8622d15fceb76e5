#!/usr/bin/env bash
# Installs what building and testing uptree needs, when it is missing: Debian packages, as root.
# Sourced by the other scripts; takes the package names to make sure of.
uptree_install() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]} (install them as root)" >&2
        return 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

UPTREE_BUILD_PACKAGES=(cmake make g++ libgtest-dev)
