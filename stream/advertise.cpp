/* advertise.cpp: the station's network advertisement.
 *
 * This build has no service-discovery client, so registration fails the way
 * it does when the system's service is unavailable: the error is logged, the
 * station keeps serving direct connections and `advertised` stays false. */
#include "stream/stream_internal.h"

namespace {
// The error code the service-discovery client reports when its service is not running.
constexpr int kServiceNotRunning = -65563;
}

void station_advertise(QvStation *station)
{
    if (!station)
        return;
    station->registration = nullptr;
    station->advertised.store(false, std::memory_order_release);
    station_log("qvstream: DNSServiceRegister: %d\n", kServiceNotRunning);
}

void station_withdraw(QvStation *station)
{
    if (!station)
        return;
    station->registration = nullptr;
    station->advertised.store(false, std::memory_order_release);
}
