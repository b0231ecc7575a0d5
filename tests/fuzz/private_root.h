// tests/fuzz/private_root.h — for targets of code that works on fixed system paths (/run, /var/lib,
// /etc.defaults): the process moves, once, into a root of its own in a mount namespace of its own.
// The new root shows the host's folders at their usual paths (so corpus and scratch paths still
// resolve), but /run, /var/lib and /etc.defaults are empty folders of its own. It needs root; false
// when the move is not possible, and the target then has nothing to do.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

inline bool PrivateRootEnter()
{
    static const bool entered = [] {
        // The new root is a tmpfs over a fresh folder in /tmp, mounted in this namespace only. A child
        // left in the host's namespace removes the folder once this process has ended.
        char szRoot[] = "/tmp/orbaprivrootXXXXXX";
        char szCwd[4096];
        int fds[2];
        if (0 != geteuid() || nullptr == getcwd(szCwd, sizeof szCwd) || nullptr == mkdtemp(szRoot) ||
            0 != pipe2(fds, O_CLOEXEC)) {
            return false;
        }
        const pid_t pid = fork();
        if (0 == pid) {
            close(fds[1]);
            char c;
            while (0 != read(fds[0], &c, 1) && EINTR == errno) {
            }
            rmdir(szRoot);
            _exit(0);
        }
        close(fds[0]);
        if (0 > pid || 0 != unshare(CLONE_NEWNS) ||
            0 != mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            0 != mount("tmpfs", szRoot, "tmpfs", 0, "mode=0755")) {
            return false;
        }
        const std::string root = szRoot;
        DIR *dir = opendir("/");
        if (nullptr == dir) {
            return false;
        }
        bool ok = true;
        for (struct dirent *e; ok && nullptr != (e = readdir(dir));) {
            const std::string name = e->d_name;
            if ("." == name || ".." == name || "run" == name || "etc.defaults" == name) {
                continue;
            }
            const std::string host = "/" + name;
            const std::string mine = root + host;
            struct stat st{};
            if (0 != lstat(host.c_str(), &st)) {
                continue;
            }
            if (S_ISLNK(st.st_mode)) {
                char szLink[4096];
                ssize_t n = readlink(host.c_str(), szLink, sizeof szLink - 1);
                ok = 0 < n && (szLink[n] = '\0', 0 == symlink(szLink, mine.c_str()));
            } else if (S_ISDIR(st.st_mode)) {
                ok = 0 == mkdir(mine.c_str(), 0755) &&
                     0 == mount(host.c_str(), mine.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
            }
        }
        closedir(dir);
        for (const char *szOwn : {"/run", "/etc.defaults"}) {
            ok = ok && 0 == mkdir((root + szOwn).c_str(), 0755);
        }
        ok = ok && 0 == mount("tmpfs", (root + "/var/lib").c_str(), "tmpfs", 0, "mode=0755");
        return ok && 0 == chroot(szRoot) && 0 == chdir(szCwd);
    }();
    return entered;
}

// A tmpfs of the private root over szFolder (/tmp, /var), for a target whose code writes fixed names
// there. What this process was given below that folder stays where it was: the working folder,
// TMPDIR and the paths of its arguments (a corpus, an artifact prefix), so that a tree checked out
// or built under /tmp still reads its inputs and keeps what the fuzzer writes. Each such path keeps
// the whole first folder below szFolder it lies in, bound from the host's view of it.
inline bool PrivateFolderMount(const char *szFolder, const char *szOptions)
{
    if (!PrivateRootEnter()) {
        return false;
    }
    const std::string folder = std::string(szFolder) + "/";
    std::set<std::string> keep;
    auto add = [&](const std::string &path) {
        if (0 == path.compare(0, folder.size(), folder)) {
            const std::string name = path.substr(folder.size(), path.find('/', folder.size()) - folder.size());
            if (!name.empty() && "." != name && ".." != name) {
                keep.insert(name);
            }
        }
    };
    char szCwd[4096];
    if (nullptr == getcwd(szCwd, sizeof szCwd)) {
        return false;
    }
    add(szCwd);
    if (const char *szTmp = getenv("TMPDIR"); nullptr != szTmp) {
        add(szTmp);
    }
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    const std::string args{std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>()};
    for (size_t at = 0; at < args.size();) {
        size_t end = args.find('\0', at);
        end = std::string::npos == end ? args.size() : end;
        std::string arg = args.substr(at, end - at);
        if ('-' == arg[0] && std::string::npos != arg.find('=')) {
            arg.erase(0, arg.find('=') + 1);  // -artifact_prefix=<path>
        }
        add(arg);
        at = end + 1;
    }
    // The host's view of the folder first, then the tmpfs over it, then what is kept bound back in.
    const std::string host = "/.host" + std::string(szFolder);
    for (size_t slash = host.find('/', 1); std::string::npos != slash; slash = host.find('/', slash + 1)) {
        mkdir(host.substr(0, slash).c_str(), 0700);
    }
    if ((0 != mkdir(host.c_str(), 0700) && EEXIST != errno) ||
        0 != mount(szFolder, host.c_str(), nullptr, MS_BIND | MS_REC, nullptr) ||
        0 != mount("tmpfs", szFolder, "tmpfs", 0, szOptions)) {
        return false;
    }
    for (const std::string &name : keep) {
        const std::string from = host + "/" + name;
        const std::string to = folder + name;
        struct stat st{};
        if (0 != lstat(from.c_str(), &st)) {
            continue;
        }
        bool made = false;
        if (S_ISDIR(st.st_mode)) {
            made = 0 == mkdir(to.c_str(), 0755);
        } else if (const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); 0 <= fd) {
            made = 0 == close(fd);
        }
        if (!made || 0 != mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr)) {
            return false;
        }
    }
    return 0 == chdir(szCwd);
}

// Everything in a folder of PrivateFolderMount's taken away but what it kept of the host's: those
// entries lie on another filesystem than the folder, and are never walked into.
inline void PrivateFolderEmpty(const char *szFolder)
{
    struct stat stFolder{};
    if (0 != stat(szFolder, &stFolder)) {
        return;
    }
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(szFolder, ec)) {
        struct stat st{};
        if (0 == lstat(entry.path().c_str(), &st) && st.st_dev == stFolder.st_dev) {
            std::filesystem::remove_all(entry.path(), ec);
        }
    }
}
