// Runs a program as a child process for the launcher tests: in a given
// working directory, with environment changes, its standard output and
// standard error collected.  Optionally starts it with its standard output
// pipe already full, so that its first write blocks until the test drains
// the pipe (the way to hold a launcher at a known point of its run).
#ifndef KV_TESTS_SHELL_PROCESS_H
#define KV_TESTS_SHELL_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

struct ProcessResult {
    int status = -1;  // exit status, or -1 when the child did not exit normally
    std::string out, err;
};

struct ProcessCall {
    std::string file;               // path of the program, or a bare name with searchPath
    std::vector<std::string> argv;  // argv[0] included
    std::string cwd;
    // Environment changes: a value of nullptr unsets the variable.
    std::vector<std::pair<std::string, const char*>> env;
    bool searchPath = false;  // execvp with the child's PATH
    // Called with the child's pid while its standard output pipe is full.
    // The pipe is drained after it returns.
    std::function<void(pid_t)> whileBlocked;
};

inline ProcessResult RunProcess(const ProcessCall& call) {
    ProcessResult result;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
    std::size_t filler = 0;
    if (call.whileBlocked) {
        // Fill the pipe; O_NONBLOCK belongs to the shared file description,
        // so it is cleared again before the child inherits it.
        fcntl(out[1], F_SETFL, O_NONBLOCK);
        static const char chunk[4096] = {};
        ssize_t n;
        while ((n = write(out[1], chunk, sizeof chunk)) > 0) filler += static_cast<std::size_t>(n);
        fcntl(out[1], F_SETFL, 0);
    }
    std::vector<char*> argv;
    for (const std::string& a : call.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const auto& e : call.env) {
            if (e.second != nullptr) {
                setenv(e.first.c_str(), e.second, 1);
            } else {
                unsetenv(e.first.c_str());
            }
        }
        signal(SIGINT, SIG_DFL);
        if (!call.cwd.empty() && chdir(call.cwd.c_str()) != 0) _exit(126);
        if (call.searchPath) {
            execvp(call.file.c_str(), argv.data());
        } else {
            execv(call.file.c_str(), argv.data());
        }
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return result;
    }
    if (call.whileBlocked) call.whileBlocked(pid);

    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    result.out.erase(0, filler);
    return result;
}

}  // namespace kvtest

#endif  // KV_TESTS_SHELL_PROCESS_H
