#!/bin/busybox sh
# /init of the test machine. Loads the HID modules, then runs every scenario against loaders on
# /dev/uhid and prints one "RESULT <name> PASS|FAIL <detail>" line for each on the serial console;
# tests/kernel/run reads those. Everything it needs is in the initramfs: busybox, the modules, the
# static programs in /bin and the images in /data.

/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp

for module in $(cat /lib/modules/load-order); do
    insmod "/lib/modules/$module" || echo "GUEST insmod $module failed"
done
echo "GUEST booted at $(cut -d' ' -f1 /proc/uptime) s"

result() { # NAME PASS|FAIL DETAIL...
    name=$1 verdict=$2
    shift 2
    echo "RESULT $name $verdict $*"
}

# start_loader NAME ARGS...: a loader on /dev/uhid; sets LOADER_PID and NODE (its /dev/hidrawN).
start_loader() {
    name=$1
    shift
    uhid_loader --name "$name" "$@" >"/tmp/$name.out" 2>&1 &
    LOADER_PID=$!
    NODE=
    i=0
    while [ $i -lt 100 ]; do
        for uevent in /sys/class/hidraw/*/device/uevent; do
            if grep -qx "HID_NAME=$name" "$uevent" 2>/dev/null; then
                dir=${uevent%/device/uevent}
                [ -c "/dev/${dir##*/}" ] && NODE=/dev/${dir##*/}
            fi
        done
        [ -n "$NODE" ] && return 0
        sleep 0.05
        i=$((i + 1))
    done
    echo "GUEST loader $name did not show up as a hidraw node"
    cat "/tmp/$name.out"
    return 1
}

# stop_loader PID: asks the loader to go (it prints its summary) and waits at most 5 s for it.
stop_loader() {
    kill -TERM "$1" 2>/dev/null
    i=0
    while kill -0 "$1" 2>/dev/null && [ $i -lt 100 ]; do
        sleep 0.05
        i=$((i + 1))
    done
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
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

# Every scenario that follows is a shell function named scenario_<name>; the list to run comes from
# the kernel command line (vantor.scenarios=a,b,c).
. /scenarios.sh

scenarios=$(sed -n 's/.*vantor\.scenarios=\([^ ]*\).*/\1/p' /proc/cmdline | tr ',' ' ')
for s in $scenarios; do
    echo "GUEST scenario $s at $(cut -d' ' -f1 /proc/uptime) s"
    dmesg -c >/dev/null
    "scenario_$s"
    # Reports that uhid dropped never reached the test device: a fault of the test rig, not of the
    # tool, and it would make any result of this scenario meaningless.
    if dmesg | grep -q 'Output queue is full'; then
        result "$s" FAIL "uhid dropped output reports (Output queue is full)"
    fi
done
echo "GUEST done at $(cut -d' ' -f1 /proc/uptime) s"
poweroff -f
