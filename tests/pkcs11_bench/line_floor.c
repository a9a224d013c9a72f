/* The floor of the lines a logging module writes (the PKCS#11 benchmark, not a test): every line
 * of a log file written again, one write(2) each, to a file opened for appending in the same
 * folder, as the card library's logger hands each line to the system; the whole file FILE's
 * lines ROUNDS times (default 5), the best round's time per line on standard output as
 * "RESULT line_floor_us <microseconds>". OUT is removed at the end.
 *
 *   line_floor FILE OUT [ROUNDS]
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double nowUs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: line_floor FILE OUT [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 3 ? atoi(argv[3]) : 5;
    FILE* in = fopen(argv[1], "r");
    if (!in) {
        perror(argv[1]);
        return 1;
    }
    char* text = NULL;
    size_t size = 0;
    FILE* all = open_memstream(&text, &size);
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) fwrite(chunk, 1, n, all);
    fclose(in);
    fclose(all);
    size_t lines = 0;
    for (size_t i = 0; i < size; ++i) lines += text[i] == '\n';
    if (lines == 0) {
        fprintf(stderr, "line_floor: %s holds no line\n", argv[1]);
        return 1;
    }
    double best = 0;
    for (int r = 0; r < rounds; ++r) {
        int fd = open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            perror(argv[2]);
            return 1;
        }
        const double start = nowUs();
        for (size_t at = 0; at < size;) {
            const char* end = memchr(text + at, '\n', size - at);
            const size_t len = end ? (size_t)(end - (text + at)) + 1 : size - at;
            if (write(fd, text + at, len) != (ssize_t)len) {
                perror("write");
                return 1;
            }
            at += len;
        }
        const double each = (nowUs() - start) / lines;
        close(fd);
        unlink(argv[2]);
        if (r == 0 || each < best) best = each;
    }
    printf("RESULT line_floor_us %.3f\n", best);
    free(text);
    return 0;
}
