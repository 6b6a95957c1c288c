# The figures scenario, sourced by /init in the test machine after scenarios.sh (see guest.sh for
# the helpers).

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
