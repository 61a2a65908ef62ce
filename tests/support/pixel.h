// pixel.h: one read-back pixel as 0-255 channels, comparable and printable,
// for the renderer's tests.
#ifndef QV_TESTS_SUPPORT_PIXEL_H
#define QV_TESTS_SUPPORT_PIXEL_H

#include <ostream>

struct Px {
    int r, g, b, a;
    bool operator==(const Px &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

inline std::ostream &operator<<(std::ostream &os, const Px &p) {
    return os << "(" << p.r << "," << p.g << "," << p.b << "," << p.a << ")";
}

#endif
