#pragma once
// Device changes on Linux: the kernel's uevents (and udev's, sent once it has set a device up and
// given it its rights) for the hidraw and usb subsystems, read from a netlink socket by a thread of
// the source's own.

#include <linux/netlink.h>
#include <sys/socket.h>

#include <memory>
#include <span>
#include <string>
#include <thread>

#include "device/device_changes.h"
#include "platform/linux/unique_fd.h"

namespace vantor {

// Whether one uevent datagram tells of a hidraw or usb device added, removed, bound to a driver,
// unbound, or changed. Takes the kernel's form ("ACTION@DEVPATH", then "KEY=VALUE" texts, each
// ending in a zero) and udev's (its header, then the same texts where the header says).
bool IsDeviceChange(std::span<const char> datagram);

// Whether a message on the uevent socket is to be believed: anyone may send to it, so only the
// kernel's own (its group, sender port 0) and udev's from root (its group, with root's
// credentials) count.
bool Believed(const sockaddr_nl& from, const ucred* credentials);

class UeventSource : public DeviceChanges {
public:
    // Opens the uevent socket. interruptFd, when not -1, is a descriptor that turns readable when
    // the program is interrupted (the read end of the signal handler's pipe): the listeners are
    // woken then too, and it is drained. Null, with why saying what failed, when the socket can't
    // be opened or bound (a system without it, or a sandbox that refuses it).
    static std::unique_ptr<UeventSource> Open(int interruptFd, std::string& why);

    // Over a socket already open. netlink: a uevent socket, whose messages count only when the
    // kernel or root's udev sent them; otherwise one end of a local socket pair, whose every
    // datagram is believed (the tests' stand-in). Starts the reading thread; throws
    // std::system_error when it or its stop event can't be made.
    UeventSource(UniqueFd socket, int interruptFd, bool netlink);
    // Stops the thread and closes the socket and the stop event.
    ~UeventSource() override;

private:
    void Run();
    // Reads every datagram waiting; true when one tells of a change (or some were lost).
    bool Drain();

    UniqueFd socket_;
    UniqueFd stop_;
    int interrupt_;  // the reading thread's own once it runs
    bool netlink_;
    bool socketFailed_ = false;  // the reading thread's own
    std::thread thread_;
};

}  // namespace vantor
