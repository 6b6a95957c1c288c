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
    grep -q "$listed .* \"LISTED 1.0\"  $(default_transport)\$" /tmp/cli.out &&
        grep -qi "0547:6686" /tmp/cli.out && found=yes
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

    if [ "$rc_list" = "$EXIT_OK" ] && [ $found = yes ] && [ $none = yes ] &&
        [ "$rc_version" = "$EXIT_NO_DEVICE" ]; then
        result list PASS "found $listed; nothing for 0547:85D5"
    else
        result list FAIL "list exit $rc_list found=$found; unknown pair: list exit $rc_none" \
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
    cli flash /data/image.rom
    wait_gone "$LOADER_PID"
    show /tmp/vanishing.out
    if [ "$CLI_RC" = "$EXIT_DEVICE_FAILED" ] &&
        grep -q 'vanished after 150 reports, 0 burns, 0 protocol errors' /tmp/vanishing.out; then
        result vanish PASS
    else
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
    timeout 60 vantor-cli --wait 20 version >/tmp/cli.out 2>&1 &
    cli_pid=$!
    sleep 1
    start_loader late --version "LATE 1.0" || { result wait FAIL "no hidraw node"; return; }
    wait "$cli_pid"
    CLI_RC=$?
    echo "GUEST vantor-cli --wait 20 version -> exit $CLI_RC"
    show /tmp/cli.out
    stop_loader "$LOADER_PID"
    if [ "$CLI_RC" = "$EXIT_OK" ] && grep -q "LATE 1.0" /tmp/cli.out; then
        result wait PASS
    else
        result wait FAIL "exit $CLI_RC"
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
            grep -q "$NODE .*  hidraw (usb: permission denied)\$" /tmp/cli.out; } || fallback=no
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

# Figures only, run by tests/kernel/run --bench and never by default: the same flash of the image
# by the command line over each of its transports and by the hidapi baseline (hidapi_flash), each
# on a loader of its own. Each prints "BENCH <transport> <tool> PASS|FAIL command_s=S <pipes>",
# where the pipes are the loader's count of the reports and the span from its first to its last;
# PASS when the flash equals the image after one burn and no protocol error.
scenario_bench() {
    length=$(wc -c </data/image.rom)
    verdict=PASS
    for tool in usb hidraw hidapi; do
        rm -f /tmp/flash.bin
        start_loader "bench$tool" --dump /tmp/flash.bin --dump-length "$length" ||
            { verdict=FAIL; echo "BENCH $TRANSPORT $tool FAIL no hidraw node"; continue; }
        t0=$(uptime_s)
        case $tool in
            hidapi) timeout 120 hidapi_flash "$NODE" /data/image.rom >/tmp/cli.out 2>&1 ;;
            *) timeout 120 vantor-cli --transport "$tool" flash /data/image.rom >/tmp/cli.out 2>&1 ;;
        esac
        rc=$?
        t1=$(uptime_s)
        echo "GUEST bench $tool -> exit $rc"
        show /tmp/cli.out
        stop_loader "$LOADER_PID" >/dev/null
        show "/tmp/bench$tool.out"
        pipes=$(sed -n "s/^usb_loader bench$tool: pipes //p" "/tmp/bench$tool.out")
        ok=FAIL
        [ "$rc" = 0 ] && cmp -s /tmp/flash.bin /data/image.rom &&
            grep -q ' 1 burns, 0 protocol errors' "/tmp/bench$tool.out" && ok=PASS
        [ $ok = PASS ] || verdict=FAIL
        echo "BENCH $TRANSPORT $tool $ok command_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }') $pipes"
    done
    result bench $verdict
}
