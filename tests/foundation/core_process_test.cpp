// The process id the library keeps: right in this process, and in a child forked by any
// way that copies the memory, including one whose fork ran no fork handlers.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "Common/process.h"

namespace {

// The child's verdict as its exit status: 0 when it saw its own id (asked twice, as a
// second call reads what the first kept), 1 when it saw another.
int childVerdict(pid_t child)
{
    if (child == 0)
        _exit(mwProcessId() == static_cast<pid_t>(syscall(SYS_getpid)) && mwProcessId() == getpid() ? 0 : 1);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(ProcessId, IsThisProcessesAndEachChildsOwn)
{
    ASSERT_EQ(mwProcessId(), getpid());
    ASSERT_EQ(mwProcessId(), getpid());  // kept, and still right
    EXPECT_EQ(childVerdict(fork()), 0) << "fork()";
    // A fork that runs none of the handlers registered with pthread_atfork.
    EXPECT_EQ(childVerdict(static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0))), 0) << "raw clone";
    EXPECT_EQ(mwProcessId(), getpid());
}

}  // namespace
