#!/usr/bin/env bash
# Installs what building and testing uptree needs, when it is missing: Debian packages, as root.
# Sourced by the other scripts.
#
# Another package manager (an unattended upgrade, a second script) may hold dpkg's or apt's lock;
# every apt-get call here waits for it, a bounded time, instead of failing at once.

UPTREE_BUILD_PACKAGES=(cmake make g++ libgtest-dev)
# setfattr, getfattr, setfacl and getfacl, with which the tests of -a make and compare extended
# attributes and ACLs (those tests skip, saying why, without them).
UPTREE_ATTRIBUTE_PACKAGES=(attr acl)

# How long one apt-get call waits for a lock held by another package manager.
UPTREE_APT_LOCK_SECONDS="${UPTREE_APT_LOCK_SECONDS:-600}"

# Runs apt-get with its arguments; while the call fails because another process holds a lock,
# waits and tries again, up to UPTREE_APT_LOCK_SECONDS in all. apt's own Lock::Timeout covers
# dpkg's frontend lock; the retry also covers the lists lock that "apt-get update" takes.
uptree_apt() {
    local deadline=$((SECONDS + UPTREE_APT_LOCK_SECONDS)) log status
    log="$(mktemp)"
    while :; do
        apt-get -o DPkg::Lock::Timeout="$UPTREE_APT_LOCK_SECONDS" "$@" 2>"$log"
        status=$?
        if [ "$status" -eq 0 ] || ! grep -q -i 'could not get lock\|unable to acquire\|lock-frontend' "$log" ||
            [ "$SECONDS" -ge "$deadline" ]; then
            cat "$log" >&2
            rm -f "$log"
            return "$status"
        fi
        echo "apt-get: another package manager holds the lock; waiting" >&2
        sleep 10
    done
}

# Makes sure the named packages are installed. Returns non-zero, saying why on standard error,
# when some cannot be.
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
    # The package lists are refreshed once per script run, and again when an install fails on
    # lists that may be stale.
    if [ -z "${UPTREE_APT_UPDATED:-}" ]; then
        uptree_apt update -qq || return 1
        UPTREE_APT_UPDATED=1
    fi
    uptree_apt install -y -qq --no-install-recommends "${missing[@]}" && return 0
    uptree_apt update -qq && uptree_apt install -y -qq --no-install-recommends "${missing[@]}"
}
