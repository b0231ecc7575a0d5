// A fixture /sys and /proc for the library tests: two folders in a private temp dir that the
// libraries' sysfs and procfs contexts open while the tree lives, so a test needs neither root nor
// a mount namespace, and may rewrite an attribute between two calls. Links are written relative, as
// the kernel writes them, so realpath walks land where they would on a target.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "dev/sys_roots_testing.h"
#include "tests/unit/support/temp_dir.h"

namespace testsupport {

class SysTree {
public:
    SysTree()
    {
        std::filesystem::create_directories(dir_ / "sys");
        std::filesystem::create_directories(dir_ / "proc");
        sys_ = dir_ / "sys";
        proc_ = dir_ / "proc";
        ORBASysRootsInstall(sys_.c_str(), proc_.c_str());
    }
    ~SysTree() { ORBASysRootsInstall(nullptr, nullptr); }
    SysTree(const SysTree &) = delete;
    SysTree &operator=(const SysTree &) = delete;

    // The host path behind "/sys/..." or "/proc/...".
    std::string Host(const std::string &path) const { return dir_.str() + path; }

    // A file at a /sys or /proc path, folders made; a line break is added unless the text ends in one.
    // Writing it again replaces the value, as the kernel's next read would show it.
    void Attr(const std::string &path, const std::string &value, bool raw = false) const
    {
        testsupport::WriteFile(Host(path), raw || value.ends_with('\n') ? value : value + "\n");
    }
    void Dir(const std::string &path) const { std::filesystem::create_directories(Host(path)); }
    // Removes the entry at a /sys or /proc path, with what lies below it.
    void Remove(const std::string &path) const { std::filesystem::remove_all(Host(path)); }

    // A link at the /sys path at to the /sys path target, written relative to at's folder.
    void Link(const std::string &at, const std::string &target) const
    {
        std::filesystem::path atPath(at);
        Dir(atPath.parent_path().string());
        std::string rel = std::filesystem::path(target).lexically_relative(atPath.parent_path()).string();
        std::filesystem::remove(Host(at));
        ASSERT_EQ(0, symlink(rel.c_str(), Host(at).c_str())) << at;
    }

    // A block device folder below a device folder (a /sys path; SCSI disks sit in its "block"
    // folder, NVMe namespaces right in it), with its dev attribute and the /sys/block link. Returns its
    // /sys path.
    std::string Block(const std::string &parent, const std::string &name, const std::string &dev = "8:0") const
    {
        std::string disk = parent + (name.starts_with("nvme") ? "/" : "/block/") + name;
        Attr(disk + "/dev", dev);
        Attr(disk + "/uevent", "MAJOR=" + dev.substr(0, dev.find(':')) + "\nDEVNAME=" + name + "\n");
        Link(disk + "/device", parent);
        Link("/sys/block/" + name, disk);
        return disk;
    }

    // A PCI function folder with its ids and a 4096-byte configuration space holding word420 at 0x420.
    std::string Pci(const std::string &path, const char *vendor, const char *device, const char *subVendor = nullptr,
                    const char *subDevice = nullptr, uint32_t word420 = 0) const
    {
        Attr(path + "/vendor", vendor);
        Attr(path + "/device", device);
        if (nullptr != subVendor) {
            Attr(path + "/subsystem_vendor", subVendor);
            Attr(path + "/subsystem_device", subDevice);
        }
        std::string config(4096, '\0');
        for (int i = 0; i < 4; ++i) {
            config[0x420 + i] = static_cast<char>((word420 >> (8 * i)) & 0xFF);
        }
        Attr(path + "/config", config, true);
        return path;
    }

private:
    testsupport::TempDir dir_;
    std::string sys_;
    std::string proc_;
};

}  // namespace testsupport
