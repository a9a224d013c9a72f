/* The PKCS#11 benchmark's logging row (not a test): preloaded into a process that logs, it answers
 * the write(2) of each log line as written without writing it, and passes every other write on.
 * A log line is one write of a whole line ending in its line end, starting with the pattern's "["
 * (the time stamp) and at most 4 KiB long, to a descriptor above standard error (no system call
 * is added to tell it). With it, the logging-on loop costs all of the logging but the lines'
 * writes: what those writes cost in the process itself, beside what the floor's tight loop of the
 * same writes costs.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

static ssize_t (*realWrite)(int, const void*, size_t);

static int isLogLine(int fd, const char* text, size_t n)
{
    if (fd < 3 || n < 2 || n > 4096 || text[0] != '[' || text[n - 1] != '\n') return 0;
    return memchr(text, '\n', n) == text + n - 1;
}

ssize_t write(int fd, const void* buffer, size_t n)
{
    if (!realWrite) realWrite = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (isLogLine(fd, (const char*)buffer, n)) return (ssize_t)n;
    return realWrite(fd, buffer, n);
}
