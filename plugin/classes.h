/* classes.h: one record per plug-in class of the bundle.
 *
 * Everything that sets one class apart lives in its record: the name hosts
 * list, the class ID they store projects by, the editor's title and default
 * height, and what the class can do. The factory registers one class per
 * record (plugin/factory.cpp), the editor reads the record of its component
 * for its title, size and controls (panel/), and the tools find a class's
 * record by the name the bundle reports (tools/quaverly-host.cpp).
 *
 * Plain data, no SDK types: any code may include it. Adding a class is adding
 * a record here (CONTRIBUTING.md says what else it touches).
 */
#ifndef QV_PLUGIN_CLASSES_H
#define QV_PLUGIN_CLASSES_H

#include <stdint.h>
#include <string.h>

namespace Quaverly {

/* What a class can do. */
enum : uint32_t {
    kCanBroadcast = 1, /* the "Broadcast" parameter, the station and the tap; the name field
                          and broadcast button in the editor */
    kCanReceive = 2    /* the receiver and its source; the source menu in the editor */
};

struct ClassRecord {
    const char *name;      /* the class name hosts list, "Quaverly BX" */
    uint32_t classId[4];   /* fixed for the life of the product: hosts store projects by it */
    const char *title;     /* the editor's title, painted over its canvas */
    int panelHeight;       /* the editor's default height in points (its width is the same
                              for every class) */
    uint32_t capabilities; /* kCanBroadcast, kCanReceive */

    bool broadcasts() const { return (capabilities & kCanBroadcast) != 0; }
};

/* The bundle's classes, in the order the factory lists them. */
inline constexpr ClassRecord kClasses[] = {
    {"Quaverly BX",
     {0x51564258, 0x2D425831, 0x9C3E4A17, 0x00010007},
     "QUAVERLY BX",
     288,
     kCanBroadcast},
    {"Quaverly RX",
     {0x51564258, 0x2D525831, 0x6B58D2E4, 0x00010007},
     "QUAVERLY RX",
     236,
     kCanReceive},
};
inline constexpr int kClassCount = sizeof kClasses / sizeof kClasses[0];

/* The record of the broadcasting class (isBX) or the receiving one. */
inline const ClassRecord &classRecord(bool isBX) { return kClasses[isBX ? 0 : 1]; }

/* The record whose name is name; null for none or null. */
inline const ClassRecord *findClass(const char *name) {
    for (const ClassRecord &c : kClasses)
        if (name && strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

} // namespace Quaverly

#endif
