#!/usr/bin/env bash
# Builds the static libraries that talvorn.exe links (libcurl with Schannel and nghttp2,
# libzip, over MinGW-w64's zlib) from Debian's own source packages, into a cache outside the
# source tree that later builds and CI reuse. Prints the cache prefix on its last line.
#
#   TALVORN_WIN_DEPS_CACHE  cache root (default /var/cache/talvorn-win-deps)
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
cache_root="${TALVORN_WIN_DEPS_CACHE:-/var/cache/talvorn-win-deps}"
jobs="${TALVORN_JOBS:-2}"
triplet=x86_64-w64-mingw32
mingw_root=/usr/$triplet

# Source entries (deb-src) for the same Debian archives and suites as the binary ones.
ensure_deb_src() {
  local list=/etc/apt/sources.list.d/talvorn-deb-src.sources
  local want
  want="$(python3 - <<'PY'
import glob, re
stanzas = []
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    if path.endswith("talvorn-deb-src.sources"):
        continue
    for block in re.split(r"\n\s*\n", open(path, encoding="utf-8").read()):
        fields = {}
        for line in block.splitlines():
            if line.startswith("#") or ":" not in line or line[0].isspace():
                continue
            k, v = line.split(":", 1)
            fields[k.strip()] = v.strip()
        if "deb" not in fields.get("Types", "").split():
            continue
        if not re.search(r"//(deb|security)\.debian\.org/", fields.get("URIs", "")):
            continue
        stanzas.append(fields)
try:
    for line in open("/etc/apt/sources.list", encoding="utf-8"):
        m = re.match(r"\s*deb\s+(\[[^]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)", line)
        if m and re.search(r"//(deb|security)\.debian\.org/", m.group(2)):
            stanzas.append({"URIs": m.group(2), "Suites": m.group(3), "Components": m.group(4).strip()})
except FileNotFoundError:
    pass
# One entry per archive and suite: apt refuses every source when the same one is listed
# twice with different Signed-By values (sources.list and a .sources file side by side).
seen = {}
for s in stanzas:
    for uri in s["URIs"].split():
        for suite in s["Suites"].split():
            key = (uri.rstrip("/"), suite)
            comps = seen.setdefault(key, {"URIs": uri, "Suites": suite, "Components": []})
            for c in s.get("Components", "main").split():
                if c not in comps["Components"]:
                    comps["Components"].append(c)
            if "Signed-By" in s and "Signed-By" not in comps:
                comps["Signed-By"] = s["Signed-By"]
out = []
for s in seen.values():
    s["Components"] = " ".join(s["Components"])
    lines = ["Types: deb-src", "URIs: " + s["URIs"], "Suites: " + s["Suites"],
             "Components: " + s.get("Components", "main")]
    if "Signed-By" in s:
        lines.append("Signed-By: " + s["Signed-By"])
    out.append("\n".join(lines))
print("\n\n".join(out))
PY
)"
  if [ -z "$want" ]; then
    echo "build-windows-deps: no Debian archive found in the apt sources" >&2
    exit 1
  fi
  if [ ! -f "$list" ] || [ "$(cat "$list")" != "$want" ]; then
    echo "$want" | $SUDO tee "$list" >/dev/null
    $SUDO apt-get update -qq
  elif ! apt-cache showsrc --only-source curl >/dev/null 2>&1 || [ -z "$(apt-cache showsrc --only-source curl 2>/dev/null)" ]; then
    $SUDO apt-get update -qq
  fi
}

# The newest source version apt knows for a package.
src_version() {
  apt-cache showsrc --only-source "$1" | awk '/^Version:/ {print $2}' | sort -V | tail -n1
}

ensure_deb_src
v_curl="$(src_version curl)"
v_zip="$(src_version libzip)"
v_h2="$(src_version nghttp2)"
v_json="$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)"
v_gcc="$($triplet-gcc-posix -dumpversion)"
v_zlib="$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)"
# Keyed on the recipe's contents only (not its path), so every checkout shares one cache.
recipe="$(cat "$0" "$root/cmake/mingw-w64-x86_64.cmake" | sha256sum | cut -c1-12)"
key="curl-${v_curl}_libzip-${v_zip}_nghttp2-${v_h2}_gcc-${v_gcc}_zlib-${v_zlib}_json-${v_json}_${recipe}"
key="${key//[:~+]/_}"
prefix="$cache_root/$key"

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

$SUDO mkdir -p "$cache_root"
$SUDO chown "$(id -u):$(id -g)" "$cache_root"
work="$(mktemp -d "$cache_root/build.XXXXXX")"
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix"

toolchain="$root/cmake/mingw-w64-x86_64.cmake"
# The work folder's random name must not reach the libraries (__FILE__ in assertion texts),
# or talvorn.exe would differ from one cache to the next.
common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_C_FLAGS_RELEASE="-O3 -DNDEBUG -ffile-prefix-map=$work/="
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF
        -DZLIB_LIBRARY="$mingw_root/lib/libz.a" -DZLIB_INCLUDE_DIR="$mingw_root/include")

cd "$work"
echo "build-windows-deps: fetching sources curl $v_curl, libzip $v_zip, nghttp2 $v_h2" >&2
apt-get source -qq --only-source "curl=$v_curl" "libzip=$v_zip" "nghttp2=$v_h2" >&2
src_curl="$(find . -maxdepth 1 -type d -name 'curl-*' | head -n1)"
src_zip="$(find . -maxdepth 1 -type d -name 'libzip-*' | head -n1)"
src_h2="$(find . -maxdepth 1 -type d -name 'nghttp2-*' | head -n1)"

# nghttp2: the library alone. MinGW has clock_gettime only through winpthread's shim,
# which a static link would then need; nghttp2 falls back to GetTickCount64 without it.
cmake -S "$src_h2" -B b-nghttp2 "${common[@]}" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
  -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=0 >&2
cmake --build b-nghttp2 -j"$jobs" >&2
cmake --install b-nghttp2 >&2

# curl over Schannel. Its ALPN test only knows MSVC and old MinGW headers, so HTTP/2 would
# never be offered; MinGW-w64 9 and later have the SecApplicationProtocol types it needs.
python3 - "$src_curl/lib/vtls/schannel.c" <<'PY'
import re, sys
path = sys.argv[1]
text = open(path, encoding="utf-8").read()
old = "#if defined(_MSC_VER) && (_MSC_VER >= 1800) && !defined(_USING_V110_SDK71_)"
if old not in text:
    sys.exit("schannel.c: ALPN condition not found")
text = text.replace(old, "#if ((defined(_MSC_VER) && (_MSC_VER >= 1800)) || \\\n"
                         "     (defined(__MINGW64_VERSION_MAJOR) && __MINGW64_VERSION_MAJOR >= 9)) && \\\n"
                         "    !defined(_USING_V110_SDK71_)", 1)
open(path, "w", encoding="utf-8").write(text)
PY
cmake -S "$src_curl" -B b-curl "${common[@]}" \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
  -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$prefix/include" -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
  -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_LIBPSL=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_STATICLIB=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
  -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB" >&2
cmake --build b-curl -j"$jobs" >&2
cmake --install b-curl >&2

# libzip: deflate only (zlib); no tools, tests or crypto back ends.
cmake -S "$src_zip" -B b-libzip "${common[@]}" \
  -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_OPENSSL=OFF \
  -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF >&2
cmake --build b-libzip -j"$jobs" >&2
cmake --install b-libzip >&2

# nlohmann::json is header-only; a copy under the prefix keeps /usr/include out of the
# cross build's include path.
mkdir -p "$prefix/include" "$prefix/share/cmake"
cp -r /usr/include/nlohmann "$prefix/include/"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

# The notices that must travel with every copy of talvorn.exe: the Debian copyright file of
# each package whose code is linked in, with all its notices and full licence texts. curl,
# libzip and nghttp2 give theirs from the sources unpacked above; zlib, the JSON headers and
# the MinGW-w64 runtime (start-up code, winpthreads) from the file their binary package
# installs, which is their source package's debian/copyright. The GCC runtime's exception
# asks for no notice.
licenses="$prefix/share/licenses"
mkdir -p "$licenses"
cp "$src_curl/debian/copyright" "$licenses/curl.txt"
cp "$src_zip/debian/copyright" "$licenses/libzip.txt"
cp "$src_h2/debian/copyright" "$licenses/nghttp2.txt"
cp /usr/share/doc/libz-mingw-w64-dev/copyright "$licenses/zlib.txt"
cp /usr/share/doc/nlohmann-json3-dev/copyright "$licenses/nlohmann-json.txt"
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$licenses/mingw-w64-runtime.txt"

touch "$prefix/.complete"
echo "$prefix"
