#!/bin/busybox sh
# /init of the test machine. Loads the modules, then runs every scenario over each transport and
# prints one "RESULT <transport> <name> PASS|FAIL <detail>" line for each on the serial console;
# tests/kernel/run reads those. Everything it needs is in the initramfs: busybox, the modules, the
# static programs in /bin and the images in /data.
#
# Transports: uhid puts the loader on /dev/uhid (uhid_loader); usb-a and usb-b put it on a dummy_hcd
# device controller as a FunctionFS gadget (usb_loader), usb-a without and usb-b with an interrupt
# OUT endpoint. Each loader's summary says which pipe carried its reports; it is echoed as a
# "PIPES <transport> <scenario> <summary>" line.

/bin/busybox --install -s /bin
export PATH=/bin
# vantor-cli keeps its default station record under here.
export XDG_DATA_HOME=/tmp/user-data
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp

# Each line: a module file and its parameters (dummy_hcd num=4: four controllers, for four
# loaders at once).
while read -r module params; do
    # shellcheck disable=SC2086 # the parameters are words
    insmod "/lib/modules/$module" $params || echo "GUEST insmod $module failed"
done </lib/modules/load-order
if grep -q configfs /proc/filesystems; then
    mount -t configfs none /sys/kernel/config || echo "GUEST configfs mount failed"
fi
echo "GUEST booted at $(cut -d' ' -f1 /proc/uptime) s"

# The transport and scenario running now.
TRANSPORT=
SCENARIO=

result() { # NAME PASS|FAIL DETAIL...
    name=$1 verdict=$2
    shift 2
    echo "RESULT $TRANSPORT $name $verdict $*"
}

# find_node NAME: sets NODE to the hidraw node of the loader called NAME; false when it has none.
find_node() {
    NODE=
    for uevent in /sys/class/hidraw/*/device/uevent; do
        if grep -qx "HID_NAME=$1" "$uevent" 2>/dev/null; then
            dir=${uevent%/device/uevent}
            [ -c "/dev/${dir##*/}" ] && NODE=/dev/${dir##*/}
        fi
    done
    [ -n "$NODE" ]
}

# usb_interface NODE: the USB interface a hidraw node belongs to, as vantor-cli names it
# (usb:1-1:1.0); false for a node that isn't on USB.
usb_interface() {
    hid=$(readlink -f "/sys/class/hidraw/${1##*/}/device") || return 1
    interface=${hid%/*}
    case ${interface##*/} in *-*:*.*) echo "usb:${interface##*/}" ;; *) return 1 ;; esac
}

# usb_device_node NODE: the /dev/bus/usb node of the USB device a hidraw node belongs to.
usb_device_node() {
    hid=$(readlink -f "/sys/class/hidraw/${1##*/}/device") || return 1
    device=${hid%/*/*}
    printf '/dev/bus/usb/%03d/%03d\n' "$(cat "$device/busnum")" "$(cat "$device/devnum")"
}

# start_loader NAME ARGS...: a loader on the current transport; sets LOADER_PID, NODE (its
# /dev/hidrawN) and LOADER_PATH, the path vantor-cli lists it under with its default transport:
# the node over uhid, the USB interface over USB. A USB loader has to be enumerated first, which
# takes longer than uhid.
start_loader() {
    name=$1
    shift
    # DUMP_LENGTH set: the loader writes that many bytes of its flash to /tmp/NAME.bin at its end.
    [ -z "${DUMP_LENGTH:-}" ] || set -- "$@" --dump "/tmp/$name.bin" --dump-length "$DUMP_LENGTH"
    case $TRANSPORT in
        uhid) program="uhid_loader" tries=100 ;;
        usb-a) program="usb_loader --out-endpoint 0" tries=300 ;;
        usb-b) program="usb_loader --out-endpoint 1" tries=300 ;;
    esac
    # shellcheck disable=SC2086 # the program's words
    $program --name "$name" "$@" >"/tmp/$name.out" 2>&1 &
    LOADER_PID=$!
    echo "$name" >"/tmp/loader-$LOADER_PID"
    i=0
    while [ $i -lt "$tries" ] && kill -0 "$LOADER_PID" 2>/dev/null; do
        if find_node "$name"; then
            LOADER_PATH=$NODE
            [ "$TRANSPORT" = uhid ] || LOADER_PATH=$(usb_interface "$NODE")
            return 0
        fi
        sleep 0.05
        i=$((i + 1))
    done
    echo "GUEST loader $name did not show up as a hidraw node"
    stop_loader "$LOADER_PID"
    show "/tmp/$name.out"
    return 1
}

# stop_loader PID: asks the loader to go (it prints its summary) and waits at most 5 s for it;
# then echoes the loader's pipes line.
stop_loader() {
    kill -TERM "$1" 2>/dev/null
    i=0
    while kill -0 "$1" 2>/dev/null && [ $i -lt 100 ]; do
        sleep 0.05
        i=$((i + 1))
    done
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    if [ -f "/tmp/loader-$1" ]; then
        stopped=$(cat "/tmp/loader-$1")
        rm -f "/tmp/loader-$1"
        sed -n "s/^[a-z]*_loader $stopped: pipes /PIPES $TRANSPORT $SCENARIO $stopped /p" \
            "/tmp/$stopped.out"
    fi
}

# start_loaders COUNT PREFIX ARGS...: COUNT loaders at once, named PREFIX1 to PREFIXn, all with
# ARGS. Each is found before the next starts: a USB loader takes the first free controller, and
# two starting together could both pick the same one. Sets LOADER_PIDS, LOADER_NODES and
# LOADER_PATHS (in the order of the names, space-separated); false, with the ones started so far
# stopped again, when one does not show up.
start_loaders() {
    count=$1 prefix=$2
    shift 2
    LOADER_PIDS= LOADER_NODES= LOADER_PATHS=
    n=1
    while [ $n -le "$count" ]; do
        if ! start_loader "$prefix$n" "$@"; then
            # shellcheck disable=SC2086 # a list of process ids
            stop_loaders $LOADER_PIDS
            return 1
        fi
        LOADER_PIDS="$LOADER_PIDS $LOADER_PID"
        LOADER_NODES="$LOADER_NODES $NODE"
        LOADER_PATHS="$LOADER_PATHS $LOADER_PATH"
        n=$((n + 1))
    done
}

# stop_loaders PID...: stops each, one after the other (each prints its pipes line).
stop_loaders() {
    for pid in "$@"; do stop_loader "$pid"; done
}

# replug_loader PID NAME ARGS...: takes the loader of PID away and puts a fresh one called NAME in
# its place, as a board unplugged and plugged in again; over USB it may come back on another
# controller. Sets LOADER_PID, NODE and LOADER_PATH as start_loader does.
replug_loader() {
    replugged=$1
    shift
    stop_loader "$replugged"
    start_loader "$@"
}

# wait_gone PID: waits at most 10 s for a loader that leaves by itself.
wait_gone() {
    i=0
    while kill -0 "$1" 2>/dev/null && [ $i -lt 200 ]; do
        sleep 0.05
        i=$((i + 1))
    done
    stop_loader "$1"
}

show() { # FILE: the file's lines, indented, for the log
    sed 's/^/    | /' "$1"
}

# A gadget a USB loader left behind (it was killed, or failed to take itself down) holds its
# controller: taken down here so the next scenario starts clean, and named, since it is a fault of
# the test rig.
remove_gadgets() {
    left=
    for gadget in /sys/kernel/config/usb_gadget/*; do
        [ -d "$gadget" ] || continue
        left="$left ${gadget##*/}"
        echo >"$gadget/UDC" 2>/dev/null
        rm -f "$gadget"/configs/*/ffs.* 2>/dev/null
        rmdir "$gadget"/configs/* "$gadget"/strings/* 2>/dev/null
        for mounted in /tmp/ffs-*; do
            [ -d "$mounted" ] && umount "$mounted" 2>/dev/null && rmdir "$mounted"
        done
        rmdir "$gadget"/functions/* "$gadget" 2>/dev/null
    done
    [ -z "$left" ] || result "$SCENARIO" FAIL "USB gadget left behind:$left"
}

# Every scenario that follows is a shell function named scenario_<name>; the lists to run come from
# the kernel command line (vantor.transports=uhid,usb-a vantor.scenarios=a,b,c).
. /scenarios.sh
. /bench.sh

arg() { sed -n "s/.*vantor\.$1=\([^ ]*\).*/\1/p" /proc/cmdline | tr ',' ' '; }
for TRANSPORT in $(arg transports); do
    for SCENARIO in $(arg scenarios); do
        # The control-pipe backend speaks USB: nothing to run over uhid.
        [ "$TRANSPORT:$SCENARIO" = uhid:control ] && continue
        echo "GUEST $TRANSPORT scenario $SCENARIO at $(cut -d' ' -f1 /proc/uptime) s"
        dmesg -c >/dev/null
        "scenario_$SCENARIO"
        # Reports that uhid dropped never reached the test device: a fault of the test rig, not of
        # the tool, and it would make any result of this scenario meaningless.
        if dmesg | grep -q 'Output queue is full'; then
            result "$SCENARIO" FAIL "uhid dropped output reports (Output queue is full)"
        fi
        [ "$TRANSPORT" = uhid ] || remove_gadgets
    done
done
echo "GUEST done at $(cut -d' ' -f1 /proc/uptime) s"
poweroff -f
