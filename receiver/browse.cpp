/* browse.cpp: the network browse for stations advertised with DNS-SD.
 *
 * The scout starts a browse for _qv-stream._tcp (qvrecv__browse_start) and replaces it
 * every 20 s, which makes every station on the network be heard of, resolved
 * and reported again. Each instance heard of takes one of the receiver's 24
 * resolve contexts: its resolve reads the TXT record (stations mark it with
 * qv=1 and a sid), then host mode reports the numeric address that came
 * with the resolve at once while plug-in mode looks up a numeric address
 * first, preferring IPv4. Either way the receiver dials a numeric address:
 * a .local host name would resolve only where the C library's name lookup
 * speaks mDNS. Reports go to qvrecv__seen as non-local addresses. Services that vanish are never removed here;
 * the scout's ageing does that.
 *
 * Every callback here runs on the process's receivers queue, one at a time,
 * and qvrecv__browse_stop runs while none does, so the resolve contexts need
 * no lock; it hands the references to the DNS-SD module to withdraw, never
 * waiting on the daemon. After qvrecv_destroy has set `closing` the callbacks
 * report nothing. */
#include "receiver/receiver_internal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "dnssd/dnssd.h"

namespace {

const char kServiceType[] = "_qv-stream._tcp";

QvDnsQueue *browse_queue() { return qvdns_queue_shared(QVDNS_QUEUE_RECEIVERS); }

/* Deallocates the context's query, if any, and clears every field. */
void release(ResolveContext *ctx) {
    if (ctx->ref) qvdns_deallocate(static_cast<QvDnsRef *>(ctx->ref));
    memset(ctx, 0, sizeof *ctx);
}

bool closing(const QvRecv *receiver) {
    return receiver->closing.load(std::memory_order_acquire) != 0;
}

void report(ResolveContext *ctx, const char *host) {
    qvrecv__seen(ctx->receiver, ctx->sid, ctx->an, ctx->dev, ctx->kind, host, ctx->port, 0);
}

void resolved_address(QvDnsRef *, uint32_t flags, uint32_t, int32_t error, const char *,
                      const struct sockaddr *address, uint32_t, void *context) {
    ResolveContext *ctx = static_cast<ResolveContext *>(context);
    if (error == QVDNS_OK && (flags & QVDNS_FLAG_ADD) && address && !closing(ctx->receiver)) {
        char numeric[96];
        socklen_t size =
            address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (getnameinfo(address, size, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) == 0) {
            if (address->sa_family == AF_INET) {
                report(ctx, numeric);
                release(ctx);
                return;
            }
            snprintf(ctx->host, sizeof ctx->host, "%s", numeric);
        }
    }
    if (error == QVDNS_OK && (flags & QVDNS_FLAG_MORE_COMING)) return;
    if (ctx->host[0] && !closing(ctx->receiver)) report(ctx, ctx->host);
    release(ctx);
}

void resolved(QvDnsRef *ref, uint32_t, uint32_t interface_index, int32_t error, const char *,
              const char *host_target, uint16_t port_be, uint16_t txt_length,
              const unsigned char *txt, void *context) {
    ResolveContext *ctx = static_cast<ResolveContext *>(context);
    QvRecv *receiver = ctx->receiver;
    if (error != QVDNS_OK || !host_target || !host_target[0] || port_be == 0 || closing(receiver)) {
        release(ctx);
        return;
    }
    char qv[8];
    qvdns_txt_copy(txt_length, txt, "qv", qv, sizeof qv);
    qvdns_txt_copy(txt_length, txt, "sid", ctx->sid, sizeof ctx->sid);
    if (qv[0] != '1' || !ctx->sid[0]) {
        release(ctx);
        return;
    }
    qvdns_txt_copy(txt_length, txt, "an", ctx->an, sizeof ctx->an);
    qvdns_txt_copy(txt_length, txt, "dev", ctx->dev, sizeof ctx->dev);
    qvdns_txt_copy(txt_length, txt, "kind", ctx->kind, sizeof ctx->kind);
    ctx->port = ntohs(port_be);

    if (receiver->pluginMode) {
        QvDnsRef *lookup = nullptr;
        int32_t started = qvdns_addrinfo(browse_queue(), &lookup, 0, interface_index,
                                         QVDNS_PROTOCOL_IPV4 | QVDNS_PROTOCOL_IPV6, host_target,
                                         resolved_address, ctx);
        qvdns_deallocate(ref); // the resolve's own reference
        ctx->ref = started == QVDNS_OK ? lookup : nullptr;
        if (!ctx->ref) release(ctx);
        return;
    }
    // Host mode: the address the resolve found, as numeric text (a link-local
    // IPv6 address keeps its interface). Only without one is the host name
    // reported, without its final dot.
    struct sockaddr_storage address;
    bool numeric = false;
    if (qvdns_resolved_address(ref, &address)) {
        socklen_t size = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        numeric = getnameinfo(reinterpret_cast<sockaddr *>(&address), size, ctx->host,
                              sizeof ctx->host, nullptr, 0, NI_NUMERICHOST) == 0;
    }
    if (!numeric) {
        snprintf(ctx->host, sizeof ctx->host, "%s", host_target);
        size_t length = strlen(ctx->host);
        if (length > 0 && ctx->host[length - 1] == '.') ctx->host[length - 1] = 0;
    }
    report(ctx, ctx->host);
    release(ctx);
}

void browsed(QvDnsRef *, uint32_t flags, uint32_t interface_index, int32_t error, const char *name,
             const char *type, const char *domain, void *context) {
    QvRecv *receiver = static_cast<QvRecv *>(context);
    if (error != QVDNS_OK || !(flags & QVDNS_FLAG_ADD) || closing(receiver)) return;
    ResolveContext *ctx = nullptr;
    for (ResolveContext &candidate : receiver->resolves)
        if (!candidate.ref) {
            ctx = &candidate;
            break;
        }
    if (!ctx) return; // all 24 busy: heard of again at the next browse restart
    ctx->receiver = receiver;
    QvDnsRef *ref = nullptr;
    if (qvdns_resolve(browse_queue(), &ref, 0, interface_index, name, type, domain, resolved,
                      ctx) == QVDNS_OK)
        ctx->ref = ref;
    else
        release(ctx);
}

/* Runs while no callback of the queue runs: the browse and every query in
 * flight stop reporting at once and are withdrawn later by the DNS-SD
 * module, so a daemon that stopped answering never holds up the scout or
 * the receiver's destruction. */
void stop_quietly(void *arg) {
    QvRecv *receiver = static_cast<QvRecv *>(arg);
    if (receiver->browseRef) qvdns_deallocate_later(static_cast<QvDnsRef *>(receiver->browseRef));
    receiver->browseRef = nullptr;
    for (ResolveContext &ctx : receiver->resolves) {
        if (ctx.ref) qvdns_deallocate_later(static_cast<QvDnsRef *>(ctx.ref));
        memset(&ctx, 0, sizeof ctx);
    }
}

} // namespace

void qvrecv__address_answer(QvDnsRef *ref, uint32_t flags, uint32_t interface_index, int32_t error,
                            const char *host_name, const struct sockaddr *address, uint32_t ttl,
                            void *context) {
    resolved_address(ref, flags, interface_index, error, host_name, address, ttl, context);
}

int qvrecv__browse_start(QvRecv *receiver) {
    if (!receiver) return 0;
    receiver->browseRef = nullptr;
    QvDnsQueue *queue = browse_queue();
    QvDnsRef *ref = nullptr;
    if (!queue || qvdns_browse(queue, &ref, 0, QVDNS_INTERFACE_ANY, kServiceType, nullptr, browsed,
                               receiver) != QVDNS_OK)
        return 0;
    receiver->browseRef = ref;
    return 1;
}

void qvrecv__browse_stop(QvRecv *receiver) {
    if (!receiver) return;
    QvDnsQueue *queue = browse_queue();
    if (queue) qvdns_queue_quiet(queue, stop_quietly, receiver);
    receiver->browseRef = nullptr;
}
