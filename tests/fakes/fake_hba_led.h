// tests/fakes/fake_hba_led.h — scripted /dev/sas<n> nodes behind the HBA LED table: while a
// FakeHbaLeds lives, the table answers from its list (an LED state kept per node, or the errno of a
// failed open or ioctl) and records every call, so a test sees which slot got which state, with which
// open flags, and that each descriptor was closed.
#pragma once

#include <string>
#include <vector>

#include "dev/hba_led.h"

struct FakeHbaLedNode {
    std::string path;
    int led = -1;       // the last state set; -1: none yet
    int openErrno = 0;  // non-zero: the open fails with it
    int ledErrno = 0;   // non-zero: the ioctl fails with it
};

class FakeHbaLeds {
public:
    explicit FakeHbaLeds(std::vector<FakeHbaLedNode> nodes);
    ~FakeHbaLeds();
    FakeHbaLeds(const FakeHbaLeds &) = delete;
    FakeHbaLeds &operator=(const FakeHbaLeds &) = delete;

    // "open <path> rw", "led <path> <state>", "close <path>" in call order; a path not in the list
    // opens as ENOENT, "open" names "ro" or "wo" for other flags, a descriptor the fake never handed
    // out is recorded as "led ?" or "close ?".
    const std::vector<std::string> &Calls() const { return calls_; }
    const FakeHbaLedNode *Node(const std::string &path) const;
    int OpenCount() const { return static_cast<int>(open_.size()); }

private:
    struct OpenFd {
        int fd;
        size_t node;
    };
    static int Open(const char *szPath, int flags);
    static int LedSet(int fd, int led);
    static int Close(int fd);
    static const ORBA_HBA_LED_OPS kOps;
    OpenFd *Find(int fd);

    std::vector<FakeHbaLedNode> nodes_;
    std::vector<OpenFd> open_;
    int nextFd_;
    std::vector<std::string> calls_;
    const ORBA_HBA_LED_OPS *previous_;
};
