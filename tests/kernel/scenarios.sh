# Scenarios, sourced by /init in the test machine (see guest.sh for the helpers). Each prints one
# RESULT line, and runs the same over every transport: start_loader puts the loader on the
# transport being run.

# The raw hidraw calls against a loader, apart from any code of the tool: identifiers, an output
# report and an input report that arrive at the device and come back whole.
scenario_hidraw() {
    start_loader raw --vid 0x0547 --pid 0x6686 --version "KERNEL-LOADER 2.0" ||
        { result hidraw FAIL "no hidraw node"; return; }
    timeout 30 hidraw_probe "$NODE" 1000 >/tmp/probe.out 2>&1
    stop_loader "$LOADER_PID"
    show /tmp/probe.out
    sed -n "s/^\(1000 exchanges .*\)/FIGURE $TRANSPORT hidraw \1/p" /tmp/probe.out
    show /tmp/raw.out
    out=$(head -n 1 /tmp/probe.out)
    expected="bus 0003 vid 0547 pid 6686 version 'KERNEL-LOADER 2.0'"
    if [ "$out" = "$expected" ] && grep -q '^1000 exchanges' /tmp/probe.out &&
        grep -q 'after 2002 reports, 0 burns, 0 protocol errors' /tmp/raw.out; then
        result hidraw PASS "$out"
    else
        result hidraw FAIL "got: $out"
    fi
}

# The rig itself with four loaders at once, apart from any code of the tool: each shows up with a
# node of its own, all four answer raw exchanges at the same time, and one taken away and plugged
# in again shows up again while the others stay.
scenario_several() {
    start_loaders 4 multi --version "MULTI 1.0" ||
        { result several FAIL "a loader did not show up"; return; }
    pids=$LOADER_PIDS
    # shellcheck disable=SC2086 # a list of nodes
    distinct=$(printf '%s\n' $LOADER_NODES | sort -u | wc -l)
    probes=
    for node in $LOADER_NODES; do
        timeout 60 hidraw_probe "$node" 200 >"/tmp/probe-${node##*/}.out" 2>&1 &
        probes="$probes $!"
    done
    answered=0
    for probe in $probes; do wait "$probe" && answered=$((answered + 1)); done
    for node in $LOADER_NODES; do
        grep -q "^200 exchanges" "/tmp/probe-${node##*/}.out" ||
            { answered="$answered (${node##*/} did not)"; show "/tmp/probe-${node##*/}.out"; }
    done
    # shellcheck disable=SC2086 # a list of process ids
    set -- $pids
    second=$2
    replugged=no
    if replug_loader "$second" multi2 --version "MULTI 1.0 again"; then
        timeout 30 hidraw_probe "$NODE" 10 >/tmp/probe.out 2>&1 &&
            grep -q "'MULTI 1.0 again'" /tmp/probe.out && replugged=yes
        kept=
        for pid in $pids; do
            [ "$pid" = "$second" ] && pid=$LOADER_PID
            kept="$kept $pid"
        done
        pids=$kept
    fi
    others=0
    for name in multi1 multi3 multi4; do find_node "$name" && others=$((others + 1)); done
    # shellcheck disable=SC2086 # a list of process ids
    stop_loaders $pids
    if [ "$distinct" = 4 ] && [ "$answered" = 4 ] && [ $replugged = yes ] && [ $others = 3 ]; then
        result several PASS "four loaders, four nodes; one replugged"
    else
        result several FAIL "distinct nodes $distinct, answered at once $answered," \
            "replugged $replugged, others still there $others"
    fi
}

# --- vantor-cli ----------------------------------------------------------------------------------
# Its exit codes, as its --help gives them.
EXIT_OK=0
EXIT_NO_DEVICE=3
EXIT_NO_PERMISSION=4
EXIT_DEVICE_FAILED=6

# cli ARGS...: runs vantor-cli with a bound on its time; its output lands in /tmp/cli.out (and in
# the log), its exit code in CLI_RC.
cli() {
    timeout 60 vantor-cli "$@" >/tmp/cli.out 2>&1
    CLI_RC=$?
    echo "GUEST vantor-cli $* -> exit $CLI_RC"
    show /tmp/cli.out
}

uptime_s() { cut -d' ' -f1 /proc/uptime; }

# cli_process PID: vantor-cli, started as PID under timeout: PID itself (busybox's timeout execs
# the command and keeps watch from a child) or a child of PID (a timeout that runs it as one).
cli_process() {
    for stat in "/proc/$1/stat" /proc/[0-9]*/stat; do
        # PID (COMM) STATE PPID ...: no command here has a space in its name.
        read -r pid comm _ ppid _ <"$stat" 2>/dev/null || continue
        if [ "$comm" = "(vantor-cli)" ] && { [ "$pid" = "$1" ] || [ "$ppid" = "$1" ]; }; then
            echo "$pid"
            return
        fi
    done
}

# events LOG: the command's --log says it listed the devices as the kernel told of changes (its
# uevents), not on a timer.
events() { grep -q '^# device changes: kernel events$' "$1"; }

# The transport vantor-cli names for a loader it lists, by default: usb where it can open the
# device (root can), hidraw where there is no USB (uhid).
default_transport() { if [ "$TRANSPORT" = uhid ]; then echo "hidraw (not a USB device)"; else echo usb; fi; }

# list finds the loader by its table row and shows its path and transport; an interface whose pair
# is not a table row (0547 of row 1 with 85D5 of row 3) is no loader, so list finds nothing and
# version has no device.
scenario_list() {
    start_loader listed --vid 0x0547 --pid 0x6686 --version "LISTED 1.0" ||
        { result list FAIL "no hidraw node"; return; }
    listed=$LOADER_PATH
    cli list
    rc_list=$CLI_RC
    found=no
    grep -q "$listed  *\"LISTED 1.0\"  *$(default_transport)\$" /tmp/cli.out &&
        grep -qi "0547:6686" /tmp/cli.out && found=yes
    # Over USB the loader's port has a column of its own, and names it for --device.
    port=yes
    if [ "$TRANSPORT" != uhid ]; then
        listed_port=$(loader_port "$listed")
        grep -Eq " $listed_port +$listed " /tmp/cli.out || port=no
        cli --device "$listed_port" version
        { [ "$CLI_RC" = "$EXIT_OK" ] && grep -q "LISTED 1.0" /tmp/cli.out; } || port=no
    fi
    stop_loader "$LOADER_PID"

    start_loader stranger --vid 0x0547 --pid 0x85D5 ||
        { result list FAIL "no hidraw node for the stranger"; return; }
    stranger=$LOADER_PATH
    cli list
    rc_none=$CLI_RC
    none=yes
    grep -q "$stranger" /tmp/cli.out && none=no
    cli version
    rc_version=$CLI_RC
    stop_loader "$LOADER_PID"

    if [ "$rc_list" = "$EXIT_OK" ] && [ $found = yes ] && [ $none = yes ] && [ $port = yes ] &&
        [ "$rc_version" = "$EXIT_NO_DEVICE" ]; then
        result list PASS "found $listed; nothing for 0547:85D5"
    else
        result list FAIL "list exit $rc_list found=$found port=$port; unknown pair: list exit $rc_none" \
            "listed-it=$([ $none = yes ] && echo no || echo yes), version exit $rc_version"
    fi
}

scenario_version() {
    start_loader versioned --vid 0x292B --pid 0xC4B3 --version "KERNEL-LOADER 2.0 (row 4)" ||
        { result version FAIL "no hidraw node"; return; }
    cli version
    stop_loader "$LOADER_PID"
    if [ "$CLI_RC" = "$EXIT_OK" ] && grep -qF "KERNEL-LOADER 2.0 (row 4)" /tmp/cli.out; then
        result version PASS
    else
        result version FAIL "exit $CLI_RC"
    fi
}

# The whole job through the kernel: the device's flash must equal the image, byte for byte, after
# exactly one burn and without a single protocol error on the device's side. Over USB the command
# line's default is the control pipe: every output report must reach the device on ep0, even where
# it has an interrupt OUT endpoint (usb-b), which hidraw would send them on.
scenario_flash() {
    length=$(wc -c </data/image.rom)
    start_loader flashed --dump /tmp/flash.bin --dump-length "$length" ||
        { result flash FAIL "no hidraw node"; return; }
    t0=$(uptime_s)
    cli flash /data/image.rom
    t1=$(uptime_s)
    stop_loader "$LOADER_PID"
    show /tmp/flashed.out
    summary=$(grep '_loader flashed: .* burns' /tmp/flashed.out)
    took=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    echo "GUEST flash of $length bytes took $took s: $summary"
    echo "FIGURE $TRANSPORT flash command_s=$took"
    same=no
    cmp -s /tmp/flash.bin /data/image.rom && same=yes
    pipes=$(grep '_loader flashed: pipes ' /tmp/flashed.out)
    on_ep0=yes
    if [ "$TRANSPORT" != uhid ] && ! echo "$pipes" | grep -q ' interrupt_out=0 '; then
        on_ep0=no
    fi
    if [ "$CLI_RC" = "$EXIT_OK" ] && [ $same = yes ] && [ $on_ep0 = yes ] &&
        echo "$summary" | grep -q ' 1 burns, 0 protocol errors'; then
        result flash PASS "$length bytes"
    else
        result flash FAIL "exit $CLI_RC, flash equals image: $same, all output on ep0: $on_ep0;" \
            "$summary; $pipes"
    fi
}

# The loader leaves in the middle of the writing, as when unplugged: UHID_DESTROY, or its USB
# device controller unbound.
scenario_vanish() {
    start_loader vanishing --vanish-after 150 ||
        { result vanish FAIL "no hidraw node"; return; }
    cli flash /data/image.rom --log /tmp/vanish.log
    wait_gone "$LOADER_PID"
    show /tmp/vanishing.out
    if [ "$CLI_RC" = "$EXIT_DEVICE_FAILED" ] && events /tmp/vanish.log &&
        grep -q 'vanished after 150 reports, 0 burns, 0 protocol errors' /tmp/vanishing.out; then
        result vanish PASS
    else
        events /tmp/vanish.log || echo "GUEST vanish: no kernel events in the log"
        result vanish FAIL "exit $CLI_RC (expected $EXIT_DEVICE_FAILED)"
    fi
}

# A loader that refuses every input report (its Get_Report replies carry an error; over USB it
# stalls the control pipe): the version query has no answer, and a flash writes and burns the
# whole image but no signature poll is answered, which is a device failure, not a mismatch.
scenario_unanswered() {
    length=$(wc -c </data/image.rom)
    start_loader mute --fail-fetches 1 --dump /tmp/flash.bin --dump-length "$length" ||
        { result unanswered FAIL "no hidraw node"; return; }
    cli version
    rc_version=$CLI_RC
    grep -q "did not answer" /tmp/cli.out || rc_version="$rc_version (no 'did not answer')"
    cli flash /data/image.rom
    stop_loader "$LOADER_PID"
    show /tmp/mute.out
    same=no
    cmp -s /tmp/flash.bin /data/image.rom && same=yes
    grep -q "did not answer after the burn" /tmp/cli.out ||
        CLI_RC="$CLI_RC (no 'did not answer after the burn')"
    if [ "$rc_version" = "$EXIT_DEVICE_FAILED" ] && [ "$CLI_RC" = "$EXIT_DEVICE_FAILED" ] &&
        [ $same = yes ] && grep -q ' 1 burns, 0 protocol errors' /tmp/mute.out; then
        result unanswered PASS
    else
        result unanswered FAIL "version exit $rc_version, flash exit $CLI_RC (expected" \
            "$EXIT_DEVICE_FAILED), flash equals image: $same"
    fi
}

# Loaders on rows 3 and 1 both present: row 1 is chosen, whichever of them the kernel numbered
# first; --device with the path list shows picks the other one.
scenario_rows() {
    verdict=PASS
    detail=
    for first in 3 1; do
        if [ $first = 3 ]; then
            start_loader row3 --vid 0x152A --pid 0x85D5 --version "ROW-3" || verdict=FAIL
            pid_a=$LOADER_PID node3=$LOADER_PATH
            start_loader row1 --vid 0x0547 --pid 0x6686 --version "ROW-1" || verdict=FAIL
            pid_b=$LOADER_PID
        else
            start_loader row1 --vid 0x0547 --pid 0x6686 --version "ROW-1" || verdict=FAIL
            pid_a=$LOADER_PID
            start_loader row3 --vid 0x152A --pid 0x85D5 --version "ROW-3" || verdict=FAIL
            pid_b=$LOADER_PID node3=$LOADER_PATH
        fi
        cli version
        { [ "$CLI_RC" = "$EXIT_OK" ] && grep -q "ROW-1" /tmp/cli.out &&
            ! grep -q "ROW-3" /tmp/cli.out; } || { verdict=FAIL; detail="$detail row-$first-first"; }
        cli --device "$node3" version
        { [ "$CLI_RC" = "$EXIT_OK" ] && grep -q "ROW-3" /tmp/cli.out; } ||
            { verdict=FAIL; detail="$detail --device"; }
        stop_loader "$pid_a"
        stop_loader "$pid_b"
    done
    result rows $verdict "$detail"
}

# --wait: the loader is plugged in after the tool has started looking; the tool must pick up the
# node the kernel creates then.
scenario_wait() {
    timeout 60 vantor-cli --wait 20 version --log /tmp/wait.log >/tmp/cli.out 2>&1 &
    cli_pid=$!
    sleep 1
    start_loader late --version "LATE 1.0" || { result wait FAIL "no hidraw node"; return; }
    t0=$(uptime_s)
    wait "$cli_pid"
    CLI_RC=$?
    t1=$(uptime_s)
    echo "GUEST vantor-cli --wait 20 version -> exit $CLI_RC"
    show /tmp/cli.out
    stop_loader "$LOADER_PID"
    # From the node's coming to the answer: at once through the kernel's events, where a timer
    # would take up to its period.
    echo "FIGURE $TRANSPORT wait seen_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
    if [ "$CLI_RC" = "$EXIT_OK" ] && grep -q "LATE 1.0" /tmp/cli.out && events /tmp/wait.log; then
        result wait PASS
    else
        result wait FAIL "exit $CLI_RC$(events /tmp/wait.log || echo ', no kernel events')"
    fi
}

# A loader whose nodes this user may not open is named as such, never as "no device". Over USB,
# a user who may open the hidraw node but not the USB device node gets hidraw, and list says why.
scenario_permission() {
    start_loader guarded || { result permission FAIL "no hidraw node"; return; }
    usb_node=
    [ "$TRANSPORT" = uhid ] || usb_node=$(usb_device_node "$NODE")
    chmod 0600 "$NODE" $usb_node
    timeout 60 su operator -s /bin/sh -c 'vantor-cli version' >/tmp/cli.out 2>&1
    CLI_RC=$?
    echo "GUEST vantor-cli version as operator -> exit $CLI_RC"
    show /tmp/cli.out
    denied=no
    [ "$CLI_RC" = "$EXIT_NO_PERMISSION" ] && grep -qi 'permission' /tmp/cli.out && denied=yes
    fallback=yes
    if [ -n "$usb_node" ]; then
        chmod 0666 "$NODE"
        timeout 60 su operator -s /bin/sh -c 'vantor-cli list' >/tmp/cli.out 2>&1
        rc_list=$?
        echo "GUEST vantor-cli list as operator, hidraw open to all -> exit $rc_list"
        show /tmp/cli.out
        { [ "$rc_list" = "$EXIT_OK" ] &&
            grep -Eq "$NODE .* +hidraw \(usb: permission denied\)\$" /tmp/cli.out; } || fallback=no
    fi
    stop_loader "$LOADER_PID"
    if [ $denied = yes ] && [ $fallback = yes ]; then
        result permission PASS
    else
        result permission FAIL "exit $CLI_RC (expected $EXIT_NO_PERMISSION), hidraw fallback: $fallback"
    fi
}

# The control-pipe backend (libusb, usb_control_probe) apart from the command line: a user who may
# not open the loader's USB device node is told so; the version exchanges and a flash through it
# leave the image in the device's flash, with every output report on ep0 even where the device has
# an interrupt OUT endpoint (usb-b), which hidraw would use; afterwards usbhid has the interface
# back and its hidraw node shows up again.
scenario_control() {
    length=$(wc -c </data/image.rom)
    start_loader ctl --version "CONTROL 1.0" --dump /tmp/flash.bin --dump-length "$length" ||
        { result control FAIL "no hidraw node"; return; }
    timeout 60 su operator -s /bin/sh -c 'usb_control_probe' >/tmp/probe.out 2>&1
    rc_denied=$?
    echo "GUEST usb_control_probe as operator -> exit $rc_denied"
    show /tmp/probe.out
    timeout 120 usb_control_probe --exchanges 500 --flash /data/image.rom >/tmp/probe.out 2>&1
    rc=$?
    echo "GUEST usb_control_probe --exchanges 500 --flash -> exit $rc"
    show /tmp/probe.out
    sed -n "s/^\(flash of .*\)/FIGURE $TRANSPORT control \1/p" /tmp/probe.out
    back=no
    i=0
    while [ $i -lt 200 ]; do
        find_node ctl && back=yes && break
        sleep 0.05
        i=$((i + 1))
    done
    stop_loader "$LOADER_PID"
    show /tmp/ctl.out
    pipes=$(grep 'usb_loader ctl: pipes ' /tmp/ctl.out)
    same=no
    cmp -s /tmp/flash.bin /data/image.rom && same=yes
    if [ "$rc_denied" = 4 ] && [ "$rc" = 0 ] && grep -q "version 'CONTROL 1.0'" /tmp/probe.out &&
        [ $same = yes ] && grep -q ' 1 burns, 0 protocol errors' /tmp/ctl.out &&
        echo "$pipes" | grep -q ' interrupt_out=0 ' && [ $back = yes ]; then
        result control PASS
    else
        result control FAIL "as operator exit $rc_denied (expected 4), probe exit $rc," \
            "flash equals image: $same, hidraw back: $back; $pipes"
    fi
}

# --- the production line: several loaders at once -------------------------------------------------

# loader_port PATH: the port vantor-cli gives the loader it lists at PATH: its USB port over USB,
# the path itself where there is no USB (uhid).
loader_port() {
    case $1 in
        usb:*)
            port=${1#usb:}
            echo "${port%%:*}"
            ;;
        *) echo "$1" ;;
    esac
}

# report_field FILE PORT N FIELD: field FIELD (1 time, 2 port, 3 VID:PID, 4 firmware before, 5
# image, 6 its SHA-256, 7 result, 8 exit code, 9 seconds, 10 bytes written, 11 skipped) of the Nth
# row of the report for PORT (N last: its last row), quotes taken off. The test's texts hold no
# commas.
report_field() {
    tr -d '\r"' <"$1" | awk -F, -v port="$2" -v n="$3" -v f="$4" '
        NR > 1 && $2 == port { last = $f; if (++seen == n) { print $f; done = 1; exit } }
        END { if (!done && n == "last" && seen) print last }'
}

# report_rows FILE [PORT]: the number of rows (for PORT only, when given).
report_rows() {
    [ -f "$1" ] || { echo 0; return; }
    tr -d '\r"' <"$1" | awk -F, -v port="${2:-}" 'NR > 1 && (port == "" || $2 == port) { n++ }
        END { print n + 0 }'
}

# wait_rows FILE N: waits at most 60 s for the report to hold N rows.
wait_rows() {
    i=0
    while [ "$(report_rows "$1")" -lt "$2" ] && [ $i -lt 600 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    [ "$(report_rows "$1")" -ge "$2" ]
}

# flashed NAME: true when the loader NAME ended holding the image, after one burn and no protocol
# error.
flashed() {
    cmp -s "/tmp/$1.bin" /data/image.rom && grep -q ' 1 burns, 0 protocol errors' "/tmp/$1.out"
}

# The report's header and the image's digest, as every row must name it.
check_report() { # FILE
    header=$(head -n 1 "$1" | tr -d '\r')
    [ "$header" = "time,port,vid_pid,firmware_before,image,image_sha256,result,exit_code,seconds,bytes_written,bytes_skipped" ] ||
        { echo "GUEST report header: $header"; return 1; }
    sha=$(sha256sum /data/image.rom | cut -d' ' -f1)
    tr -d '\r"' <"$1" | awk -F, -v sha="$sha" 'NR > 1 && $6 != sha { bad = 1 } END { exit bad }' ||
        { echo "GUEST report: a row names another digest than $sha"; return 1; }
}

# flash --all: four loaders flashed at once, each flash equal to the image, one row each.
scenario_all() {
    DUMP_LENGTH=$(wc -c </data/image.rom)
    start_loaders 4 all --version "LINE 1.0" || { DUMP_LENGTH=; result all FAIL "no hidraw node"; return; }
    DUMP_LENGTH=
    pids=$LOADER_PIDS paths=$LOADER_PATHS
    rm -f /tmp/all.csv
    cli flash /data/image.rom --all --report /tmp/all.csv
    # shellcheck disable=SC2086 # a list of process ids
    stop_loaders $pids
    done_ok=0
    for n in 1 2 3 4; do flashed "all$n" && done_ok=$((done_ok + 1)); done
    rows_ok=0
    for path in $paths; do
        port=$(loader_port "$path")
        [ "$(report_field /tmp/all.csv "$port" 1 8)" = 0 ] &&
            [ "$(report_field /tmp/all.csv "$port" 1 4)" = "LINE 1.0" ] && rows_ok=$((rows_ok + 1))
    done
    report=yes
    check_report /tmp/all.csv || report=no
    if [ "$CLI_RC" = "$EXIT_OK" ] && [ $done_ok = 4 ] && [ $rows_ok = 4 ] &&
        [ "$(report_rows /tmp/all.csv)" = 4 ] && [ $report = yes ]; then
        result all PASS "four loaders at once"
    else
        result all FAIL "exit $CLI_RC, flashed $done_ok of 4, rows right $rows_ok of 4, report $report"
    fi
}

# One of four failing leaves the others done: the third never answers an input report, then (a
# second round) the third is removed in the middle of its job. The exit code is the failing one's.
scenario_all_failing() {
    verdict=PASS detail=
    for fault in "--fail-fetches 1" "--vanish-after 150"; do
        DUMP_LENGTH=$(wc -c </data/image.rom)
        pids='' paths='' failing_pid=''
        for n in 1 2 3 4; do
            extra=
            [ $n = 3 ] && extra=$fault
            # shellcheck disable=SC2086 # the fault's words
            start_loader "part$n" $extra || { verdict=FAIL; detail="$detail no-node"; }
            pids="$pids $LOADER_PID" paths="$paths $LOADER_PATH"
            [ $n = 3 ] && failing_pid=$LOADER_PID failing_port=$(loader_port "$LOADER_PATH")
        done
        DUMP_LENGTH=
        rm -f /tmp/part.csv
        cli flash /data/image.rom --all --report /tmp/part.csv
        rc=$CLI_RC
        [ "$fault" = "--vanish-after 150" ] && wait_gone "$failing_pid"
        # shellcheck disable=SC2086 # a list of process ids
        stop_loaders $pids
        others=0
        for n in 1 2 4; do flashed "part$n" && others=$((others + 1)); done
        failing_exit=$(report_field /tmp/part.csv "$failing_port" 1 8)
        done_rows=$(tr -d '\r"' </tmp/part.csv | awk -F, 'NR > 1 && $8 == 0 { n++ } END { print n + 0 }')
        if [ "$rc" != "$EXIT_DEVICE_FAILED" ] || [ $others != 3 ] ||
            [ "$failing_exit" != "$EXIT_DEVICE_FAILED" ] || [ "$done_rows" != 3 ]; then
            verdict=FAIL
            detail="$detail [$fault: exit $rc, others flashed $others of 3, failing row exit"
            detail="$detail '$failing_exit', done rows $done_rows]"
        fi
    done
    result all_failing $verdict "$detail"
}

# watch: loaders plugged in and removed over time, each flashed once per plug-in (one plugged in
# again is flashed again, one removed mid-job is a failed row), then Ctrl-C; the CSV has a row per
# attempt and the exit code is the worst of them.
scenario_watch() {
    rm -f /tmp/watch.csv
    timeout 300 vantor-cli watch /data/image.rom --report /tmp/watch.csv --log /tmp/watch.log \
        >/tmp/watch.out 2>&1 &
    cli_pid=$!
    verdict=PASS detail=
    DUMP_LENGTH=$(wc -c </data/image.rom)
    start_loader w1 || detail="$detail no-node-w1"
    p1=$LOADER_PID port1=$(loader_port "$LOADER_PATH")
    wait_rows /tmp/watch.csv 1 || detail="$detail no-row-w1"
    start_loader w2 || detail="$detail no-node-w2"
    p2=$LOADER_PID port2=$(loader_port "$LOADER_PATH")
    start_loader w3 || detail="$detail no-node-w3"
    p3=$LOADER_PID port3=$(loader_port "$LOADER_PATH")
    wait_rows /tmp/watch.csv 3 || detail="$detail no-rows-w2-w3"
    # Present through many scans: still one attempt each.
    sleep 2
    [ "$(report_rows /tmp/watch.csv)" = 3 ] || detail="$detail repeated"
    stop_loader "$p2"
    flashed w2 || detail="$detail w2-not-flashed"
    # w1 unplugged and plugged in again: a second attempt.
    replug_loader "$p1" w1 || detail="$detail no-node-w1-again"
    p1=$LOADER_PID port1b=$(loader_port "$LOADER_PATH")
    wait_rows /tmp/watch.csv 4 || detail="$detail no-row-w1-again"
    DUMP_LENGTH=
    # Removed in the middle of its job: a failed row. Plugged in while watch is held still: the
    # kernel's event starts its job at once, and 150 reports take less time than it takes here to
    # find the node and read its port.
    cli=$(cli_process "$cli_pid")
    echo "GUEST watch held still for w4: vantor-cli ${cli:-not found}"
    [ -n "$cli" ] && kill -STOP "$cli"
    start_loader w4 --vanish-after 150 || detail="$detail no-node-w4"
    p4=$LOADER_PID port4=$(loader_port "$LOADER_PATH")
    [ -n "$cli" ] && kill -CONT "$cli"
    wait_gone "$p4"
    wait_rows /tmp/watch.csv 5 || detail="$detail no-row-w4"
    kill -INT "$cli_pid"
    wait "$cli_pid"
    rc=$?
    echo "GUEST vantor-cli watch -> exit $rc"
    show /tmp/watch.out
    stop_loaders "$p1" "$p3"
    flashed w1 || detail="$detail w1-not-flashed-again"
    flashed w3 || detail="$detail w3-not-flashed"
    [ "$(report_field /tmp/watch.csv "$port1" 1 8)" = 0 ] || detail="$detail w1-row"
    [ "$(report_field /tmp/watch.csv "$port2" 1 8)" = 0 ] || detail="$detail w2-row"
    [ "$(report_field /tmp/watch.csv "$port3" 1 8)" = 0 ] || detail="$detail w3-row"
    # The port of a loader plugged in again, or of one put on a controller another left, has
    # rows before: its last one is the one that counts.
    [ "$(report_field /tmp/watch.csv "$port1b" last 8)" = 0 ] || detail="$detail w1-again-row"
    [ "$(report_field /tmp/watch.csv "$port4" last 8)" = "$EXIT_DEVICE_FAILED" ] ||
        detail="$detail w4-row"
    [ "$(report_rows /tmp/watch.csv)" = 5 ] || detail="$detail rows-$(report_rows /tmp/watch.csv)"
    check_report /tmp/watch.csv || detail="$detail report"
    events /tmp/watch.log || detail="$detail no-kernel-events"
    [ "$rc" = "$EXIT_DEVICE_FAILED" ] || detail="$detail exit-$rc"
    [ -z "$detail" ] || verdict=FAIL
    result watch $verdict "$detail"
}

# A board swapped on the same port while watch does not look (its process held still, so no scan
# falls between the two): the next scan still takes the new board for a new plug-in and flashes it,
# over the control pipe as over hidraw.
scenario_swap() {
    rm -f /tmp/swap.csv
    verdict=PASS detail=
    vantor-cli watch /data/image.rom --report /tmp/swap.csv --log /tmp/swap.log >/tmp/swap.out 2>&1 &
    cli_pid=$!
    DUMP_LENGTH=$(wc -c </data/image.rom)
    start_loader s1 || detail="$detail no-node-s1"
    p1=$LOADER_PID port1=$(loader_port "$LOADER_PATH")
    wait_rows /tmp/swap.csv 1 || detail="$detail no-row-s1"
    kill -STOP "$cli_pid"
    stop_loader "$p1"
    start_loader s2 || detail="$detail no-node-s2"
    p2=$LOADER_PID port2=$(loader_port "$LOADER_PATH")
    kill -CONT "$cli_pid"
    [ "$port2" = "$port1" ] || detail="$detail came-back-on-$port2"
    wait_rows /tmp/swap.csv 2 || detail="$detail no-row-s2"
    # Present through many scans: one attempt for the swapped board.
    sleep 2
    kill -INT "$cli_pid"
    wait "$cli_pid"
    rc=$?
    echo "GUEST vantor-cli watch -> exit $rc"
    show /tmp/swap.out
    stop_loader "$p2"
    DUMP_LENGTH=
    flashed s1 || detail="$detail s1-not-flashed"
    flashed s2 || detail="$detail s2-not-flashed"
    [ "$(report_field /tmp/swap.csv "$port1" 2 8)" = 0 ] || detail="$detail s2-row"
    [ "$(report_rows /tmp/swap.csv)" = 2 ] || detail="$detail rows-$(report_rows /tmp/swap.csv)"
    events /tmp/swap.log || detail="$detail no-kernel-events"
    [ "$rc" = "$EXIT_OK" ] || detail="$detail exit-$rc"
    [ -z "$detail" ] || verdict=FAIL
    result swap $verdict "$detail"
}
