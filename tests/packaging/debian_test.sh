#!/usr/bin/env bash
# The Debian packages cpack makes from this build: each holds its own files, together they
# hold everything the install puts in place, their dependencies carry what the programs
# load at run time, they install with dpkg (so without recommends) and work, what lies
# under /etc is a conffile, and lintian finds nothing wrong.
set -euo pipefail
build=$1 work=$2 version=$3 libdir=$4 backend_dir=$5 config_dir=$6 build_type=$7
cmake=$8 cpack=$9
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

rm -rf "$work"
mkdir -p "$work"
if ! (cd "$build" && "$cpack" -G DEB -B "$work/debs") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    exit 1
fi
arch=$(dpkg --print-architecture)
deb() { echo "$work/debs/$1_${version}_${arch}.deb"; }
packages=(libquorvel2 libquorvel-dev quorvel-scan libsane-quorvel quorvel-escl)
files=()
for package in "${packages[@]}"; do files+=("$(deb "$package")"); done

# Files and links of a package, a link as "NAME -> TARGET".
contents() {
    dpkg-deb -c "$(deb "$1")" | awk '$1 !~ /^d/ { print $6, $7, $8 }' | sed -E 's|^\./|/|; s/ +$//' | sort
}
docs() { printf '%s\n' "/usr/share/doc/$1/changelog.gz" "/usr/share/doc/$1/copyright"; }

declare -A expected
expected[libquorvel2]=$(printf '%s\n' \
    "$libdir/libquorvel.so.2 -> libquorvel.so.$version" "$libdir/libquorvel.so.$version" \
    /usr/share/lintian/overrides/libquorvel2)
expected[libquorvel-dev]=$(printf '%s\n' /usr/include/quorvel/plugin.h \
    "$libdir/cmake/quorvel/quorvelConfig.cmake" "$libdir/cmake/quorvel/quorvelConfigVersion.cmake" \
    "$libdir/cmake/quorvel/quorvelTargets-$build_type.cmake" "$libdir/cmake/quorvel/quorvelTargets.cmake" \
    "$libdir/libquorvel.so -> libquorvel.so.2" "$libdir/pkgconfig/quorvel.pc")
expected[quorvel-scan]=$(printf '%s\n' /usr/bin/quorvel-scan \
    /usr/share/bash-completion/completions/quorvel-scan /usr/share/man/man1/quorvel-scan.1.gz)
expected[libsane-quorvel]=$(printf '%s\n' "$config_dir/dll.d/quorvel" "$config_dir/quorvel.conf" \
    "$backend_dir/libsane-quorvel.so.1 -> libsane-quorvel.so.1.0.0" "$backend_dir/libsane-quorvel.so.1.0.0" \
    /usr/lib/udev/rules.d/55-quorvel.rules /usr/share/man/man5/sane-quorvel.5.gz)
expected[quorvel-escl]=$(printf '%s\n' "$config_dir/quorvel-escl.conf" /lib/systemd/system/quorvel-escl.service \
    /usr/sbin/quorvel-escl /usr/share/man/man8/quorvel-escl.8.gz)

for package in "${packages[@]}"; do
    [[ -f $(deb "$package") ]] || { echo "FAIL: cpack made no package $package" >&2; exit 1; }
    want=$( (printf '%s\n' "${expected[$package]}"; docs "$package") | sort)
    got=$(contents "$package")
    [[ $got == "$want" ]] || fail "$package holds:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
done

# Everything an install puts in place is in one of the packages.
DESTDIR=$work/stage "$cmake" --install "$build" >/dev/null
installed=$(cd "$work/stage" && find . ! -type d | sed 's|^\.||' | sort)
packaged=$(for package in "${packages[@]}"; do contents "$package"; done | sed 's/ -> .*//' |
    grep -Ev '^/usr/share/(doc|lintian)/' | sort)
[[ $installed == "$packaged" ]] ||
    fail "the install and the packages differ:"$'\n'"$(diff <(echo "$installed") <(echo "$packaged"))"

# The programs load the plug-in with dlopen, which dpkg-shlibdeps cannot see.
depends() { dpkg-deb -f "$(deb "$1")" Depends | tr ',' '\n' | sed -E 's/^ +//; s/ +$//'; }
for entry in "libquorvel-dev=libquorvel2 (= $version)" "quorvel-scan=libquorvel2 (= $version)" \
    "libsane-quorvel=libquorvel2 (= $version)" "libsane-quorvel=libsane1" \
    "quorvel-scan=libpng16-16" "libquorvel2=libc6" "quorvel-escl=libsane1" "quorvel-escl=libavahi-client3"; do
    package=${entry%%=*} wanted=${entry#*=}
    depends "$package" | awk -v wanted="$wanted" '$0 == wanted || index($0, wanted " (") == 1 { found = 1 }
        END { exit !found }' ||
        fail "$package does not depend on $wanted: $(depends "$package" | paste -sd ',')"
done
# dpkg refuses a package whose dependencies are not installed: only those come along.
mkdir "$work/install"
unshare -m --propagation private bash "$(dirname "$0")/install_in_overlay.sh" "$work/install" "${files[@]}" \
    >"$work/install.log" 2>&1 || fail "installing and using the packages failed:"$'\n'"$(cat "$work/install.log")"

# The scan server's service is not enabled by the package: no maintainer script of its.
for script in postinst preinst; do
    ! dpkg-deb --ctrl-tarfile "$(deb quorvel-escl)" | tar -t | grep -qx "./$script" ||
        fail "quorvel-escl has a $script, which could enable its service"
done

# What a package puts under /etc is a conffile, which an upgrade leaves to the user.
for package in "${packages[@]}"; do
    etc=$(contents "$package" | grep '^/etc/' || true)
    conffiles=$(dpkg-deb -I "$(deb "$package")" conffiles 2>/dev/null | sort || true)
    [[ $etc == "$conffiles" ]] || fail "$package: files under /etc '$etc', conffiles '$conffiles'"
done

# The library's override says why CPack's ldconfig calls stay.
lintian --fail-on error,warning \
    "${files[@]}" >"$work/lintian.log" 2>&1 ||
    fail "lintian:"$'\n'"$(grep -v '^running with root' "$work/lintian.log")"

[[ $failures -eq 0 ]] || exit 1
echo "Debian packages: ${packages[*]} checked"
