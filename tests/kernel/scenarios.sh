# Scenarios, sourced by /init in the test machine (see guest.sh for the helpers). Each prints one
# RESULT line.

# The raw hidraw calls against a loader, apart from any code of the tool: identifiers, an output
# report and an input report that arrive at the device and come back whole.
scenario_hidraw() {
    start_loader raw --vid 0x0547 --pid 0x6686 --version "KERNEL-LOADER 2.0" ||
        { result hidraw FAIL "no hidraw node"; return; }
    out=$(timeout 20 hidraw_probe "$NODE" 2>&1)
    stop_loader "$LOADER_PID"
    show "/tmp/raw.out"
    expected="bus 0003 vid 0547 pid 6686 version 'KERNEL-LOADER 2.0'"
    if [ "$out" = "$expected" ]; then
        result hidraw PASS "$out"
    else
        result hidraw FAIL "got: $out"
    fi
}
