# Which Windows tests run in which tree: the one place that decides it (scripts/test and
# tests/win32vm/run source it; docs/testing.md explains the choice and its figures).
#
# The win32 and win64 trees build the same sources and the same tests. Every test runs in at least
# one of them, and the tree that runs them all is the one this machine runs at full speed:
#
#   this machine executes 32-bit code   win32 runs every test it has; win64 runs WIN64_SMOKE plus
#                                       every test the win32 tree lacks
#   it can't (the 32-bit tree runs in   win64 runs every test it has under wine64; the virtual
#   an emulated machine, ~10x slower)   machine runs WIN32_SHIPPED and WIN32_SMOKE plus every
#                                       test the win64 tree lacks
#
# The names are ctest names, matched whole (extended regular expressions).

# What only the 32-bit tree can show: the shipped 32-bit programs themselves, started as an operator
# starts them (vantor-demo.exe driven through its dialog, the three programs run from a folder with
# planted DLLs, vantor-cli.exe's list over Wine's SetupAPI and its simulated flash).
WIN32_SHIPPED='demo_exe_tests|planted_dll_tests|cli_exe_.*'
# A short smoke of the rest, where pointer size and calling convention matter and the programs are
# quick: the firmware readers and the hostile-file replays (offsets and sizes in a 32-bit size_t),
# and the HID host over Wine's SetupAPI (structure sizes that differ between the two builds; its
# leak check of hundreds of scans is left to win64, see tests/win32vm/guest).
WIN32_SMOKE='image_tests|firmware_file_tests|fuzz_replay|win32_hid_host_tests'
# Where win32 runs in full: the 64-bit programs' own headers (HIGH_ENTROPY_VA), the shipped 64-bit
# command line, and the same quick programs.
WIN64_SMOKE='exe_headers|cli_exe_.*|firmware_file_tests|fuzz_replay|win32_hid_host_tests'

# windows_test_names BUILD_DIR: the ctest names of a configured tree, one a line (none when the
# tree is not configured).
windows_test_names() {
    [[ -f $1/CTestTestfile.cmake ]] || return 0
    ctest --test-dir "$1" -N 2>/dev/null | sed -nE 's/^ *Test +#[0-9]+: ([^ ]+)$/\1/p'
}

# windows_test_regex TREE_DIR OTHER_DIR KEEP: a ctest -R expression for the tests of TREE_DIR that
# match KEEP or that OTHER_DIR does not have, so that the two trees together run every test. Empty
# when that is every test of TREE_DIR.
windows_test_regex() {
    local tree=$1 other=$2 keep=$3 name
    local -a mine theirs picked=()
    mapfile -t mine < <(windows_test_names "$tree")
    mapfile -t theirs < <(windows_test_names "$other")
    ((${#mine[@]})) || return 0
    for name in "${mine[@]}"; do
        if [[ $name =~ ^($keep)$ ]] || ! printf '%s\n' "${theirs[@]}" | grep -qxF -- "$name"; then
            picked+=("$name")
        fi
    done
    ((${#picked[@]} == ${#mine[@]})) && return 0
    local IFS='|'
    echo "^(${picked[*]})\$"
}
