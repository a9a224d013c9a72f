// A test body run in a forked child, for the module's behaviour across fork and for
// calls that could hang: a hang fails the test instead of stopping it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace p11test {

// Runs `body` in a child process and gives its exit code: -1 when it has not ended
// within the time (it is killed then), -2 when no child could be made, -3 when it
// did not exit normally. The child ends without the exit handlers of this process.
// `started`, when given, receives the child's process id.
inline int exitCodeWithin(const std::function<int()>& body, std::chrono::seconds limit, pid_t* started = nullptr)
{
    const pid_t child = fork();
    if (child == 0) _exit(body());
    if (started != nullptr) *started = child;
    if (child < 0) return -2;
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

}  // namespace p11test
