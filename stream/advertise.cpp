/* advertise.cpp: the station's network advertisement (DNS-SD).
 *
 * qvstream_start registers the station as a _qv-stream._tcp service on its
 * port, named "<station name> · <computer name>", with a TXT record that says
 * who it is; the confirmation arrives later on the process's stations queue
 * and sets `advertised`. qvstream_stop withdraws the registration without
 * waiting on the daemon: the callback never sees a stopped (or freed)
 * station, and the daemon is told on the DNS-SD module's own thread.
 * Without a reachable service the registration error is logged and the
 * station keeps serving direct connections. When the service is missing at
 * the start, or goes away later (the confirmation is then withdrawn), the
 * station marks the advertisement lost and its owner registers it again,
 * through qvstream__readvertise, once the service is back. */
#include "stream/stream_internal.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "dnssd/dnssd.h"
#include "stream/wire.h"

namespace {

const char kServiceType[] = "_qv-stream._tcp";

/* "an · dev" (the separator is 4 bytes), at most 63 bytes: only the device
 * part is shortened, first to 47 bytes, then a byte at a time, and never
 * inside a character (the service refuses broken UTF-8 in names). */
void instance_name(const QvStation *st, char out[64]) {
    size_t an_len = qvwire_whole_characters(st->an, strlen(st->an));
    size_t dev_len = strlen(st->dev);
    if (an_len + 4 + dev_len >= 64) {
        if (dev_len > 47) dev_len = 47;
        while (dev_len > 0 && an_len + 4 + dev_len > 63) dev_len--;
    }
    dev_len = qvwire_whole_characters(st->dev, dev_len);
    snprintf(out, 64, "%.*s \xC2\xB7 %.*s", static_cast<int>(an_len), st->an,
             static_cast<int>(dev_len), st->dev);
}

void add(QvDnsTxt *txt, const char *key, const char *value) {
    qvdns_txt_set_value(txt, key, static_cast<uint8_t>(strlen(value)), value);
}

/* Registration callback, on the stations' queue. Each outcome is logged
 * before it is published, so whoever sees the new state also finds its line. */
void dns_register_done(QvDnsRef *, uint32_t, int32_t error, const char *name, const char *,
                       const char *, void *context) {
    QvStation *st = static_cast<QvStation *>(context);
    if (error != QVDNS_OK) {
        // Not advertised any more (if it ever was). The service itself went
        // away: the owner registers again once it is back.
        qvstream__log("qvstream: the station is no longer advertised: %s\n",
                      qvdns_error_text(error));
        st->advertised.store(false, std::memory_order_release);
        if (error == QVDNS_ERR_NOT_RUNNING) st->advertLost.store(true, std::memory_order_release);
        return;
    }
    qvstream__log("qvstream: advertised _qv-stream._tcp as %s\n", name);
    st->advertised.store(true, std::memory_order_release);
}

/* Registers the station; quiet leaves a failure unlogged (a retry while the
 * service is still away). A missing service marks the advertisement lost. */
void register_station(QvStation *st, bool quiet) {
    char name[64];
    instance_name(st, name);

    QvDnsTxt txt;
    qvdns_txt_create(&txt, 0, nullptr);
    add(&txt, "qv", "1");
    add(&txt, "v", "1");
    add(&txt, "app", st->app);
    add(&txt, "an", st->an);
    add(&txt, "kind", st->kind);
    add(&txt, "dev", st->dev);
    add(&txt, "sid", st->sid);
    add(&txt, "codec", "pcm16");
    add(&txt, "ch", "2");
    add(&txt, "rate", "48000");
    add(&txt, "os", "linux");

    QvDnsQueue *queue = qvdns_queue_shared(QVDNS_QUEUE_STATIONS);
    QvDnsRef *ref = nullptr;
    int32_t error = queue
                        ? qvdns_register(queue, &ref, 0, QVDNS_INTERFACE_ANY, name, kServiceType,
                                         nullptr, nullptr, htons(st->port), qvdns_txt_length(&txt),
                                         qvdns_txt_bytes(&txt), dns_register_done, st)
                        : QVDNS_ERR_NO_MEMORY;
    qvdns_txt_deallocate(&txt);
    if (error != QVDNS_OK || !ref) {
        if (!quiet)
            qvstream__log("qvstream: cannot advertise the station: %s\n", qvdns_error_text(error));
        st->registration = nullptr;
        st->advertLost.store(error == QVDNS_ERR_NOT_RUNNING, std::memory_order_release);
        return;
    }
    st->registration = ref;
}

} // namespace

void qvstream__advertise(QvStation *st) {
    if (st) register_station(st, false);
}

int qvstream__readvertise(QvStation *st) {
    if (!st || !st->running.load(std::memory_order_acquire) ||
        !st->advertLost.load(std::memory_order_acquire))
        return 0;
    if (st->registration) {
        // The lost registration: synchronous, so its callback is done with.
        qvdns_deallocate(static_cast<QvDnsRef *>(st->registration));
        st->registration = nullptr;
    }
    st->advertLost.store(false, std::memory_order_release);
    register_station(st, true);
    return st->registration ? 0 : 1;
}

void qvstream__withdraw(QvStation *st) {
    if (!st) return;
    if (st->registration) {
        // Once this returns no callback for it runs; the daemon is told
        // later, so a daemon that stopped answering holds nobody up.
        qvdns_deallocate_later(static_cast<QvDnsRef *>(st->registration));
        st->registration = nullptr;
    }
    st->advertised.store(false, std::memory_order_release);
    st->advertLost.store(false, std::memory_order_release);
}
