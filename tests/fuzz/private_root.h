// tests/fuzz/private_root.h — for targets of code that works on fixed system paths (/run, /var/lib,
// /etc.defaults): the process moves, once, into a root of its own in a mount namespace of its own.
// The new root shows the host's folders at their usual paths (so corpus and scratch paths still
// resolve), but /run, /var/lib and /etc.defaults are empty folders of its own. It needs root; false
// when the move is not possible, and the target then has nothing to do.
#pragma once

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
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
