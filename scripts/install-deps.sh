#!/bin/sh
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent: only missing packages are installed. With --sanitizers it adds the
# clang toolchain of the sanitizer, fuzzer and scalar-path runs, and the clang
# tools of scripts/check-await-temporaries.sh.
set -eu

PACKAGES="
build-essential g++ lld-19 cmake ninja-build ccache pkg-config git
libboost1.81-dev nlohmann-json3-dev libsqlite3-dev sqlite3 libtomlplusplus-dev
libspdlog-dev libfmt-dev libssl-dev openssl libargon2-dev libcurl4-openssl-dev
libgtest-dev libgmock-dev libbenchmark-dev
wrk nginx-light socat procps iproute2 curl ripgrep linux-perf valgrind strace passt bsdutils bindfs fuse3
xrdp tigervnc-standalone-server x11-utils x11-apps x11-xserver-utils python3 zlib1g-dev xclip freerdp2-shadow-x11 xterm
libpcre2-dev libre2-dev inetutils-telnetd snmpd snmp
libssh-dev openssh-server openssh-client python3-asyncssh
libturbojpeg0-dev libpng-dev libjpeg-turbo-progs libstb-dev
libasound2-dev libopenh264-dev
python3-pyftpdlib python3-openssl vsftpd ca-certificates
libkrb5-dev krb5-kdc krb5-admin-server python3-gssapi python3-cryptography
python3-socketio python3-websocket python3-requests chromium
python3-argon2 argon2
libarchive-dev unzip zip xz-utils
libpoppler-cpp-dev poppler-utils qpdf pandoc weasyprint fontconfig fonts-wqy-microhei fonts-dejavu-core
libzip-dev python3-docx
libxlsxwriter-dev libexpat1-dev libfreexl-dev python3-openpyxl
libatspi2.0-dev libxtst-dev libx11-dev at-spi2-core dbus-daemon python3-gi gir1.2-gtk-3.0 xdotool python3-pyatspi
libmozjs-102-dev python3-venv
libxfixes-dev
"

if [ "${1:-}" = "--sanitizers" ]; then
    PACKAGES="$PACKAGES clang-19 libclang-rt-19-dev llvm-19 clang-tools-19"
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

# Node.js may come from another repository that bundles npm.
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"

if [ -n "$missing" ]; then
    SUDO=""
    if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
    echo "installing:$missing"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
    # The tests start xrdp on ports of their own; the packaged service must not
    # stay on 3389.
    case "$missing" in
    *xrdp*)
        $SUDO invoke-rc.d xrdp stop >/dev/null 2>&1 || true
        $SUDO invoke-rc.d xrdp-sesman stop >/dev/null 2>&1 || true
        ;;
    esac
    # Likewise the KDC: the tests run one of their own per realm.
    case "$missing" in
    *krb5-kdc*)
        $SUDO invoke-rc.d krb5-admin-server stop >/dev/null 2>&1 || true
        $SUDO invoke-rc.d krb5-kdc stop >/dev/null 2>&1 || true
        ;;
    esac
    # Likewise snmpd: the tests start agents of their own.
    case "$missing" in
    *snmpd*) $SUDO invoke-rc.d snmpd stop >/dev/null 2>&1 || true ;;
    esac
fi

# The tree-sitter runtime and grammars of the code index: C sources from the
# pinned npm packages of cmake/grammars, compiled by CMake. Installed again
# only when the lock file changed.
grammars="$(dirname "$0")/../cmake/grammars"
stamp="$grammars/node_modules/.velmora-lock"
if ! cmp -s "$grammars/package-lock.json" "$stamp"; then
    (cd "$grammars" && npm ci --ignore-scripts --no-audit --no-fund --silent)
    cp "$grammars/package-lock.json" "$stamp"
fi

# The document libraries of the in-process JavaScript runtime, embedded by
# CMake (which also installs them when they are missing).
js_assets="$(dirname "$0")/../src/ai/tools/script/js_assets"
stamp="$js_assets/node_modules/.velmora-lock"
if ! cmp -s "$js_assets/package-lock.json" "$stamp"; then
    (cd "$js_assets" && npm ci --ignore-scripts --no-audit --no-fund --silent)
    cp "$js_assets/package-lock.json" "$stamp"
fi
