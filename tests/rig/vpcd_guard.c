/* The guard of the rig's vpcd readers, preloaded into the rig's pcscd (pcscd-rig.sh builds it
 * with the system's C compiler into the rig's state folder and starts pcscd with LD_PRELOAD).
 *
 * The vpcd driver binds the card side of each reader to every interface and takes whoever
 * connects as the card: without the guard any host of the network, and any user of this
 * machine, could present a card to the rig's pcscd and so to the programs of the user who
 * runs the rig. With it:
 *
 *   - bind() of an IPv4 socket to the any-address binds it to 127.0.0.1 instead (pcscd binds
 *     nothing else over IP), so the readers are not reachable from the network;
 *   - accept() hands vpcd a TCP connection only when its peer is a socket of pcscd's own user:
 *     the peer's entry in /proc/net/tcp is established and carries pcscd's uid (a socket's uid
 *     is its creator's and cannot be had by another user). Any other connection is closed at
 *     once and accept() fails with ECONNABORTED: vpcd sees no card and polls again. Connections
 *     on pcscd's own unix socket (its PC/SC clients) pass as they are.
 *
 * What stays: another local user can still connect to a reader's port and be turned away, and
 * by doing so again and again keep that reader from taking a card; they cannot play one. The
 * other way round (another user listening on a port the rig had, for the rig's cards) is the
 * card's own check (tests/vcard/vpcd.h) and stop ending the rig's cards (pcscd-rig.sh).
 *
 * Built alone (no sanitizers: pcscd is not instrumented), linking only libc.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

typedef int (*bind_fn)(int, const struct sockaddr*, socklen_t);
typedef int (*accept4_fn)(int, struct sockaddr*, socklen_t*, int);

static bind_fn real_bind;
static accept4_fn real_accept4;

__attribute__((constructor)) static void guard_init(void)
{
    real_bind = (bind_fn)dlsym(RTLD_NEXT, "bind");
    real_accept4 = (accept4_fn)dlsym(RTLD_NEXT, "accept4");
}

enum { kTcpEstablished = 1 };

/* True when the TCP peer of the connected socket fd is an established socket of this
 * process's user on this machine. */
static int peer_is_ours(int fd, unsigned* port)
{
    struct sockaddr_in local, peer;
    socklen_t len = sizeof local;
    if (getsockname(fd, (struct sockaddr*)&local, &len) != 0) return 0;
    len = sizeof peer;
    if (getpeername(fd, (struct sockaddr*)&peer, &len) != 0 || peer.sin_family != AF_INET) return 0;
    *port = ntohs(local.sin_port);
    FILE* tcp = fopen("/proc/net/tcp", "re");
    if (tcp == NULL) return 0;
    /* "sl: local rem st tx:rx tr:when retrnsmt uid ...": addresses as the raw 32-bit value in
     * hexadecimal, ports in host order. The peer's entry has our ends the other way round. */
    char line[512];
    int ours = 0;
    while (fgets(line, sizeof line, tcp) != NULL) {
        unsigned la, lp, ra, rp, st;
        unsigned long uid;
        if (sscanf(line, " %*u: %x:%x %x:%x %x %*x:%*x %*x:%*x %*x %lu", &la, &lp, &ra, &rp, &st, &uid) != 6) continue;
        if (la == peer.sin_addr.s_addr && lp == ntohs(peer.sin_port) && ra == local.sin_addr.s_addr &&
            rp == ntohs(local.sin_port)) {
            ours = st == kTcpEstablished && uid == (unsigned long)geteuid();
            break;
        }
    }
    fclose(tcp);
    return ours;
}

static int is_tcp4(int fd)
{
    struct sockaddr_in local;
    socklen_t len = sizeof local;
    return getsockname(fd, (struct sockaddr*)&local, &len) == 0 && local.sin_family == AF_INET;
}

int bind(int fd, const struct sockaddr* addr, socklen_t len)
{
    if (addr != NULL && len >= sizeof(struct sockaddr_in) && addr->sa_family == AF_INET) {
        struct sockaddr_in in;
        memcpy(&in, addr, sizeof in);
        if (in.sin_addr.s_addr == htonl(INADDR_ANY)) {
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return real_bind(fd, (const struct sockaddr*)&in, sizeof in);
        }
    }
    return real_bind(fd, addr, len);
}

int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags)
{
    int conn = real_accept4(fd, addr, len, flags);
    unsigned port = 0;
    if (conn < 0 || !is_tcp4(conn) || peer_is_ours(conn, &port)) return conn;
    fprintf(stderr, "kelvanor-rig: turned away a card on port %u: not a process of this user\n", port);
    close(conn);
    errno = ECONNABORTED;
    return -1;
}

int accept(int fd, struct sockaddr* addr, socklen_t* len)
{
    return accept4(fd, addr, len, 0);
}
