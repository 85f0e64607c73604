# Sourced by the tools that install what they alone need (the Windows build and its tests).
# install_missing PACKAGE...: installs, quietly, those of the Debian packages that are not
# installed, through sudo unless run as root, and says which with the caller's say(). A
# package of another architecture (wine32:i386) makes dpkg take that architecture first.
install_missing() {
    local p missing=() sudo=()
    for p in "$@"; do
        dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed' || missing+=("$p")
    done
    if ((${#missing[@]})); then
        say "installing ${missing[*]}"
        [ "$(id -u)" -eq 0 ] || sudo=(sudo)
        for p in "${missing[@]}"; do
            [[ $p == *:* ]] || continue
            dpkg --print-foreign-architectures | grep -qx "${p#*:}" ||
                "${sudo[@]}" dpkg --add-architecture "${p#*:}"
        done
        "${sudo[@]}" apt-get update -qq
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 \
            install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
}
