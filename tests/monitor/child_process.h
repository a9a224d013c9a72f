/*
 * Runs a program with its output piped back and gathers that output in one string. start comes
 * first, as it sets the pid and descriptor the other methods use. waitFor adds to the string, and
 * stop signals the child, reaps it and closes the pipe.
 */
#pragma once
// A child process of a test with its standard output on a pipe: started, read until
// it has said something (bounded), stopped with a signal.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string seen;

    bool start(const std::vector<std::string>& argv)
    {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only when execv fails; _exit skips the exit handlers and stdio buffers
            // copied from the parent.
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
        // An empty pipe then ends the read loop below with -1 instead of blocking past the limit.
        fcntl(out, F_SETFL, O_NONBLOCK);
        return pid > 0;
    }
    // Reads until the output holds `text` (bounded).
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        // Searching everything gathered finds text split across two reads.
        while (seen.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            pollfd p{out, POLLIN, 0};
            poll(&p, 1, 100);
            char buf[4096];
            ssize_t n;
            while ((n = read(out, buf, sizeof buf)) > 0) seen.append(buf, size_t(n));
        }
        return true;
    }
    int stop(int sig = SIGTERM)
    {
        if (pid <= 0) return -1;
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        waitFor("", std::chrono::milliseconds(0));
        close(out);
        pid = -1;
        // A child killed by the signal gives -1; one that handles it and exits with 0 gives 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};
