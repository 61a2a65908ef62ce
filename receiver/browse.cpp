/* browse.cpp: the network browse for stations advertised with DNS-SD.
 *
 * The scout starts a browse for _qv-stream._tcp (qvrecv__browse_start) and replaces it
 * every 20 s, which makes every station on the network be heard of, resolved
 * and reported again. Each instance heard of takes one of the receiver's 24
 * resolve contexts, or waits in a queue of 128 until one is free (a selected
 * station's instances first); a resolve gets 3 s in all, so instances whose
 * host never answers cannot hold the contexts against those that do. In a
 * context, its resolve reads the TXT record (stations mark it with
 * qv=1 and a sid), then host mode reports the numeric address that came
 * with the resolve at once while plug-in mode looks up a numeric address
 * first, preferring IPv4. Either way the receiver dials a numeric address:
 * a .local host name would resolve only where the C library's name lookup
 * speaks mDNS. Reports go to qvrecv__heard as non-local addresses, which the
 * scout checks with a probe before trusting them. Services that vanish are never removed here;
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
    qvrecv__heard(ctx->receiver, ctx->sid, ctx->an, ctx->dev, ctx->kind, host, ctx->port);
}

void start_waiting(QvRecv *receiver);

/* Releases a context whose resolve ended and gives it to a waiting result. */
void finish(ResolveContext *ctx) {
    QvRecv *receiver = ctx->receiver;
    release(ctx);
    if (receiver && !closing(receiver)) start_waiting(receiver);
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
                finish(ctx);
                return;
            }
            snprintf(ctx->host, sizeof ctx->host, "%s", numeric);
        }
    }
    if (error == QVDNS_OK && (flags & QVDNS_FLAG_MORE_COMING)) return;
    if (ctx->host[0] && !closing(ctx->receiver)) report(ctx, ctx->host);
    finish(ctx);
}

void resolved(QvDnsRef *ref, uint32_t, uint32_t interface_index, int32_t error, const char *,
              const char *host_target, uint16_t port_be, uint16_t txt_length,
              const unsigned char *txt, void *context) {
    ResolveContext *ctx = static_cast<ResolveContext *>(context);
    QvRecv *receiver = ctx->receiver;
    if (error != QVDNS_OK || !host_target || !host_target[0] || port_be == 0 || closing(receiver)) {
        finish(ctx);
        return;
    }
    char qv[8];
    qvdns_txt_copy(txt_length, txt, "qv", qv, sizeof qv);
    qvdns_txt_copy(txt_length, txt, "sid", ctx->sid, sizeof ctx->sid);
    if (qv[0] != '1' || !ctx->sid[0]) {
        finish(ctx);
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
        if (!ctx->ref) finish(ctx);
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
    finish(ctx);
}

/* Starts the resolve of one instance in ctx; 0 (ctx released) when it cannot. */
int start_resolve(QvRecv *receiver, ResolveContext *ctx, uint32_t interface_index, const char *name,
                  const char *domain, uint64_t heard_at) {
    ctx->receiver = receiver;
    ctx->startedAt = heard_at;
    QvDnsRef *ref = nullptr;
    if (qvdns_resolve(browse_queue(), &ref, 0, interface_index, name, kServiceType, domain,
                      resolved, ctx) == QVDNS_OK) {
        ctx->ref = ref;
        receiver->browseBusy.store(1, std::memory_order_relaxed);
        return 1;
    }
    release(ctx);
    return 0;
}

ResolveContext *free_context(QvRecv *receiver) {
    for (ResolveContext &candidate : receiver->resolves)
        if (!candidate.ref) return &candidate;
    return nullptr;
}

/* 1 when the instance name begins with the display name of a selected
 * source: stations name their service "<name> · <computer>", so a selected
 * station's instances are resolved before the rest of a crowded network. */
int wanted_instance(QvRecv *receiver, const char *name) {
    int wanted = 0;
    pthread_mutex_lock(&receiver->lock);
    for (const SourceSlot &slot : receiver->slots) {
        size_t length = strlen(slot.an);
        if (slot.used && slot.want && length > 0 && strncmp(name, slot.an, length) == 0 &&
            (name[length] == 0 || name[length] == ' '))
            wanted = 1;
    }
    pthread_mutex_unlock(&receiver->lock);
    return wanted;
}

/* The waiting result to resolve next: a selected station's first, else the
 * one heard of first; null when none waits. */
BrowseResult *next_waiting(QvRecv *receiver) {
    BrowseResult *oldest = nullptr;
    for (BrowseResult &result : receiver->waiting) {
        if (!result.name[0]) continue;
        if (wanted_instance(receiver, result.name)) return &result;
        if (!oldest || result.heardAt < oldest->heardAt) oldest = &result;
    }
    return oldest;
}

void start_waiting(QvRecv *receiver) {
    for (;;) {
        ResolveContext *ctx = free_context(receiver);
        BrowseResult *result = ctx ? next_waiting(receiver) : nullptr;
        if (!result) return;
        BrowseResult taken = *result;
        result->name[0] = 0;
        start_resolve(receiver, ctx, taken.interfaceIndex, taken.name, taken.domain,
                      GetTickCount64());
    }
}

/* Keeps a browse result until a context is free. A full queue gives up its
 * oldest result that is not a selected station's (heard of again at the next
 * browse restart); the same instance is never queued twice. */
void wait_for_context(QvRecv *receiver, uint32_t interface_index, const char *name,
                      const char *domain) {
    if (strlen(name) >= sizeof receiver->waiting[0].name ||
        strlen(domain) >= sizeof receiver->waiting[0].domain)
        return;
    BrowseResult *slot = nullptr, *oldest = nullptr;
    for (BrowseResult &result : receiver->waiting) {
        if (!result.name[0]) {
            if (!slot) slot = &result;
            continue;
        }
        if (strcmp(result.name, name) == 0 && result.interfaceIndex == interface_index) return;
        if (!wanted_instance(receiver, result.name) &&
            (!oldest || result.heardAt < oldest->heardAt))
            oldest = &result;
    }
    if (!slot) slot = oldest;
    if (!slot) return;
    snprintf(slot->name, sizeof slot->name, "%s", name);
    snprintf(slot->domain, sizeof slot->domain, "%s", domain);
    slot->interfaceIndex = interface_index;
    slot->heardAt = GetTickCount64();
}

/* An instance that went away stops waiting. */
void forget_waiting(QvRecv *receiver, uint32_t interface_index, const char *name) {
    for (BrowseResult &result : receiver->waiting)
        if (result.name[0] && result.interfaceIndex == interface_index &&
            strcmp(result.name, name) == 0)
            result.name[0] = 0;
}

void browsed(QvDnsRef *, uint32_t flags, uint32_t interface_index, int32_t error, const char *name,
             const char *type, const char *domain, void *context) {
    QvRecv *receiver = static_cast<QvRecv *>(context);
    if (error != QVDNS_OK || closing(receiver) || !name) return;
    if (!domain) domain = "local.";
    (void)type;
    if (!(flags & QVDNS_FLAG_ADD)) {
        forget_waiting(receiver, interface_index, name);
        return;
    }
    ResolveContext *ctx = free_context(receiver);
    if (ctx)
        start_resolve(receiver, ctx, interface_index, name, domain, GetTickCount64());
    else
        wait_for_context(receiver, interface_index, name, domain);
}

/* Resolves that ran past their time hold a context no longer: an instance
 * whose host never answers must not keep the others waiting. */
void tick_on_queue(void *arg) {
    QvRecv *receiver = static_cast<QvRecv *>(arg);
    if (closing(receiver)) return;
    uint64_t now = GetTickCount64();
    for (ResolveContext &ctx : receiver->resolves)
        if (ctx.ref && now > ctx.startedAt && now - ctx.startedAt > RECV_RESOLVE_MS) {
            /* Withdrawn later: a daemon slow to cancel holds up nothing here. */
            qvdns_deallocate_later(static_cast<QvDnsRef *>(ctx.ref));
            memset(&ctx, 0, sizeof ctx);
        }
    start_waiting(receiver);
    int busy = 0;
    for (const ResolveContext &ctx : receiver->resolves) busy |= ctx.ref != nullptr;
    for (const BrowseResult &result : receiver->waiting) busy |= result.name[0] != 0;
    receiver->browseBusy.store(busy, std::memory_order_relaxed);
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
    for (BrowseResult &result : receiver->waiting) result.name[0] = 0;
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

void qvrecv__browse_tick(QvRecv *receiver) {
    if (!receiver) return;
    QvDnsQueue *queue = browse_queue();
    if (queue) qvdns_queue_sync(queue, tick_on_queue, receiver);
}

void qvrecv__browse_stop(QvRecv *receiver) {
    if (!receiver) return;
    QvDnsQueue *queue = browse_queue();
    if (queue) qvdns_queue_quiet(queue, stop_quietly, receiver);
    receiver->browseRef = nullptr;
}
