#pragma once
// The machine's identity read from the usual Linux files: the pretty host name from machine-info
// (else the kernel host name), the DMI product name, and the os-release PRETTY_NAME.
//
// Threads: every call from any thread; nothing is kept between calls.
#include <functional>
#include <string>
#include <vector>

#include "host/platform/HostIdentity.h"

namespace zelto {

struct LinuxHostIdentityPaths {
    std::string machineInfo = "/etc/machine-info";
    std::string productName = "/sys/class/dmi/id/product_name";
    // Tried in order; the first that exists is used.
    std::vector<std::string> osRelease = {"/etc/os-release", "/usr/lib/os-release"};
};

// Reads the files on every call (the names may change while the host runs); never fails.
class LinuxHostIdentity final : public HostIdentity {
public:
    using HostnameSource = std::function<std::string()>;

    LinuxHostIdentity();
    explicit LinuxHostIdentity(LinuxHostIdentityPaths paths, HostnameSource hostname = {});

    // PRETTY_HOSTNAME when set and not empty, else the kernel host name, else empty.
    std::string computerName() const override;
    // The DMI product name without surrounding white space, else kFallbackHostName.
    std::string hardwareModel() const override;
    // PRETTY_NAME of os-release, else "Linux" (the default os-release documents).
    std::string osVersion() const override;

    // gethostname(), or empty text when it fails.
    static std::string kernelHostname();

private:
    LinuxHostIdentityPaths paths_;
    HostnameSource hostname_;
};

} // namespace zelto
