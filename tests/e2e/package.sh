#!/usr/bin/env bash
# The Debian package as a user gets it: its files, lintian's verdict, and the installed client calling the
# installed server on a session bus that knows the server only from the package's activation file. Also
# the activation file of a plain install to a path with quotes, a blank and a dollar, which must equal what
# /RegServer writes, and the desktop entry beside it.
# Takes the package from $TARNWICK_DEB, or makes it with cpack from the build folder (fourth argument).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_begin "$@"
need dpkg-deb dpkg-shlibdeps lintian cpack file desktop-file-validate
BUILD_DIR=${4:?usage: package.sh SERVER CLIENT SOURCE_DIR BUILD_DIR}
ADDR=127.0.0.97
ROOT=$T/root

note "the package"
if [ -n "${TARNWICK_DEB:-}" ]; then
  deb=$TARNWICK_DEB
else
  (cd "$BUILD_DIR" && cpack -B "$T/pkg") >"$T/cpack.log" 2>&1 || fail "cpack failed: $(tail -20 "$T/cpack.log")"
  deb=$(echo "$T"/pkg/*.deb)
fi
[ -f "$deb" ] || fail "no package at $deb"
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort >"$T/files"
printf '%s\n' ./usr/bin/TarnwickExt ./usr/bin/tarnwick-get \
  ./usr/share/dbus-1/interfaces/TarnwickExt._intDownload.xml \
  ./usr/share/dbus-1/services/TarnwickExt.intDownload.service \
  ./usr/share/applications/TarnwickExt.intDownload.desktop \
  ./usr/share/icons/hicolor/scalable/apps/TarnwickExt.intDownload.svg \
  ./usr/share/doc/tarnwickext/changelog.Debian.gz ./usr/share/doc/tarnwickext/copyright \
  ./usr/share/lintian/overrides/tarnwickext \
  ./usr/share/man/man1/TarnwickExt.1.gz ./usr/share/man/man1/tarnwick-get.1.gz | sort >"$T/expected-files"
diff "$T/expected-files" "$T/files" >&2 || fail "the package's files differ from the expected ones (above)"
dpkg-deb --field "$deb" Depends | grep -q 'libqt6dbus6 (>=' || fail "no library dependencies: $(dpkg-deb --field "$deb")"
dpkg-deb --field "$deb" Depends | grep -q 'qt6-wayland' || fail "no Wayland platform plugin: $(dpkg-deb --field "$deb")"
lintian --fail-on error,warning "$deb" >"$T/lintian.log" 2>&1 || fail "lintian: $(cat "$T/lintian.log")"

dpkg -x "$deb" "$ROOT"
[ "$(cat "$ROOT/usr/share/dbus-1/services/$BUS_NAME.service")" = $'[D-BUS Service]\nName='"$BUS_NAME"$'\nExec=/usr/bin/TarnwickExt' ] ||
  fail "the installed activation file: $(cat "$ROOT/usr/share/dbus-1/services/$BUS_NAME.service")"
desktop=$ROOT/usr/share/applications/$BUS_NAME.desktop
desktop-file-validate "$desktop" >"$T/validate.log" 2>&1 || fail "desktop-file-validate: $(cat "$T/validate.log")"
[ ! -s "$T/validate.log" ] || fail "desktop-file-validate: $(cat "$T/validate.log")"
for line in Exec=/usr/bin/TarnwickExt Icon=$BUS_NAME NoDisplay=true Type=Application; do
  grep -qxF "$line" "$desktop" || fail "no $line in the desktop entry: $(cat "$desktop")"
done
grep -q '<svg' "$ROOT/usr/share/icons/hicolor/scalable/apps/$BUS_NAME.svg" || fail "the icon is no SVG"
cmp "$SOURCE_DIR/server/$INTERFACE.xml" "$ROOT/usr/share/dbus-1/interfaces/$INTERFACE.xml" ||
  fail "the installed interface description is not the committed one"
for gz in "$ROOT"/usr/share/man/man1/*.gz "$ROOT"/usr/share/doc/tarnwickext/changelog.Debian.gz; do
  # gzip -9n: no file name and no time stamp in the header.
  [ "$(head -c 8 "$gz" | od -An -tx1 | tr -d ' \n')" = 1f8b080000000000 ] || fail "$gz is not compressed with gzip -n"
done
zcat "$ROOT/usr/share/man/man1/tarnwick-get.1.gz" | grep -q '^\.TH TARNWICK-GET 1 ' || fail "tarnwick-get.1 is no man page"

note "a plain install to an odd path: the same activation file as /RegServer writes, a desktop entry alike"
# (CMake takes no backslash in a prefix; the activation test registers a server from a path with one.)
prefix="$T/it's \"a\" \$pre \`fix\` %s"
cmake --install "$BUILD_DIR" --prefix "$prefix" >"$T/install.log" 2>&1 || fail "cmake --install: $(cat "$T/install.log")"
installed="$prefix/share/dbus-1/services/$BUS_NAME.service"
# In the file: Exec="$T/it's \\"a\\" \\$pre \\`fix\\` %s/bin/TarnwickExt"
exec_line="Exec=\"$T/it's \\\\\"a\\\\\" \\\\\$pre \\\\\`fix\\\\\` %s/bin/TarnwickExt\""
grep -qxF "$exec_line" "$installed" || fail "the installed Exec= line: $(cat "$installed"), not $exec_line"
grep -qxF "${exec_line//%/%%}" "$prefix/share/applications/$BUS_NAME.desktop" ||
  fail "the installed desktop entry: $(cat "$prefix/share/applications/$BUS_NAME.desktop")"
desktop-file-validate "$prefix/share/applications/$BUS_NAME.desktop" || fail "the installed desktop entry is not valid"
XDG_DATA_HOME=$T/reg "$prefix/bin/TarnwickExt" /RegServer >/dev/null
cmp "$installed" "$T/reg/dbus-1/services/$BUS_NAME.service" ||
  fail "/RegServer writes $(cat "$T/reg/dbus-1/services/$BUS_NAME.service")"

note "the package installed over /usr, seen only in this test's mount namespace"
[ "$(findmnt -n -o PROPAGATION --target /usr)" = private ] ||
  fail "/usr is not private to this mount namespace; the package is not laid over it"
mount -t overlay tarnwick-package -o "lowerdir=$ROOT/usr:/usr" /usr || fail "cannot lay the package over /usr"
cmp /usr/bin/TarnwickExt "$ROOT/usr/bin/TarnwickExt" || fail "/usr/bin/TarnwickExt is not the packaged one"

note "the installed client calls the installed server, which the bus starts from the package's file alone"
make_world
start_display
cat >"$T/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$T/run</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$ROOT/usr/share/dbus-1/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
start_bus "$T/bus.conf"
fake_xdg_open
mkdir -p "$T/www"
random_file "$T/www/song.mp3" 700000
start_python_http "$ADDR" "$T/www"
timeout 20 /usr/bin/tarnwick-get "http://$ADDR/song.mp3" song.mp3 || fail "the installed tarnwick-get failed"
pid=$(wait_server)
[ "$(readlink "/proc/$pid/exe")" = /usr/bin/TarnwickExt ] || fail "the bus started $(readlink "/proc/$pid/exe")"
save_download_as "$T/out/got.mp3"
wait_window_name "$win" "100%  got.mp3"
cmp "$T/www/song.mp3" "$T/out/got.mp3" || fail "the saved file differs from the served one"
click_close "$win"
wait_server_gone "$pid" 5
note "passed"
