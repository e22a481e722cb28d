/* The practical limit of one HTTP/1.0 GET on this machine: recv 64 KiB, write it, until the peer closes.
 *   bare-loop ADDRESS PATH OUTPUT
 * The header is dropped from the first bytes; nothing else is looked at. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Sends the request, then receives in two phases through one buffer: bytes gather until the
   header's blank line is found, then each chunk goes straight to the output. write_all repeats
   short writes for both the socket and the file. */
static int write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

int main(int argc, char** argv)
{
    static char buf[65536];
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(80)};
    if (argc != 4 || inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) {
        fprintf(stderr, "usage: bare-loop ADDRESS PATH OUTPUT\n");
        return 2;
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || connect(s, (struct sockaddr*)&addr, sizeof addr) != 0) {
        perror("connect");
        return 1;
    }
    int len = snprintf(buf, sizeof buf, "GET %s HTTP/1.0\r\nHost: %s\r\n\r\n", argv[2], argv[1]);
    if (write_all(s, buf, (size_t)len) != 0)
        return 1;
    int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        perror("open");
        return 1;
    }
    size_t have = 0;
    int in_header = 1;
    for (;;) {
        ssize_t n = recv(s, buf + have, sizeof buf - have, 0);
        if (n < 0) {
            perror("recv");
            return 1;
        }
        if (n == 0)
            break;
        if (!in_header) {
            if (write_all(out, buf, (size_t)n) != 0)
                return 1;
            continue;
        }
        /* Bytes add up across calls, so a blank line split between two chunks is still found. */
        have += (size_t)n;
        char* end = memmem(buf, have, "\r\n\r\n", 4);
        if (!end) {
            /* With no room left, recv would be asked for zero bytes and return 0, which reads as
               the peer's close. */
            if (have == sizeof buf)
                return 1;
            continue;
        }
        in_header = 0;
        /* With 300 bytes held and the blank line at offset 200, the body starts at 204 and has 96
           bytes. */
        size_t body = have - (size_t)(end + 4 - buf);
        if (write_all(out, end + 4, body) != 0)
            return 1;
        /* Later chunks are written from the start of buf, so recv must fill it from there. */
        have = 0;
    }
    return close(out) == 0 ? 0 : 1;
}
