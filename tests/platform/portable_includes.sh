#!/bin/sh
# The layers as the sources include them, and the rule on platform headers: portable code (device/,
# image/, sim/, download/, line/, cli/, platform/ outside their win32/ and linux/ folders) includes
# no system header of one platform (<windows.h>, <unistd.h>, <sys/...>, ...) and no file of a
# win32/ or linux/ folder. Fails, naming each such include, when one does.
# Usage: portable_includes.sh [SOURCE_ROOT]

cd "${1:-.}" || exit 2

echo "Each folder's project includes:"
for d in app res ui framework cli line download image sim device platform; do
    uses=$(grep -rhoE '#include "[a-z0-9_]+/' $d | cut -d'"' -f2 | sort -u | grep -vx "$d/")
    echo "  $d ->" $uses
done

system='windows|winbase|winnt|winuser|winioctl|winsock2?|ws2tcpip|setupapi|cfgmgr32|hidsdi|hidpi'
system="$system|dbt|devguid|devpkey|initguid|shellapi|shlobj|shlwapi|shobjidl|commctrl|commdlg"
system="$system|objbase|ole2|io|direct|process|conio|unistd|fcntl|poll|dirent|dlfcn|pthread"
system="$system|termios|signal|pwd|grp|syslog|libudev|libusb"
direct="^[[:space:]]*#[[:space:]]*include[[:space:]]*<(($system)\.h>|(sys|linux|asm|netinet|arpa|libusb-1\.0|hidapi)/)"
backend='^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z0-9_/]*(win32|linux)/[^"]*"'

portable=$(find device image sim download line cli platform \
               -path '*/win32' -prune -o -path '*/linux' -prune -o \
               -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print | sort)
# A platform header taken in directly, or through a header of a win32/ or linux/ folder that takes
# one in (a backend's own header, which declares portable types only, is fine: the factory that
# picks the backend includes it).
found=$(
    echo "$portable" | xargs grep -nE "$direct"
    echo "$portable" | xargs grep -nE "$backend" | while IFS= read -r hit; do
        header=$(echo "$hit" | cut -d'"' -f2)
        if [ -f "$header" ] && grep -qE "$direct" "$header"; then
            echo "$hit (which includes $(grep -hoE "<[^>]*>" "$header" | grep -E "^<(($system)\.h|(sys|linux|asm|netinet|arpa|libusb-1\.0|hidapi)/)" | head -1))"
        fi
    done
)
if [ -n "$found" ]; then
    echo "Platform headers in portable code (they belong in a win32/ or linux/ folder):"
    echo "$found" | sed 's/^/  /'
    exit 1
fi
echo "Portable code includes no platform header."
