// Test support: runs a piece of a test in a forked child, so that it may change ids, signal
// actions or priorities without touching the test process, and hands back what the child reported.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

struct ChildRun {
    int status = -1;  // raw wait status of the child
    std::string out;  // what the body returned
};

template <typename Body>
ChildRun RunInChild(Body body)
{
    int fds[2];
    if (0 != pipe(fds)) {
        return {};
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (0 == pid) {
        close(fds[0]);
        std::string text = body();
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) {
                break;
            }
            done += (size_t)n;
        }
        _exit(0);
    }
    close(fds[1]);
    ChildRun run;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && EINTR == errno)) {
        if (n > 0) {
            run.out.append(buf, (size_t)n);
        }
    }
    close(fds[0]);
    while (0 > waitpid(pid, &run.status, 0) && EINTR == errno) {
    }
    return run;
}

inline std::string ReadFile(const std::filesystem::path &p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::filesystem::path &p, const std::string &text)
{
    std::ofstream(p) << text;
}

// A fresh directory under /tmp, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/proctestXXXXXX";
        if (nullptr != mkdtemp(tmpl)) {
            path_ = tmpl;
        }
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const char *name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace testsupport
