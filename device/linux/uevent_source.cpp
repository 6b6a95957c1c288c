#include "device/linux/uevent_source.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/system_error.h"

namespace vantor {
namespace {

// The multicast groups of the uevent socket: the kernel's own messages, and udev's.
constexpr unsigned kKernelGroup = 1;
constexpr unsigned kUdevGroup = 2;

// udev's messages start with this text (its zero included) and a header of 32-bit fields: a
// magic number, the header's size, then where the KEY=VALUE texts start and how long they are.
constexpr std::string_view kUdevPrefix("libudev\0", 8);

std::uint32_t Field(std::span<const char> bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

std::string Errno(int error) {
    return platform::SystemErrorText(platform::ErrnoError(error));
}

}  // namespace

bool IsDeviceChange(std::span<const char> datagram) {
    std::span<const char> texts;
    if (datagram.size() >= kUdevPrefix.size() &&
        std::string_view(datagram.data(), kUdevPrefix.size()) == kUdevPrefix) {
        constexpr std::size_t kHeader = kUdevPrefix.size() + 4 * sizeof(std::uint32_t);
        if (datagram.size() < kHeader) {
            return false;
        }
        const std::uint32_t offset = Field(datagram, kUdevPrefix.size() + 8);
        const std::uint32_t length = Field(datagram, kUdevPrefix.size() + 12);
        if (offset < kHeader || offset > datagram.size() || length > datagram.size() - offset) {
            return false;
        }
        texts = datagram.subspan(offset, length);
    } else {
        // The kernel's: "ACTION@DEVPATH", then the texts.
        const std::string_view all(datagram.data(), datagram.size());
        const std::size_t end = all.find('\0');
        if (end == std::string_view::npos ||
            all.substr(0, end).find('@') == std::string_view::npos) {
            return false;
        }
        texts = datagram.subspan(end + 1);
    }
    std::string_view action, subsystem;
    std::string_view rest(texts.data(), texts.size());
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        if (end == std::string_view::npos) {
            break;  // a text cut short counts for nothing
        }
        const std::string_view text = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (text.starts_with("ACTION=")) {
            action = text.substr(7);
        } else if (text.starts_with("SUBSYSTEM=")) {
            subsystem = text.substr(10);
        }
    }
    if (subsystem != "hidraw" && subsystem != "usb") {
        return false;
    }
    for (const std::string_view a : {"add", "remove", "bind", "unbind", "change"}) {
        if (action == a) {
            return true;
        }
    }
    return false;
}

bool Believed(const sockaddr_nl& from, const ucred* credentials) {
    const bool kernel = from.nl_groups == kKernelGroup && from.nl_pid == 0;
    const bool udev =
        from.nl_groups == kUdevGroup && from.nl_pid != 0 && credentials && credentials->uid == 0;
    return kernel || udev;
}

std::unique_ptr<UeventSource> UeventSource::Open(int interruptFd, std::string& why) {
    UniqueFd socket(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
    if (!socket) {
        why = "the uevent socket can't be opened: " + Errno(errno);
        return nullptr;
    }
    // The sender's credentials come with each message: udev's count only from root.
    const int on = 1;
    if (setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        why = "the uevent socket can't be set up: " + Errno(errno);
        return nullptr;
    }
    // Room for a burst (a hub of loaders plugged in at once); the system may grant less.
    const int room = 1 << 20;
    setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kKernelGroup | kUdevGroup;
    if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        why = "the uevent socket can't be bound: " + Errno(errno);
        return nullptr;
    }
    try {
        return std::make_unique<UeventSource>(std::move(socket), interruptFd, true);
    } catch (const std::system_error& e) {
        why = "the uevent reader can't be started: " + e.code().message();
        return nullptr;
    }
}

UeventSource::UeventSource(UniqueFd socket, int interruptFd, bool netlink)
    : socket_(std::move(socket)),
      stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      interrupt_(interruptFd),
      netlink_(netlink) {
    if (!stop_) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    thread_ = std::thread([this] { Run(); });
}

UeventSource::~UeventSource() {
    const std::uint64_t one = 1;
    while (write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void UeventSource::Run() {
    while (true) {
        pollfd fds[3] = {{stop_.get(), POLLIN, 0},
                         {socketFailed_ ? -1 : socket_.get(), POLLIN, 0},
                         {interrupt_, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // can't happen with these descriptors; the waiting loops' timers remain
        }
        if (fds[0].revents != 0) {
            return;
        }
        bool tell = false;
        if (fds[2].revents != 0) {
            char bytes[64];
            ssize_t got = 0;
            while ((got = read(interrupt_, bytes, sizeof bytes)) > 0) {
            }
            if (got == 0 || (fds[2].revents & (POLLERR | POLLNVAL)) != 0) {
                interrupt_ = -1;  // closed: it can tell nothing more
            }
            tell = true;
        }
        if (fds[1].revents != 0) {
            tell |= Drain();
        }
        if (tell) {
            Tell();
        }
    }
}

bool UeventSource::Drain() {
    bool changed = false;
    // The kernel's messages are at most 2 KiB; udev's carry every property it knows.
    alignas(std::uint64_t) char buffer[16384];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    while (true) {
        sockaddr_nl from{};
        iovec io{buffer, sizeof buffer};
        msghdr message{};
        message.msg_name = netlink_ ? &from : nullptr;
        message.msg_namelen = netlink_ ? sizeof from : 0;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(socket_.get(), &message, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == ENOBUFS) {
                changed = true;  // messages were lost: something may have changed
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Left unread for good: the loops list on their safety-net timer from now on.
                socketFailed_ = true;
                changed = true;
            }
            return changed;
        }
        if (netlink_) {
            const ucred* credentials = nullptr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                    c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                    credentials = reinterpret_cast<const ucred*>(CMSG_DATA(c));
                }
            }
            if (!Believed(from, credentials)) {
                continue;
            }
        }
        if ((message.msg_flags & MSG_TRUNC) != 0) {
            changed = true;  // too long to read whole: better one listing too many
            continue;
        }
        changed |= IsDeviceChange(std::span<const char>(buffer, static_cast<std::size_t>(got)));
    }
}

}  // namespace vantor
