// The system log as a test sees it: preloaded (LD_PRELOAD), every line a program hands to
// syslog(3) goes to the end of the file named by KELVANOR_SYSLOG_FILE, "<priority> text" and a
// line end, and nowhere else (without the variable, nowhere). The fortified forms a release
// build calls are taken too.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

static void put(int priority, const char* format, va_list args)
{
    const char* path = getenv("KELVANOR_SYSLOG_FILE");
    if (path == NULL || path[0] == '\0' || format == NULL) return;
    char line[4096];
    int n = snprintf(line, sizeof line, "<%d> ", priority);
    if (n < 0) return;
    vsnprintf(line + n, sizeof line - (size_t)n - 1, format, args);
    size_t length = strlen(line);
    line[length++] = '\n';
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!write(fd, line, length);
    close(fd);
}

void vsyslog(int priority, const char* format, va_list args)
{
    put(priority, format, args);
}

void syslog(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    put(priority, format, args);
    va_end(args);
}

void __vsyslog_chk(int priority, int flag, const char* format, va_list args)
{
    (void)flag;
    put(priority, format, args);
}

void __syslog_chk(int priority, int flag, const char* format, ...)
{
    (void)flag;
    va_list args;
    va_start(args, format);
    put(priority, format, args);
    va_end(args);
}
