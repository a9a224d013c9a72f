/* A timeline of what a process sends (not a test): preloaded into a benchmark's process, it
 * notes the time, the thread, the descriptor, the length and the first bytes of every connect,
 * send, sendto and sendmsg, of every dlopen and of every thread started, and writes them to the
 * file SEND_TRACE_OUT (default /tmp/send_trace.out) when the process ends.
 *
 *   SEND_TRACE_OUT=/tmp/cold.txt LD_PRELOAD=build/release/tests/pkcs11_bench/libsend_trace.so p11list ...
 *
 * A line: milliseconds since the first event, thread id, kind (c connect, s send or sendto,
 * m sendmsg, d dlopen started, D dlopen done, t thread started), fd, length, the first eight
 * bytes in hex (for a connect: the socket path's bytes 10 to 17; for what looks like a PIN
 * command only its header and length). pcsc-lite sends each request as a command header and
 * then its body, so a card command shows as three sends, the last the APDU; the bus library's
 * messages start with 'l' (6c). The notes cost a clock read each, against the tens of
 * microseconds a traced system call costs under strace, so the gaps are the process's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum { kEvents = 20000, kBytes = 8 };

struct event {
    double ms;
    long thread;
    int fd;
    int length;
    char kind;
    unsigned char bytes[kBytes];
};

static struct event events[kEvents];
static atomic_int used;

static double nowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static void note(char kind, int fd, const void* bytes, size_t length)
{
    const int i = atomic_fetch_add(&used, 1);
    if (i >= kEvents) return;
    struct event* e = &events[i];
    e->ms = nowMs();
    e->thread = syscall(SYS_gettid);
    e->fd = fd;
    e->length = (int)length;
    e->kind = kind;
    memset(e->bytes, 0, kBytes);
    if (bytes == NULL) return;
    size_t kept = length < kBytes ? length : kBytes;
    // What looks like a VERIFY, CHANGE REFERENCE DATA or RESET RETRY COUNTER command keeps
    // its header and length only: its data may be a PIN in the clear.
    const unsigned char* b = (const unsigned char*)bytes;
    if (length >= 5 && (b[1] == 0x20 || b[1] == 0x24 || b[1] == 0x2C) && kept > 5) kept = 5;
    memcpy(e->bytes, bytes, kept);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int connect(int fd, const struct sockaddr* address, socklen_t length)
{
    static __typeof__(&connect) real;
    if (real == NULL) real = NEXT(connect);
    const char* path = NULL;
    if (address != NULL && address->sa_family == AF_UNIX && length > offsetof(struct sockaddr_un, sun_path) + 10)
        path = ((const struct sockaddr_un*)address)->sun_path + 10;
    note('c', fd, path, path != NULL ? kBytes : 0);
    return real(fd, address, length);
}

ssize_t send(int fd, const void* buffer, size_t length, int flags)
{
    static __typeof__(&send) real;
    if (real == NULL) real = NEXT(send);
    note('s', fd, buffer, length);
    return real(fd, buffer, length, flags);
}

ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const struct sockaddr* to, socklen_t toLength)
{
    static __typeof__(&sendto) real;
    if (real == NULL) real = NEXT(sendto);
    note('s', fd, buffer, length);
    return real(fd, buffer, length, flags, to, toLength);
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags)
{
    static __typeof__(&sendmsg) real;
    if (real == NULL) real = NEXT(sendmsg);
    const int parts = message != NULL && message->msg_iovlen > 0;
    note('m', fd, parts ? message->msg_iov[0].iov_base : NULL, parts ? message->msg_iov[0].iov_len : 0);
    return real(fd, message, flags);
}

void* dlopen(const char* file, int mode)
{
    static __typeof__(&dlopen) real;
    if (real == NULL) real = NEXT(dlopen);
    const size_t length = file != NULL ? strlen(file) : 0;
    note('d', 0, file != NULL ? file + (length > kBytes ? length - kBytes : 0) : NULL, length < kBytes ? length : kBytes);
    void* handle = real(file, mode);
    note('D', 0, NULL, 0);
    return handle;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument)
{
    static __typeof__(&pthread_create) real;
    if (real == NULL) real = NEXT(pthread_create);
    note('t', 0, NULL, 0);
    return real(thread, attributes, start, argument);
}

__attribute__((destructor)) static void writeOut(void)
{
    const char* path = getenv("SEND_TRACE_OUT");
    FILE* out = fopen(path != NULL && *path != '\0' ? path : "/tmp/send_trace.out", "w");
    if (out == NULL) return;
    const int count = used < kEvents ? used : kEvents;
    for (int i = 0; i < count; ++i) {
        const struct event* e = &events[i];
        fprintf(out, "%9.3f %ld %c fd=%d len=%d ", e->ms - events[0].ms, e->thread, e->kind, e->fd, e->length);
        for (int k = 0; k < kBytes; ++k) fprintf(out, "%02x", e->bytes[k]);
        fputc('\n', out);
    }
    fclose(out);
}
