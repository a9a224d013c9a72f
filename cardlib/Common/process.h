#pragma once
// The id of the calling process, for the checks that keep a parent's state (a PC/SC
// context, a bus connection, a login) from being used in a forked child. getpid() is a
// system call, and the library asks at nearly every operation; this asks once per process.
//
// The id is kept in a page the kernel clears in a child however it was forked (fork(),
// _Fork(), a raw clone without CLONE_VM), so a child never reads its parent's id. Where
// the kernel cannot clear it (before Linux 4.14), every call asks the system.
#include <sys/types.h>

pid_t mwProcessId();
