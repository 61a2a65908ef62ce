/* station_client.h: a blocking loopback client of a stream station, as tests
 * play a listener: connect, hello, read whole messages with a time-out, ping
 * to learn that everything sent before was handled. For the test binaries
 * that link qv_wire. */
#ifndef QV_TESTS_SUPPORT_STATION_CLIENT_H
#define QV_TESTS_SUPPORT_STATION_CLIENT_H

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

#include "stream/wire.h"

/* A blocking loopback client with a receive time-out of 3 s. */
struct Client {
    int fd = -1;
    explicit Client(uint16_t port, int rcvbuf = 0) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        timeval tv = {3, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Client() { shut(); }
    void shut() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    bool send_all(const void *p, size_t n) {
        const uint8_t *b = (const uint8_t *)p;
        while (n > 0) {
            ssize_t k = send(fd, b, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            b += k;
            n -= (size_t)k;
        }
        return true;
    }
    bool hello(const char *an = "Quaverly RX", const char *dev = "x", bool probe = false) {
        uint8_t m[QVWIRE_HELLO_MAX_BYTES];
        size_t n = qvwire_encode_hello(m, sizeof m, "kiln", an, dev, probe);
        return send_all(m, n);
    }
    // Reads exactly n bytes; false on time-out or end of stream.
    bool read_exact(uint8_t *p, size_t n) {
        while (n > 0) {
            ssize_t k = recv(fd, p, n, 0);
            if (k <= 0) return false;
            p += k;
            n -= (size_t)k;
        }
        return true;
    }
    // One whole message (prefix included); empty on time-out or close.
    std::vector<uint8_t> message() {
        std::vector<uint8_t> m(4);
        if (!read_exact(m.data(), 4)) return {};
        uint32_t length = qvwire_get_u32(m.data());
        if (length > 1 << 20) return {};
        m.resize(4 + length);
        if (!read_exact(m.data() + 4, length)) return {};
        return m;
    }
    // The next message of the given type, skipping others (at most 400).
    std::vector<uint8_t> next_of(uint8_t type) {
        for (int i = 0; i < 400; ++i) {
            std::vector<uint8_t> m = message();
            if (m.size() < 8 || m[7] == type) return m;
        }
        return {};
    }
    // Sends a ping and reads up to its pong: everything sent before has been handled.
    bool sync() {
        const uint8_t value[8] = {'s', 'y', 'n', 'c', 0, 0, 0, 0};
        uint8_t ping[16];
        if (!send_all(ping, qvwire_encode_ping(ping, value))) return false;
        return next_of(QVWIRE_PONG).size() == QVWIRE_PONG_BYTES;
    }
    // True when nothing arrives within ms.
    bool quiet_for(int ms) {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }
    // True when the station closed the connection (EOF) within the time-out.
    bool closed_by_peer() {
        uint8_t b[4096];
        for (int i = 0; i < 1000; ++i) {
            ssize_t k = recv(fd, b, sizeof b, 0);
            if (k == 0) return true;
            if (k < 0) return errno == ECONNRESET;
        }
        return false;
    }
};

#endif
