#!/usr/bin/env bash
# The Debian package as an administrator meets it: built from a fresh clone with Debian's own
# tools, installed with dpkg, used by a real syslog-ng through the installed snippet, installed
# again over itself, upgraded (with no terminal and no answer, after the administrator rewrote the
# audit rules: twice, by local rebuilds of a bumped changelog version), removed and purged.
#
# Run as root on Debian 12: bash tests/package/test_debian_package.sh
# It tests the committed HEAD of this repository.  It leaves the machine as it found it: the
# package purged, the build's outputs (in a temporary folder) gone, and the socket and the
# files under /var/log that the short start of the stock configuration creates removed.  Build dependencies that `apt-get build-dep`
# installs stay installed.
set -euo pipefail
export LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive
# Debian's tools, not a developer's python3 or cmake.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

PKG=syslog-ng-mod-orvik
REPO=$(cd "$(dirname "$0")/../.." && pwd)
SNIPPET=/usr/share/$PKG/syslog-ng/orvik-events.conf
LINK=/etc/syslog-ng/conf.d/orvik-events.conf
USER_FILE=/etc/orvik-syslog.conf
RULES=/etc/audit/rules.d/orvik.rules
PACKAGED_RULES=/usr/share/$PKG/audit/orvik.rules
RULES_STATE=/var/lib/$PKG/audit-rules.sha256
LOCAL_EVENT=/etc/$PKG/event-settings/50-package-test.toml
EVENTS_LOG=/var/log/orvik-events.log
# Files beside the events log that are no rotations of it: purge leaves them.
DECOYS=("$EVENTS_LOG.old" "$EVENTS_LOG-keep" "$EVENTS_LOG.1.gz.bak" "$EVENTS_LOG.gz")
APT=(apt-get -y -qq -o DPkg::Lock::Timeout=600)
# The checkout may belong to another user than root.
GIT=(git -c safe.directory='*')
WAIT=30
# Where the stock configuration reads the snippet's options from while the test runs it.
OPTIONS_FILE=/etc/syslog-ng/conf.d/00-orvik-events-options.conf

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $* ($SECONDS s)"; }
status() { dpkg-query -W -f='${db:Status-Status}' "$PKG" 2>/dev/null || echo not-installed; }
abbrev() { dpkg-query -W -f='${db:Status-Abbrev}' "$PKG" 2>/dev/null | tr -d ' '; }

[ "$(id -u)" = 0 ] || fail "run as root"
[ "$(status)" = not-installed ] || fail "$PKG is installed already ($(status)); this test would remove it"
[ ! -e "$LINK" ] && [ ! -L "$LINK" ] || fail "$LINK exists already"
[ -d /etc/syslog-ng/conf.d ] || fail "syslog-ng-core is not installed"
[ -d "${RULES%/*}" ] || fail "auditd is not installed (no ${RULES%/*})"
for path in "$RULES" "$RULES_STATE" "$EVENTS_LOG" "$EVENTS_LOG".* "${DECOYS[@]}"; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path exists already"
done

WORK=$(mktemp -d /tmp/orvik-package.XXXXXX)
DAEMON=
DEV_LOG_BEFORE=$([ -e /dev/log ] || [ -L /dev/log ] && echo yes || echo no)
STOCK_STARTED=no

stop_daemon() {
    if [ -n "$DAEMON" ]; then
        kill "$DAEMON" 2>/dev/null || true
        wait "$DAEMON" 2>/dev/null || true
        DAEMON=
    fi
}

cleanup() {
    local rc=$?
    stop_daemon
    rm -f "$OPTIONS_FILE"
    if [ "$(status)" != not-installed ]; then
        dpkg --purge "$PKG" > /dev/null || rc=1
    fi
    # What the test wrote as the administrator, where a failure left it.
    rm -f "$LOCAL_EVENT" "$RULES" "$RULES_STATE" "${DECOYS[@]}"
    rmdir "/etc/$PKG/event-settings" "/etc/$PKG" "${RULES_STATE%/*}" 2>/dev/null || true
    # What the stock syslog-ng start made: its socket and the log files it created.
    if [ "$STOCK_STARTED" = yes ]; then
        [ "$DEV_LOG_BEFORE" = yes ] || rm -f /dev/log
        find /var/log -xdev -type f | sort | comm -13 "$WORK/var-log.before" - | xargs -r rm -f --
    fi
    rm -rf "$WORK"
    [ "$rc" = 0 ] && echo "PASS ($SECONDS s)" || echo "FAILED ($SECONDS s)" >&2
    exit "$rc"
}
trap cleanup EXIT

# Waits until the function named $1 succeeds; $2 says what for, $3 is the log to show.
wait_for() {
    local deadline=$((SECONDS + WAIT))
    until "$1"; do
        if [ -n "$DAEMON" ] && ! kill -0 "$DAEMON" 2>/dev/null; then
            cat "$3" >&2 || true
            fail "syslog-ng exited waiting for $2"
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then
            cat "$3" >&2 || true
            fail "no $2 within $WAIT s"
        fi
        sleep 0.2
    done
}

# syslog-ng in the foreground with its own persist file, pidfile and control socket in $2,
# and an environment without PYTHONPATH or ORVIK_ variables.
spawn_daemon() {
    local config=$1 dir=$2; shift 2
    env -i PATH="$PATH" LANG=C.UTF-8 syslog-ng -F --no-caps "$@" -f "$config" \
        --persist-file="$dir/persist" --pidfile="$dir/pid" --control="$dir/ctl" \
        > "$dir/daemon.out" 2>&1 &
    DAEMON=$!
}

# ---------------------------------------------------------------------------------- build
step "clone $("${GIT[@]}" -C "$REPO" rev-parse --short HEAD)"
if [ -n "$("${GIT[@]}" -C "$REPO" status --porcelain --untracked-files=no)" ]; then
    echo "note: uncommitted changes in $REPO are not part of the test"
fi
mkdir "$WORK/build"
SRC=$WORK/build/$PKG
"${GIT[@]}" clone -q "$REPO" "$SRC"
"${GIT[@]}" -C "$SRC" checkout -q "$("${GIT[@]}" -C "$REPO" rev-parse HEAD)"
VERSION=$(cd "$SRC" && dpkg-parsechangelog -SVersion)
PROJECT_VERSION=$(/usr/bin/python3 -c 'import sys, tomllib; print(tomllib.load(open(sys.argv[1], "rb"))["project"]["version"])' "$SRC/pyproject.toml")
[ "$VERSION" = "$PROJECT_VERSION" ] || fail "package version $VERSION is not the project's $PROJECT_VERSION"
ARCH=$(dpkg --print-architecture)
# The package is built for the distribution's python3 and read by its syslog-ng in its own version.
PY_TAG=$(/usr/bin/python3 -c 'import sys; print("%d%d" % sys.version_info[:2])')
SYSLOG_NG_VERSION=$(syslog-ng --version | sed -n 's/^Installer-Version: \([0-9]*\.[0-9]*\).*/\1/p')
[ -n "$SYSLOG_NG_VERSION" ] || fail "syslog-ng --version names no version"
DEB=$WORK/build/${PKG}_${VERSION}_${ARCH}.deb

step "build dependencies"
(cd "$SRC" && "${APT[@]}" build-dep ./ > "$WORK/build-dep.log") || { cat "$WORK/build-dep.log"; fail "apt-get build-dep"; }

step "dpkg-buildpackage -us -uc -b"
BUILD_START=$SECONDS
(cd "$SRC" && dpkg-buildpackage -us -uc -b > "$WORK/build.log" 2>&1) || { tail -50 "$WORK/build.log"; fail "dpkg-buildpackage"; }
echo "built $(basename "$DEB") in $((SECONDS - BUILD_START)) s"
[ -f "$DEB" ] || fail "no $DEB"

step "lintian"
lintian --fail-on error --info "$DEB" || fail "lintian reports errors"

dpkg-deb -c "$DEB" | awk '{print substr($1, 1, 1), $6}' | sed 's|^\(.\) \./|\1 /|; s|/$||' > "$WORK/contents"
for path in /usr/bin/orvik-events "$SNIPPET" "$USER_FILE" "$PACKAGED_RULES" /etc/logrotate.d/$PKG \
        /etc/$PKG/event-settings/README /usr/share/$PKG/event-settings/10-audit.toml \
        /usr/lib/python3/dist-packages/syslog_ng_mod_orvik/parser.py \
        /usr/lib/python3/dist-packages/syslog_ng_mod_orvik/catalogue; do
    grep -qx ". $path" "$WORK/contents" || fail "$path is not in the package"
done
for module in config/mod_orvik_events common/mod_orvik_decorators config/mod_orvik_audit_convertor; do
    grep -q "^- /usr/lib/python3/dist-packages/syslog_ng_mod_orvik/$module\.cpython-$PY_TAG-.*\.so$" "$WORK/contents" \
        || fail "native module $module is not in the package"
done
! grep -q '__pycache__\|\.pyc$' "$WORK/contents" || fail "the package ships byte code"
! grep -q " $RULES\$" "$WORK/contents" || fail "the package ships $RULES (the postinst puts it there)"

# ---------------------------------------------------------------------------------- install
step "dpkg -i"
if ! dpkg -i "$DEB" > "$WORK/install.log" 2>&1; then
    "${APT[@]}" install -f >> "$WORK/install.log" 2>&1 || { cat "$WORK/install.log"; fail "dependencies"; }
fi
cat "$WORK/install.log"
[ "$(status)" = installed ] || fail "not installed: $(status)"
grep -q "linked $LINK to $SNIPPET" "$WORK/install.log" || fail "postinst did not say it linked the snippet"
grep -q "syslog-ng-mod-orvik: .*syslog-ng" "$WORK/install.log" || fail "postinst did not say what it did with syslog-ng"
grep -q "installed the packaged events' audit rules as $RULES: not loaded, run augenrules --load" "$WORK/install.log" \
    || fail "postinst did not say it installed $RULES"
[ "$(readlink "$LINK")" = "$SNIPPET" ] || fail "$LINK does not link to $SNIPPET"

step "installed files"
env -i PATH="$PATH" /usr/bin/orvik-events check || fail "orvik-events check"
conffiles=$(dpkg-query -W -f='${Conffiles}\n' "$PKG" | awk '{print $1}')
for path in "$USER_FILE" /etc/logrotate.d/$PKG /etc/$PKG/event-settings/README; do
    grep -qx "$path" <<< "$conffiles" || fail "$path is not a conffile"
done
! grep -qx "$RULES" <<< "$conffiles" || fail "$RULES is a conffile: a changed one would stop upgrades at a question"
cmp "$PACKAGED_RULES" "$RULES" || fail "$RULES is not the packaged rules"
! grep -qF "$VERSION" "$RULES" || fail "$RULES names the version: it would change at every upgrade"
! grep -qv '^\(#.*\)\?$' "$USER_FILE" || fail "$USER_FILE has lines that are not comments"
grep -q 'x86_64' "$RULES" || fail "$RULES does not say its rules are x86_64 rules"
! grep '^-a' "$RULES" | grep -qv -- '-F arch=b\(64\|32\)' || fail "$RULES has a syscall rule without an arch"
grep -q -- '^-a .*-F arch=b32' "$RULES" || fail "$RULES does not cover the 32-bit interface"
diff <(grep -v '^#' "$RULES" | grep .) <(env -i PATH="$PATH" /usr/bin/orvik-events audit-rules | grep -v '^#' | grep .) \
    || fail "$RULES differs from orvik-events audit-rules"
syslog-ng --syntax-only || fail "Debian's stock configuration with the snippet"

# ---------------------------------------------------------------------------------- syslog-ng
step "syslog-ng with the installed snippet"
RUN=$WORK/run
mkdir "$RUN"
: > "$RUN/audit.log"
: > "$RUN/syslog.in"
# s_src stands in for Debian's local source; the system log is a file here.
cat > "$RUN/syslog-ng.conf" <<EOF
@version: $SYSLOG_NG_VERSION
@include "scl.conf"
options { keep-hostname(yes); stats-freq(0); };
source s_src { file("$RUN/syslog.in"); internal(); };
destination d_system { file("$RUN/system.log"); };
log { source(s_src); destination(d_system); };
@define orvik-events-options "audit-log('$RUN/audit.log') events-log('$RUN/orvik-events.log')"
@include "$LINK"
EOF
spawn_daemon "$RUN/syslog-ng.conf" "$RUN"
started() { grep -q 'syslog-ng starting up' "$RUN/system.log" 2>/dev/null; }
wait_for started "start-up" "$RUN/daemon.out"

# RAW and ENRICHED records of a write under /etc; a write the kernel refused, which no event takes;
# an sshd password failure and a login that worked.  A SYSCALL record without its PROCTITLE
# leaves the join at its timeout.
RAW='type=SYSCALL msg=audit(1700000000.123:456): arch=c000003e syscall=257 success=yes exit=3 a0=ffffff9c a1=55d5c3a0e2a0 a2=241 a3=1b6 items=2 ppid=1201 pid=1302 auid=1000 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts0 ses=3 comm="vi" exe="/usr/bin/vim.basic" subj=unconfined key="etc-write"'
ENRICHED=$(printf '%s\x1d%s' \
    'type=SYSCALL msg=audit(1700000026.031:466): arch=c000003e syscall=257 success=yes exit=3 a0=ffffff9c a1=55d5c3a0e2a0 a2=241 a3=1b6 items=2 ppid=1201 pid=1460 auid=1000 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts0 ses=3 comm="vi" exe="/usr/bin/vim.basic" subj=unconfined key="etc-write"' \
    'ARCH=x86_64 SYSCALL=openat AUID="alice" UID="root" GID="root" EUID="root" SUID="root" FSUID="root" EGID="root" SGID="root" FSGID="root"')
REFUSED='type=SYSCALL msg=audit(1700000012.441:459): arch=c000003e syscall=257 success=no exit=-13 a0=ffffff9c a1=7ffd0a7c2f10 a2=241 a3=1b6 items=1 ppid=1201 pid=1330 auid=1000 uid=1000 gid=1000 euid=1000 suid=1000 fsuid=1000 egid=1000 sgid=1000 fsgid=1000 tty=pts0 ses=3 comm="tee" exe="/usr/bin/tee" subj=unconfined key="etc-write"'
printf '%s\n' "$RAW" "$ENRICHED" "$REFUSED" >> "$RUN/audit.log"
printf '%s\n' \
    '<38>Nov 14 22:13:20 web1 sshd[2101]: Failed password for invalid user admin from 192.0.2.10 port 52144 ssh2' \
    '<38>Nov 14 22:13:30 web1 sshd[2103]: Accepted publickey for alice from 192.0.2.20 port 50112 ssh2' \
    >> "$RUN/syslog.in"
three_tagged() { [ "$(wc -l 2>/dev/null < "$RUN/orvik-events.log" || echo 0)" -ge 3 ]; }
wait_for three_tagged "3 tagged messages" "$RUN/daemon.out"
sleep 1  # a fourth line would be a fault
cat "$RUN/orvik-events.log"
[ "$(wc -l < "$RUN/orvik-events.log")" = 3 ] || fail "more than the 3 expected messages were tagged"
grep -q ' etc-write authpriv\.warning SYSCALL audit(1700000000\.123:456) syscall=257 ' "$RUN/orvik-events.log" \
    || fail "the RAW record is not tagged etc-write"
grep -q ' etc-write authpriv\.warning SYSCALL audit(1700000026\.031:466) syscall=openat ' "$RUN/orvik-events.log" \
    || fail "the ENRICHED record is not tagged etc-write"
grep -q ' auid=1000(alice) ' "$RUN/orvik-events.log" || fail "the ENRICHED record lost its enriched part"
grep -q ' web1 sshd-failed-password authpriv\.warning sshd\[2101\]: Failed password' "$RUN/orvik-events.log" \
    || fail "the sshd failure is not tagged sshd-failed-password"

step "a refused reload reaches the system log"
cp -p "$USER_FILE" "$WORK/user-file.orig"
printf '[no-such-event]\nenabled = yes\n' >> "$USER_FILE"
env -i PATH="$PATH" syslog-ng-ctl reload -c "$RUN/ctl" > /dev/null || fail "syslog-ng-ctl reload"
refused() { grep -q 'cannot be reloaded.*event "no-such-event": no such event' "$RUN/system.log"; }
wait_for refused "message of the refused catalogue in the system log" "$RUN/daemon.out"
kill -0 "$DAEMON" || fail "syslog-ng stopped at a refused reload"

step "the postinst says what invoke-rc.d did"
# The installed postinst, run where this daemon is the init script's syslog-ng (its pidfile on a
# private /run) and invoke-rc.d is a stand-in answering each case.
mkdir "$WORK/fake"
printf '%s\n' '#!/bin/sh' '[ -z "$FAKE_SAYS" ] || printf "%s\n" "$FAKE_SAYS" >&2' 'exit "$FAKE_STATUS"' \
    > "$WORK/fake/invoke-rc.d"
chmod 755 "$WORK/fake/invoke-rc.d"
postinst_with_invoke_rc_d() {
    local out
    out=$(FAKE_STATUS=$1 FAKE_SAYS=$2 unshare --mount --propagation private sh -c \
        'mount -t tmpfs tmpfs /run && cp "$1" /run/syslog-ng.pid && PATH="$2:$PATH" "$3" configure "$4"' \
        sh "$RUN/pid" "$WORK/fake" /var/lib/dpkg/info/$PKG.postinst "$VERSION" 2>&1) || fail "the postinst failed: $out"
    printf '%s\n' "$out" >&2
    printf '%s\n' "$out"
}
said=$(postinst_with_invoke_rc_d 101 'invoke-rc.d: policy-rc.d denied execution of try-restart.')
grep -q "policy-rc.d forbids restarting syslog-ng here" <<< "$said" || fail "a policy-rc.d veto: $said"
said=$(postinst_with_invoke_rc_d 101 $'invoke-rc.d: could not determine current runlevel\ninvoke-rc.d: initscript syslog-ng, action "try-restart" not executed.')
! grep -q "policy-rc.d" <<< "$said" || fail "an unknown runlevel is blamed on policy-rc.d: $said"
grep -q "invoke-rc.d does not allow restarting syslog-ng here (exit 101: could not determine current runlevel" <<< "$said" \
    || fail "an unknown runlevel: $said"
said=$(postinst_with_invoke_rc_d 102 'invoke-rc.d: initscript syslog-ng, action "try-restart" failed.')
grep -q "invoke-rc.d syslog-ng try-restart failed (exit 102)" <<< "$said" || fail "a failed init script: $said"
said=$(postinst_with_invoke_rc_d 0 '')
grep -q "syslog-ng-mod-orvik: restarted syslog-ng" <<< "$said" || fail "a restart: $said"
[ "$(abbrev)" = ii ] || fail "after running the postinst: $(abbrev)"
stop_daemon
cp -p "$WORK/user-file.orig" "$USER_FILE"

step "Debian's stock syslog-ng configuration with the installed snippet"
if [ "$DEV_LOG_BEFORE" = yes ]; then
    echo "note: /dev/log exists (another system logger?): no real start of the stock configuration"
else
    STOCK=$WORK/stock-with-package
    mkdir "$STOCK"
    : > "$STOCK/audit.log"
    find /var/log -xdev -type f | sort > "$WORK/var-log.before"
    STOCK_STARTED=yes
    # The options the snippet documents, pointed at the test's files.
    echo "@define orvik-events-options \"audit-log('$STOCK/audit.log') events-log('$STOCK/orvik-events.log')\"" \
        > "$OPTIONS_FILE"
    spawn_daemon /etc/syslog-ng/syslog-ng.conf "$STOCK" -e
    stock_up() { grep -q 'syslog-ng starting up' "$STOCK/daemon.out"; }
    wait_for stock_up "start-up with the stock configuration and the snippet" "$STOCK/daemon.out"
    printf '%s\n' "$ENRICHED" >> "$STOCK/audit.log"
    logger -p auth.info -t sshd 'Failed password for invalid user admin from 192.0.2.10 port 52144 ssh2'
    two_tagged() { [ "$(wc -l 2>/dev/null < "$STOCK/orvik-events.log" || echo 0)" -ge 2 ]; }
    wait_for two_tagged "2 tagged messages" "$STOCK/daemon.out"
    cat "$STOCK/orvik-events.log"
    grep -q ' etc-write authpriv\.warning SYSCALL audit(1700000026\.031:466) ' "$STOCK/orvik-events.log" \
        || fail "the stock configuration did not tag the ENRICHED record etc-write"
    grep -q ' sshd-failed-password authpriv\.warning sshd\[[0-9]*\]: Failed password' "$STOCK/orvik-events.log" \
        || fail "the stock configuration did not tag the sshd failure sshd-failed-password"
    stop_daemon
    rm -f "$OPTIONS_FILE"
    # The same answers from the files the daemon wrote, as an administrator tries a catalogue.
    env -i PATH="$PATH" /usr/bin/orvik-events scan /var/log/auth.log "$STOCK/audit.log" > "$WORK/scan.out" 2>&1 \
        || fail "orvik-events scan of /var/log/auth.log and an ENRICHED audit.log: $(cat "$WORK/scan.out")"
    cat "$WORK/scan.out"
    grep -q '^ *sshd-failed-password ' "$WORK/scan.out" && grep -q '^ *etc-write ' "$WORK/scan.out" \
        || fail "orvik-events scan does not report the two events the daemon tagged"
fi

# ---------------------------------------------------------------------------------- upgrades
# An administrator's edit of a conffile survives installing the same package again and higher
# versions; the audit rules file follows the packaged rules until the administrator rewrites it,
# and is theirs from then on.  No upgrade asks anything: there is no terminal to answer.
echo '# edited by the package test' >> "$USER_FILE"
edits_kept() {
    grep -q '^# edited by the package test$' "$USER_FILE" || fail "$1 lost the edit of $USER_FILE"
    [ "$(readlink "$LINK")" = "$SNIPPET" ] || fail "$1 lost $LINK"
    [ "$(abbrev)" = ii ] || fail "after $1 the package is $(abbrev), not configured (ii)"
    ! grep -q "Configuration file '" "$2" || fail "$1 asked about a configuration file: $(cat "$2")"
    env -i PATH="$PATH" /usr/bin/orvik-events check > /dev/null || fail "orvik-events check after $1"
}
# dpkg and apt as configuration management runs them: no terminal, nothing on standard input.
unattended() { DEBIAN_FRONTEND=noninteractive setsid -w "$@" < /dev/null; }

step "dpkg -i of the same package"
unattended dpkg -i "$DEB" > "$WORK/reinstall.log" 2>&1 || { cat "$WORK/reinstall.log"; fail "reinstall"; }
cat "$WORK/reinstall.log"
grep -q "syslog-ng-mod-orvik: .*syslog-ng" "$WORK/reinstall.log" || fail "the reinstall did not say what it did with syslog-ng"
grep -q "$RULES holds the packaged events' audit rules" "$WORK/reinstall.log" || fail "the reinstall did not say $RULES is current"
edits_kept "the reinstall" "$WORK/reinstall.log"

step "dpkg -i of a higher version whose packaged audit rules changed"
mkdir "$WORK/higher"
dpkg-deb -R "$DEB" "$WORK/higher/root"
sed -i "s/^Version: .*/Version: ${VERSION}+test1/" "$WORK/higher/root/DEBIAN/control"
printf '%s\n' '-w /etc/hosts -p wa -k identity' >> "$WORK/higher/root$PACKAGED_RULES"
dpkg-deb --root-owner-group -b "$WORK/higher/root" "$WORK/higher/${PKG}.deb" > /dev/null
unattended dpkg -i "$WORK/higher/${PKG}.deb" > "$WORK/upgrade.log" 2>&1 || { cat "$WORK/upgrade.log"; fail "upgrade"; }
cat "$WORK/upgrade.log"
[ "$(dpkg-query -W -f='${Version}' "$PKG")" = "${VERSION}+test1" ] || fail "not upgraded"
edits_kept "the upgrade" "$WORK/upgrade.log"
grep -q "updated $RULES: the packaged events' audit rules changed" "$WORK/upgrade.log" || fail "the upgrade did not say it updated $RULES"
cmp "$PACKAGED_RULES" "$RULES" || fail "the upgrade did not update the unchanged $RULES"

step "the administrator rewrites the audit rules as the README says"
printf '%s\n' '[package-test-hosts]' 'enabled = true' 'message-type = "audit"' 'message-group-values = "hosts"' \
    'message-audit-rules = "-w /etc/hosts -p wa -k hosts"' > "$LOCAL_EVENT"
env -i PATH="$PATH" /usr/bin/orvik-events check || fail "orvik-events check with the local event"
env -i PATH="$PATH" /usr/bin/orvik-events audit-rules > "$RULES" || fail "orvik-events audit-rules"
grep -qx -- '-w /etc/hosts -p wa -k hosts' "$RULES" || fail "the rewritten $RULES lacks the local event's rule"
cp -p "$RULES" "$WORK/rewritten.rules"

# A local rebuild: a fresh clone with a changelog entry of a higher version, built as above.
rebuild() {
    local version=$1 dir=$WORK/rebuild-$1
    mkdir "$dir"
    "${GIT[@]}" clone -q "$SRC" "$dir/$PKG"
    { printf '%s (%s) unstable; urgency=medium\n\n  * Local rebuild.\n\n -- Package test <root@localhost>  %s\n\n' \
          "$PKG" "$version" "$(date -R)"
      cat "$SRC/debian/changelog"; } > "$dir/$PKG/debian/changelog"
    (cd "$dir/$PKG" && dpkg-buildpackage -us -uc -b > "$dir/build.log" 2>&1)
}

step "a local rebuild of a version that is not the project's stops with what to change"
! rebuild 9.9.9 || fail "a build of version 9.9.9 went through"
grep -q "debian/changelog's version 9.9.9 is not the project's version $PROJECT_VERSION (pyproject.toml): give a local rebuild the project's version with a suffix ($PROJECT_VERSION+local1)" \
    "$WORK/rebuild-9.9.9/build.log" || { tail -5 "$WORK/rebuild-9.9.9/build.log"; fail "no message for version 9.9.9"; }

for upgrade in "dpkg -i" "apt-get install"; do
    case "$upgrade" in
        dpkg*) version=${VERSION}+test2 ;;
        *) version=${VERSION}+test3 ;;
    esac
    step "$upgrade of a local rebuild $version, no terminal, the rules rewritten"
    REBUILD_START=$SECONDS
    rebuild "$version" || { tail -30 "$WORK/rebuild-$version/build.log"; fail "the rebuild of $version"; }
    echo "built $version in $((SECONDS - REBUILD_START)) s"
    deb=$WORK/rebuild-$version/${PKG}_${version}_${ARCH}.deb
    log=$WORK/upgrade-$version.log
    if [ "$upgrade" = "dpkg -i" ]; then
        unattended dpkg -i "$deb" > "$log" 2>&1 || { cat "$log"; fail "$upgrade $version"; }
    else
        unattended "${APT[@]}" install "$deb" > "$log" 2>&1 || { cat "$log"; fail "$upgrade $version"; }
    fi
    cat "$log"
    [ "$(dpkg-query -W -f='${Version}' "$PKG")" = "$version" ] || fail "not upgraded to $version"
    edits_kept "$upgrade $version" "$log"
    cmp "$WORK/rewritten.rules" "$RULES" || fail "$upgrade $version changed the rewritten $RULES"
    grep -q "$RULES was changed here: left as it is" "$log" || fail "$upgrade $version did not say it left $RULES"
done
# The packaged rules went back from the repacked +test1's to the built ones: said at the first.
grep -q "the packaged events' rules changed, compare: diff $PACKAGED_RULES $RULES" "$WORK/upgrade-${VERSION}+test2.log" \
    || fail "the upgrade to ${VERSION}+test2 did not say the packaged rules changed"

step "the administrator returns to the packaged rules"
rm -f "$LOCAL_EVENT"
cp "$PACKAGED_RULES" "$RULES"
cp "$PACKAGED_RULES" "$WORK/packaged.rules"

# ---------------------------------------------------------------------------------- remove
step "dpkg -r"
dpkg -r "$PKG"
[ "$(status)" = config-files ] || fail "after dpkg -r: $(status)"
[ ! -e "$LINK" ] && [ ! -L "$LINK" ] || fail "$LINK is left after removal"
conffiles=$(dpkg-query -W -f='${Conffiles}\n' "$PKG" | awk '{print $1}')
while read -r kind path; do
    if [ "$kind" != d ] && { [ -e "$path" ] || [ -L "$path" ]; }; then
        grep -qx "$path" <<< "$conffiles" || fail "$path is left after removal and is no conffile"
    fi
done < "$WORK/contents"
for dir in /usr/share/$PKG /usr/share/doc/$PKG /usr/lib/python3/dist-packages/syslog_ng_mod_orvik; do
    [ ! -e "$dir" ] || fail "$dir is left after removal: $(find "$dir" | head -5)"
done

step "Debian's stock syslog-ng configuration without the package"
syslog-ng --syntax-only || fail "the stock configuration is refused after removal"
if [ "$DEV_LOG_BEFORE" = yes ]; then
    echo "note: /dev/log exists (another system logger?): no real start of the stock configuration"
else
    mkdir "$WORK/stock"
    [ -f "$WORK/var-log.before" ] || find /var/log -xdev -type f | sort > "$WORK/var-log.before"
    STOCK_STARTED=yes
    spawn_daemon /etc/syslog-ng/syslog-ng.conf "$WORK/stock" -e
    stock_started() { grep -q 'syslog-ng starting up' "$WORK/stock/daemon.out"; }
    wait_for stock_started "start-up with the stock configuration" "$WORK/stock/daemon.out"
    sleep 1
    kill -0 "$DAEMON" || fail "syslog-ng with the stock configuration stopped"
    stop_daemon
fi

# ---------------------------------------------------------------------------------- purge
step "dpkg --purge"
# What syslog-ng and logrotate would have written, and files of the administrator's beside them.
: > "$EVENTS_LOG"
: > "$EVENTS_LOG.1"
: > "$EVENTS_LOG.2.gz"
for decoy in "${DECOYS[@]}"; do : > "$decoy"; done
dpkg --purge "$PKG" > "$WORK/purge.log" 2>&1 || { cat "$WORK/purge.log"; fail "purge"; }
cat "$WORK/purge.log"
[ "$(status)" = not-installed ] || fail "after purge: $(status)"
while read -r kind path; do
    case "$path" in
        /etc/$PKG*|/usr/share/$PKG*|/usr/share/doc/$PKG*|/usr/lib/python3/dist-packages/syslog_ng_mod_orvik*) ;;
        *) [ "$kind" = d ] && continue ;;
    esac
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after purge"
done < "$WORK/contents"
[ ! -e "$LINK" ] && [ ! -L "$LINK" ] || fail "$LINK is left after purge"
[ ! -e "$RULES" ] || fail "$RULES, holding the packaged rules, is left after purge"
[ ! -e "$RULES_STATE" ] || fail "$RULES_STATE is left after purge"
grep -q "removed $RULES; the rules augenrules loaded from /etc/audit/audit.rules stay there and in force until you run augenrules --load" \
    "$WORK/purge.log" || fail "the purge did not say the loaded rules stay"
for rotation in "$EVENTS_LOG" "$EVENTS_LOG.1" "$EVENTS_LOG.2.gz"; do
    [ ! -e "$rotation" ] || fail "$rotation is left after purge"
done
for decoy in "${DECOYS[@]}"; do
    [ -e "$decoy" ] || fail "the purge removed $decoy, no rotation of the events log"
done
rm -f "${DECOYS[@]}"
