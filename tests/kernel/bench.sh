# The figures scenario, sourced by /init in the test machine after scenarios.sh (see guest.sh for
# the helpers).

# Figures only, run by tests/kernel/run --bench and never by default: the same flash of the image
# by the command line over each of its transports and by the hidapi baseline (hidapi_flash), each
# on a loader of its own, then flash --all over one loader and over four. Every measure is taken in
# rounds (vantor.bench_rounds, default 3), the tools taking turns within a round, so a burst of
# load on the host falls on one round of each rather than on every run of one tool.
#
# Each run prints "BENCH <transport> <tool> PASS|FAIL round=N command_s=S <pipes>", where the
# pipes are the loaders' count of the reports and the span from the first report to the last
# (over several loaders, from the first report any of them took to the last, and the slowest
# loader's own span and reports apart); PASS when every
# loader's flash equals the image after one burn and no protocol error. Tools: usb, hidraw (the
# command line's transports), hidapi, all1 and all4 (flash --all over one loader and over four).
# With vantor.strace=1 each of usb, hidraw and hidapi then runs once more under strace -c -f, its
# table printed as "STRACE <transport> <tool> | ..." lines.

# bench_pipes NAME...: the loaders' pipes added up, as one "key=value ..." line, with the span
# from the earliest first report to the latest last one.
bench_pipes() {
    for name in "$@"; do sed -n "s/^usb_loader $name: pipes //p" "/tmp/$name.out"; done | awk '
        function field(line, key,    i, n, kv) {
            n = split(line, kv, " ")
            for (i = 1; i <= n; i++) if (index(kv[i], key "=") == 1) return substr(kv[i], length(key) + 2) + 0
            return 0
        }
        {
            reports = field($0, "set_report") + field($0, "interrupt_out") + field($0, "get_report")
            set += field($0, "set_report"); intr += field($0, "interrupt_out"); get += field($0, "get_report")
            f = field($0, "first_us"); l = field($0, "last_us")
            if (NR == 1 || f < first) first = f
            if (NR == 1 || l > last) last = l
            # The slowest loader on its own: its span per report.
            if (reports > 1 && field($0, "span_us") / (reports - 1) > worst) {
                worst = field($0, "span_us") / (reports - 1); worst_span = field($0, "span_us"); worst_reports = reports
            }
        }
        END { printf "set_report=%d interrupt_out=%d get_report=%d span_us=%d loaders=%d loader_span_us=%d loader_reports=%d\n", set, intr, get, last - first, NR, worst_span, worst_reports }'
}

# bench_run TOOL ROUND [WRAP...]: one flash by TOOL on fresh loaders; echoes its BENCH line and
# fails when a loader's flash is not the image.
bench_run() {
    tool=$1 round=$2
    shift 2
    count=1
    case $tool in all4) count=4 ;; esac
    DUMP_LENGTH=$(wc -c </data/image.rom)
    if ! start_loaders "$count" "b$tool"; then
        DUMP_LENGTH=
        echo "BENCH $TRANSPORT $tool FAIL round=$round a loader did not show up"
        return 1
    fi
    DUMP_LENGTH=
    names=
    n=1
    while [ $n -le "$count" ]; do names="$names b$tool$n" && n=$((n + 1)); done
    t0=$(uptime_s)
    case $tool in
        hidapi) timeout 120 "$@" hidapi_flash "$NODE" /data/image.rom >/tmp/cli.out 2>&1 ;;
        all1 | all4) timeout 120 "$@" vantor-cli flash --all /data/image.rom >/tmp/cli.out 2>&1 ;;
        *) timeout 120 "$@" vantor-cli --transport "$tool" flash /data/image.rom >/tmp/cli.out 2>&1 ;;
    esac
    rc=$?
    t1=$(uptime_s)
    echo "GUEST bench $tool round $round -> exit $rc"
    show /tmp/cli.out
    # shellcheck disable=SC2086 # a list of process ids
    stop_loaders $LOADER_PIDS >/dev/null
    ok=PASS
    [ "$rc" = 0 ] || ok=FAIL
    for name in $names; do
        show "/tmp/$name.out"
        flashed "$name" || ok=FAIL
    done
    # shellcheck disable=SC2086 # a list of names
    echo "BENCH $TRANSPORT $tool $ok round=$round command_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }') $(bench_pipes $names)"
    [ $ok = PASS ]
}

scenario_bench() {
    rounds=$(arg bench_rounds)
    [ -n "$rounds" ] || rounds=3
    verdict=PASS
    round=1
    while [ $round -le "$rounds" ]; do
        for tool in usb hidraw hidapi all1 all4; do
            bench_run $tool $round || verdict=FAIL
        done
        round=$((round + 1))
    done
    # libusb's synchronous control transfer against its asynchronous one, on a loader's own pipe.
    if command -v usb_async_probe >/dev/null; then
        if start_loader basync; then
            device=$(usb_device_node "$NODE")
            bus=${device%/*} && bus=$(echo "${bus##*/}" | sed 's/^0*//')
            address=$(echo "${device##*/}" | sed 's/^0*//')
            timeout 120 usb_async_probe "$bus" "$address" 2000 >/tmp/async.out 2>&1 ||
                verdict=FAIL
            show /tmp/async.out
            sed -n "s/^\(a*sync: \)/ASYNC $TRANSPORT \1/p" /tmp/async.out
            stop_loader "$LOADER_PID" >/dev/null
        else
            verdict=FAIL
        fi
    fi
    if [ "$(arg strace)" = 1 ]; then
        for tool in usb hidraw hidapi; do
            rm -f "/tmp/strace-$tool.txt"
            bench_run $tool strace strace -f -c -o "/tmp/strace-$tool.txt" >/dev/null
            sed "s/^/STRACE $TRANSPORT $tool | /" "/tmp/strace-$tool.txt"
        done
    fi
    result bench $verdict
}
