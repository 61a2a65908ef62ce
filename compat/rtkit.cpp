/* rtkit.cpp: real-time scheduling granted by the desktop's broker. Where a
 * process may not raise its threads' priority itself, the system bus often
 * has a broker (org.freedesktop.RealtimeKit1) that does it on request, within
 * its own limits: a priority no higher than its MaxRealtimePriority, and only
 * for a process whose RLIMIT_RTTIME is no longer than its RTTimeUSecMax (so a
 * thread that runs away is stopped by the kernel). See wake.h.
 *
 * Every call opens a private connection of its own (at DBUS_SYSTEM_BUS_ADDRESS,
 * else the standard socket), so nothing of the host's own use of the bus is
 * touched, and closes it again; the bus never ends the process when it goes
 * away, and no call waits longer than kReplyMs for an answer. A bus or broker that is not there, or that says
 * no, makes the request fail quietly.
 */
#include "compat/compat_internal.h"

#include <dbus/dbus.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr const char *kBroker = "org.freedesktop.RealtimeKit1";
constexpr const char *kObject = "/org/freedesktop/RealtimeKit1";
constexpr int kReplyMs = 1000; // a bus and a broker that are there answer at once
constexpr const char *kSystemBus = "unix:path=/run/dbus/system_bus_socket";

/* Set once the bus or the broker proved missing: later threads do not ask. */
std::atomic<bool> g_absent{false};

/* Sends message (consumed) and returns the reply, or null. A missing bus
 * name means nobody there to ask, now or later. */
DBusMessage *call(DBusConnection *bus, DBusMessage *message) {
    if (!message) return nullptr;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(bus, message, kReplyMs, &error);
    dbus_message_unref(message);
    if (dbus_error_is_set(&error)) {
        if (dbus_error_has_name(&error, DBUS_ERROR_SERVICE_UNKNOWN) ||
            dbus_error_has_name(&error, DBUS_ERROR_NAME_HAS_NO_OWNER))
            g_absent.store(true, std::memory_order_relaxed);
        dbus_error_free(&error);
    }
    return reply;
}

/* One integer property of the broker (int32 or int64); false when unread. */
bool read_property(DBusConnection *bus, const char *name, int64_t *value) {
    DBusMessage *message =
        dbus_message_new_method_call(kBroker, kObject, "org.freedesktop.DBus.Properties", "Get");
    const char *interface = kBroker;
    if (message && !dbus_message_append_args(message, DBUS_TYPE_STRING, &interface,
                                             DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        dbus_message_unref(message);
        message = nullptr;
    }
    DBusMessage *reply = call(bus, message);
    if (!reply) return false;
    bool read = false;
    DBusMessageIter outer, variant;
    if (dbus_message_iter_init(reply, &outer) &&
        dbus_message_iter_get_arg_type(&outer) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&outer, &variant);
        int type = dbus_message_iter_get_arg_type(&variant);
        if (type == DBUS_TYPE_INT32) {
            dbus_int32_t got;
            dbus_message_iter_get_basic(&variant, &got);
            *value = got;
            read = true;
        } else if (type == DBUS_TYPE_INT64) {
            dbus_int64_t got;
            dbus_message_iter_get_basic(&variant, &got);
            *value = got;
            read = true;
        }
    }
    dbus_message_unref(reply);
    return read;
}

/* The broker serves only processes whose real-time threads the kernel stops
 * after max_us of running without a pause; lowers RLIMIT_RTTIME to that where
 * it is longer or unlimited. Audio threads pause every block, far sooner. */
bool bound_run_time(int64_t max_us) {
    if (max_us <= 0) return false;
    struct rlimit limit;
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return false;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= (rlim_t)max_us &&
        limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= (rlim_t)max_us)
        return true;
    rlim_t bound = (rlim_t)max_us;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < bound) bound = limit.rlim_max;
    limit.rlim_cur = bound;
    limit.rlim_max = bound;
    return setrlimit(RLIMIT_RTTIME, &limit) == 0;
}

/* Asks the broker for thread at priority; true when it granted it. */
bool make_realtime(DBusConnection *bus, uint64_t thread, uint32_t priority) {
    DBusMessage *message =
        dbus_message_new_method_call(kBroker, kObject, kBroker, "MakeThreadRealtime");
    dbus_uint64_t id = thread;
    dbus_uint32_t level = priority;
    if (message && !dbus_message_append_args(message, DBUS_TYPE_UINT64, &id, DBUS_TYPE_UINT32,
                                             &level, DBUS_TYPE_INVALID)) {
        dbus_message_unref(message);
        message = nullptr;
    }
    DBusMessage *reply = call(bus, message);
    if (!reply) return false;
    bool granted = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
    dbus_message_unref(reply);
    return granted;
}

/* A private connection to the system bus, registered on it, or null. Its
 * greeting waits kReplyMs at most (the library's own would wait 25 s for a
 * bus that does not answer). */
DBusConnection *open_system_bus() {
    const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address || !address[0]) address = kSystemBus;
    DBusError error;
    dbus_error_init(&error);
    DBusConnection *bus = dbus_connection_open_private(address, &error);
    if (!bus) {
        dbus_error_free(&error);
        return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    DBusMessage *reply = call(bus, dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                                DBUS_INTERFACE_DBUS, "Hello"));
    const char *name = nullptr;
    if (reply &&
        dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) &&
        dbus_bus_set_unique_name(bus, name)) {
        dbus_message_unref(reply);
        return bus;
    }
    if (reply) dbus_message_unref(reply);
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return nullptr;
}

} // namespace

int qvrt__rtkit(int wanted, int *granted) {
    if (g_absent.load(std::memory_order_relaxed) || wanted < 1) return 0;
    DBusConnection *bus = open_system_bus();
    if (!bus) {
        g_absent.store(true, std::memory_order_relaxed);
        return 0;
    }
    int64_t highest = 0, run_time_us = 0;
    int priority = 0;
    if (read_property(bus, "MaxRealtimePriority", &highest) && highest >= 1 &&
        read_property(bus, "RTTimeUSecMax", &run_time_us) && bound_run_time(run_time_us)) {
        int asked = wanted < highest ? wanted : (int)highest;
        if (make_realtime(bus, (uint64_t)syscall(SYS_gettid), (uint32_t)asked)) priority = asked;
    }
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    if (priority > 0 && granted) *granted = priority;
    return priority > 0;
}
