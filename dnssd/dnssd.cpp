/* dnssd.cpp: service discovery on the system's mDNS daemon (avahi-client).
 *
 * Each queue is one AvahiThreadedPoll (its thread runs every callback) and one
 * AvahiClient on it. The poll's mutex is held while the poll thread dispatches,
 * so "holding" a queue means holding that mutex: API calls from other threads
 * lock it, calls made from a callback (or from sync work) already hold it and
 * must not lock again. A thread-local stack of held queues tells the two apart.
 *
 * Lifetime of references: a reference is freed only when no frame of its queue
 * is active any more (the queue's `depth` returns to 0), so a callback may
 * deallocate its own reference, or others, while the dispatch that called it
 * still looks at them. The Avahi objects themselves are freed at once, which
 * is what stops further callbacks.
 *
 * Teardown that must not wait on the daemon (qvdns_deallocate_later) mutes a
 * reference under the queue's `quiet` lock, which only the callback gates and
 * qvdns_queue_quiet take (never the poll's mutex, which a bus call waiting on
 * the daemon holds), and leaves the Avahi side to one reaper thread.
 *
 * The client is created with AVAHI_CLIENT_NO_FAIL: with the bus up but no
 * daemon it waits for the daemon to appear. When the daemon vanishes the
 * client fails for good; live references are told and the client is replaced
 * on the next poll iteration. Without a bus, creation fails at once and every
 * call tries again.
 */
#include "dnssd/dnssd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

namespace {

enum RefKind { KIND_REGISTER = 1, KIND_BROWSE, KIND_RESOLVE, KIND_ADDRINFO };

// Renames tried for one registration before giving up (Avahi counts "#2", "#3", ...).
constexpr int kMaxRenames = 100;

/* One instance a browse has reported, with the address families it was seen on. */
struct SeenInstance {
    AvahiIfIndex interface_index;
    std::string name, type, domain;
    unsigned protocols; // bit 0 IPv4, bit 1 IPv6
};

} // namespace

/* Every field is touched only by the thread holding the queue. */
struct QvDnsRef {
    QvDnsQueue *queue = nullptr;
    RefKind kind = KIND_REGISTER;
    QvDnsRef *next = nullptr; // in the queue's live list, then in its graveyard
    QvDnsRef *prev = nullptr;
    bool dead = false;     // deallocated; freed once the queue's depth is 0
    bool finished = false; // an error was reported; no further callbacks
    void *context = nullptr;
    // Set by qvdns_deallocate_later holding the queue's `quiet` (any thread),
    // read by the callbacks holding it: a muted reference reports nothing.
    std::atomic<bool> muted{false};

    // What this module calls (the gates below), and the caller's callback they pass on to.
    QvDnsRegisterReply on_register = nullptr;
    QvDnsBrowseReply on_browse = nullptr;
    QvDnsResolveReply on_resolve = nullptr;
    QvDnsAddrInfoReply on_address = nullptr;
    QvDnsRegisterReply user_register = nullptr;
    QvDnsBrowseReply user_browse = nullptr;
    QvDnsResolveReply user_resolve = nullptr;
    QvDnsAddrInfoReply user_address = nullptr;

    // registration
    AvahiEntryGroup *group = nullptr;
    uint32_t flags = 0;
    AvahiIfIndex interface_index = AVAHI_IF_UNSPEC;
    std::string name, type, domain, host;
    bool has_domain = false, has_host = false;
    uint16_t port = 0; // host byte order
    AvahiStringList *txt = nullptr;
    bool awaiting_server = false; // publish once the daemon's host name settles

    // browse
    AvahiServiceBrowser *browser = nullptr;
    std::vector<SeenInstance> seen;

    // resolve
    AvahiServiceResolver *resolver = nullptr;
    sockaddr_storage resolved = {}; // the last answer's address, when resolved_known
    bool resolved_known = false;

    // address lookup: one resolver per family, [0] IPv4 and [1] IPv6
    AvahiHostNameResolver *lookups[2] = {nullptr, nullptr};
    int lookups_pending = 0;
    bool answered = false;
};

struct QvDnsQueue {
    AvahiThreadedPoll *poll = nullptr;
    AvahiClient *client = nullptr; // null while no bus could be reached
    AvahiClient *failed = nullptr; // a failed client, freed by `replace_timer`
    AvahiTimeout *replace_timer = nullptr;
    AvahiTimeout *settle_timer = nullptr; // fires once, first, on the queue's thread
    QvDnsRef *refs = nullptr;             // live references
    QvDnsRef *graveyard = nullptr;        // deallocated, waiting for depth 0
    int depth = 0;                        // active frames of this queue (API calls and callbacks)
    char label[32] = {0};
    // Held around every caller's callback, and by qvdns_queue_quiet: never
    // while waiting on the daemon, except inside a callback that calls it.
    std::recursive_mutex quiet;
};

namespace {

/* ---- Holding a queue ------------------------------------------------------ */

/* One frame of the calling thread's stack of held queues. */
struct HeldFrame {
    QvDnsQueue *queue;
    HeldFrame *below;
};

thread_local HeldFrame *tls_held = nullptr;

bool thread_holds(const QvDnsQueue *queue) {
    for (HeldFrame *f = tls_held; f; f = f->below)
        if (f->queue == queue) return true;
    return false;
}

void free_ref(QvDnsRef *ref);

/* Frees references deallocated while frames were active. */
void sweep_graveyard(QvDnsQueue *queue) {
    while (QvDnsRef *ref = queue->graveyard) {
        queue->graveyard = ref->next;
        free_ref(ref);
    }
}

/* Holds `queue` for the life of the object: locks the poll unless this thread
 * already holds it (a callback on the poll thread, or nested sync work). */
class Hold {
public:
    // `already_locked`: the poll thread entering a callback, where Avahi holds the mutex.
    explicit Hold(QvDnsQueue *queue, bool already_locked = false) : queue_(queue) {
        locked_here_ = !already_locked && !thread_holds(queue);
        if (locked_here_) avahi_threaded_poll_lock(queue->poll);
        frame_.queue = queue;
        frame_.below = tls_held;
        tls_held = &frame_;
        queue->depth++;
    }
    ~Hold() {
        tls_held = frame_.below;
        if (--queue_->depth == 0) sweep_graveyard(queue_);
        if (locked_here_) avahi_threaded_poll_unlock(queue_->poll);
    }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    QvDnsQueue *queue_;
    bool locked_here_;
    HeldFrame frame_;
};

/* ---- Errors --------------------------------------------------------------- */

int32_t from_avahi(int error) {
    switch (error) {
        case AVAHI_OK:
            return QVDNS_OK;
        case AVAHI_ERR_NO_MEMORY:
            return QVDNS_ERR_NO_MEMORY;
        case AVAHI_ERR_COLLISION:
            return QVDNS_ERR_COLLISION;
        case AVAHI_ERR_TIMEOUT:
        case AVAHI_ERR_NOT_FOUND:
            return QVDNS_ERR_NOT_FOUND;
        case AVAHI_ERR_DISCONNECTED:
        case AVAHI_ERR_NO_DAEMON:
        case AVAHI_ERR_DBUS_ERROR:
        case AVAHI_ERR_BAD_STATE:
            return QVDNS_ERR_NOT_RUNNING;
        case AVAHI_ERR_INVALID_HOST_NAME:
        case AVAHI_ERR_INVALID_DOMAIN_NAME:
        case AVAHI_ERR_INVALID_SERVICE_NAME:
        case AVAHI_ERR_INVALID_SERVICE_TYPE:
        case AVAHI_ERR_INVALID_PORT:
        case AVAHI_ERR_INVALID_INTERFACE:
        case AVAHI_ERR_INVALID_FLAGS:
        case AVAHI_ERR_INVALID_ARGUMENT:
        case AVAHI_ERR_INVALID_RECORD:
            return QVDNS_ERR_BAD_PARAM;
        default:
            return QVDNS_ERR_FAILED;
    }
}

int32_t client_error(AvahiClient *client) {
    return client ? from_avahi(avahi_client_errno(client)) : QVDNS_ERR_NOT_RUNNING;
}

/* ---- Client ----------------------------------------------------------------- */

bool client_connected(AvahiClient *client) {
    if (!client) return false;
    AvahiClientState state = avahi_client_get_state(client);
    return state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_S_REGISTERING ||
           state == AVAHI_CLIENT_S_COLLISION;
}

void client_changed(AvahiClient *client, AvahiClientState state, void *userdata);

/* Connects a queue that has no client. Held. */
void ensure_client(QvDnsQueue *queue) {
    if (queue->client) return;
    int error = 0;
    queue->client = avahi_client_new(avahi_threaded_poll_get(queue->poll), AVAHI_CLIENT_NO_FAIL,
                                     client_changed, queue, &error);
}

/* Makes sure the daemon can be used now. Held. */
int32_t require_service(QvDnsQueue *queue) {
    ensure_client(queue);
    return client_connected(queue->client) ? QVDNS_OK : QVDNS_ERR_NOT_RUNNING;
}

/* Frees the Avahi objects of a reference; callbacks for it stop here. Held. */
void drop_native(QvDnsRef *ref) {
    if (ref->group) {
        avahi_entry_group_free(ref->group);
        ref->group = nullptr;
    }
    if (ref->browser) {
        avahi_service_browser_free(ref->browser);
        ref->browser = nullptr;
    }
    if (ref->resolver) {
        avahi_service_resolver_free(ref->resolver);
        ref->resolver = nullptr;
    }
    for (AvahiHostNameResolver *&lookup : ref->lookups) {
        if (lookup) {
            avahi_host_name_resolver_free(lookup);
            lookup = nullptr;
        }
    }
    ref->lookups_pending = 0;
    ref->awaiting_server = false;
}

void free_ref(QvDnsRef *ref) {
    drop_native(ref);
    if (ref->txt) avahi_string_list_free(ref->txt);
    delete ref;
}

/* Reports an error that ends the reference: one callback, then silence. Held. */
void report_end(QvDnsRef *ref, int32_t error) {
    if (ref->dead || ref->finished) return;
    ref->finished = true;
    drop_native(ref);
    switch (ref->kind) {
        case KIND_REGISTER:
            ref->on_register(ref, 0, error, ref->name.c_str(), ref->type.c_str(),
                             ref->domain.c_str(), ref->context);
            break;
        case KIND_BROWSE:
            ref->on_browse(ref, 0, 0, error, "", ref->type.c_str(), ref->domain.c_str(),
                           ref->context);
            break;
        case KIND_RESOLVE:
            ref->on_resolve(ref, 0, 0, error, "", "", 0, 0, nullptr, ref->context);
            break;
        case KIND_ADDRINFO:
            ref->on_address(ref, 0, 0, error, ref->host.c_str(), nullptr, 0, ref->context);
            break;
    }
}

/* Runs on the next poll iteration after the client failed: frees it outside
 * its own dispatch and starts a fresh one, which waits for a daemon to come. */
void replace_failed_client(AvahiTimeout *timer, void *userdata) {
    QvDnsQueue *queue = static_cast<QvDnsQueue *>(userdata);
    Hold hold(queue, true);
    avahi_threaded_poll_get(queue->poll)->timeout_update(timer, nullptr);
    if (queue->failed) {
        avahi_client_free(queue->failed);
        queue->failed = nullptr;
    }
    ensure_client(queue);
}

int publish(QvDnsRef *ref);

/* The live references of a queue, listed before callbacks run: a callback may
 * deallocate any of them (they stay allocated, marked dead, until the queue's
 * frames end) or start new ones (not in the list, not affected). Held. */
std::vector<QvDnsRef *> live_refs(QvDnsQueue *queue) {
    std::vector<QvDnsRef *> refs;
    for (QvDnsRef *ref = queue->refs; ref; ref = ref->next) refs.push_back(ref);
    return refs;
}

void client_changed(AvahiClient *client, AvahiClientState state, void *userdata) {
    QvDnsQueue *queue = static_cast<QvDnsQueue *>(userdata);
    Hold hold(queue, true);
    switch (state) {
        case AVAHI_CLIENT_FAILURE:
            // The daemon or the bus went away; every object of this client is gone with it.
            for (QvDnsRef *ref : live_refs(queue)) report_end(ref, QVDNS_ERR_NOT_RUNNING);
            if (queue->client == client) {
                // Freed on the next poll iteration, outside this client's own dispatch.
                queue->client = nullptr;
                if (queue->failed) avahi_client_free(queue->failed); // an older one, long idle
                queue->failed = client;
                struct timeval now;
                gettimeofday(&now, nullptr);
                avahi_threaded_poll_get(queue->poll)->timeout_update(queue->replace_timer, &now);
            }
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is being settled again: withdraw and publish once it is running.
            for (QvDnsRef *ref : live_refs(queue)) {
                if (ref->kind == KIND_REGISTER && ref->group && !ref->finished && !ref->dead) {
                    avahi_entry_group_reset(ref->group);
                    ref->awaiting_server = true;
                }
            }
            break;
        case AVAHI_CLIENT_S_RUNNING:
            for (QvDnsRef *ref : live_refs(queue)) {
                if (ref->kind == KIND_REGISTER && ref->awaiting_server && !ref->finished &&
                    !ref->dead) {
                    ref->awaiting_server = false;
                    int result = publish(ref);
                    if (result < 0) report_end(ref, from_avahi(result));
                }
            }
            break;
        case AVAHI_CLIENT_CONNECTING:
            break;
    }
}

/* ---- References ------------------------------------------------------------- */

QvDnsRef *new_ref(QvDnsQueue *queue, RefKind kind, void *context) {
    QvDnsRef *ref = new (std::nothrow) QvDnsRef;
    if (!ref) return nullptr;
    ref->queue = queue;
    ref->kind = kind;
    ref->context = context;
    return ref;
}

void link_ref(QvDnsRef *ref) {
    QvDnsQueue *queue = ref->queue;
    ref->prev = nullptr;
    ref->next = queue->refs;
    if (queue->refs) queue->refs->prev = ref;
    queue->refs = ref;
}

/* Ends a call that made a reference: on success the reference joins the
 * queue's list and is stored through out while the caller still holds the
 * queue, so before any callback for it can run; on failure it is freed. */
int32_t adopt_ref(QvDnsRef *ref, QvDnsRef **out, int32_t result) {
    if (result != QVDNS_OK) {
        free_ref(ref);
        return result;
    }
    link_ref(ref);
    *out = ref;
    return QVDNS_OK;
}

void unlink_ref(QvDnsRef *ref) {
    QvDnsQueue *queue = ref->queue;
    if (ref->prev)
        ref->prev->next = ref->next;
    else
        queue->refs = ref->next;
    if (ref->next) ref->next->prev = ref->prev;
    ref->next = ref->prev = nullptr;
}

AvahiIfIndex to_avahi_interface(uint32_t interface_index) {
    return interface_index == QVDNS_INTERFACE_ANY ? AVAHI_IF_UNSPEC
                                                  : static_cast<AvahiIfIndex>(interface_index);
}

uint32_t from_avahi_interface(AvahiIfIndex interface_index) {
    return interface_index < 0 ? 0u : static_cast<uint32_t>(interface_index);
}

/* A fully qualified name always ends with one dot. */
std::string with_final_dot(const char *name) {
    std::string out = name ? name : "";
    if (out.empty() || out.back() != '.') out += '.';
    return out;
}

/* ---- Callback gates ---------------------------------------------------------- */

/* Every callback reaches the caller through one of these, holding the queue's
 * `quiet`, and not at all once the reference is muted. */
void gate_register(QvDnsRef *ref, uint32_t flags, int32_t error, const char *name, const char *type,
                   const char *domain, void *context) {
    std::lock_guard<std::recursive_mutex> quiet(ref->queue->quiet);
    if (!ref->muted.load(std::memory_order_acquire))
        ref->user_register(ref, flags, error, name, type, domain, context);
}

void gate_browse(QvDnsRef *ref, uint32_t flags, uint32_t interface_index, int32_t error,
                 const char *name, const char *type, const char *domain, void *context) {
    std::lock_guard<std::recursive_mutex> quiet(ref->queue->quiet);
    if (!ref->muted.load(std::memory_order_acquire))
        ref->user_browse(ref, flags, interface_index, error, name, type, domain, context);
}

void gate_resolve(QvDnsRef *ref, uint32_t flags, uint32_t interface_index, int32_t error,
                  const char *full_name, const char *host_target, uint16_t port_be,
                  uint16_t txt_length, const unsigned char *txt, void *context) {
    std::lock_guard<std::recursive_mutex> quiet(ref->queue->quiet);
    if (!ref->muted.load(std::memory_order_acquire))
        ref->user_resolve(ref, flags, interface_index, error, full_name, host_target, port_be,
                          txt_length, txt, context);
}

void gate_address(QvDnsRef *ref, uint32_t flags, uint32_t interface_index, int32_t error,
                  const char *host_name, const struct sockaddr *address, uint32_t ttl,
                  void *context) {
    std::lock_guard<std::recursive_mutex> quiet(ref->queue->quiet);
    if (!ref->muted.load(std::memory_order_acquire))
        ref->user_address(ref, flags, interface_index, error, host_name, address, ttl, context);
}

/* ---- Late withdrawal ------------------------------------------------------------- */

/* One thread per process withdraws and frees the references handed over by
 * qvdns_deallocate_later, one at a time, for as long as the daemon takes.
 * It touches nothing but the references and their queues. */
struct Reaper {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<QvDnsRef *> waiting;
    QvDnsQueue *busy = nullptr; // the queue of the reference being withdrawn now
    bool started = false;
};

Reaper &reaper() {
    static Reaper *instance = new Reaper; // never freed: its thread may run until exit
    return *instance;
}

void reap() {
    // It is started by whichever thread first withdraws a service, often one
    // that carries audio: it takes a name of its own and leaves real-time
    // scheduling, as waiting on the daemon is no audio work.
    pthread_setname_np(pthread_self(), "qv-dns-reaper");
    struct sched_param ordinary = {};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);
    Reaper &r = reaper();
    std::unique_lock<std::mutex> lock(r.lock);
    for (;;) {
        r.changed.wait(lock, [&] { return !r.waiting.empty(); });
        QvDnsRef *ref = r.waiting.front();
        r.waiting.pop_front();
        r.busy = ref->queue;
        lock.unlock();
        qvdns_deallocate(ref); // may wait on the daemon: nobody waits for this thread
        lock.lock();
        r.busy = nullptr;
        r.changed.notify_all();
    }
}

bool hand_to_reaper(QvDnsRef *ref) {
    Reaper &r = reaper();
    std::lock_guard<std::mutex> lock(r.lock);
    if (!r.started) {
        try {
            std::thread(reap).detach();
        } catch (...) {
            return false;
        }
        r.started = true;
    }
    r.waiting.push_back(ref);
    r.changed.notify_all();
    return true;
}

/* Takes a queue's references back from the reaper before the queue goes:
 * waits for the one being withdrawn, frees the others with the queue. */
void recall_from_reaper(QvDnsQueue *queue) {
    Reaper &r = reaper();
    std::unique_lock<std::mutex> lock(r.lock);
    r.changed.wait(lock, [&] { return r.busy != queue; });
    for (auto it = r.waiting.begin(); it != r.waiting.end();) {
        if ((*it)->queue == queue)
            it = r.waiting.erase(it); // still on the queue's live list: freed with it
        else
            ++it;
    }
}

/* ---- Registration ----------------------------------------------------------- */

/* Adds the service to the group and commits it, renaming on a local name
 * conflict unless told not to. Returns AVAHI_OK or Avahi's error. Held. */
int publish(QvDnsRef *ref) {
    for (int attempt = 0; attempt <= kMaxRenames; attempt++) {
        int result = avahi_entry_group_add_service_strlst(
            ref->group, ref->interface_index, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
            ref->name.c_str(), ref->type.c_str(), ref->has_domain ? ref->domain.c_str() : nullptr,
            ref->has_host ? ref->host.c_str() : nullptr, ref->port, ref->txt);
        if (result == AVAHI_ERR_COLLISION && !(ref->flags & QVDNS_FLAG_NO_AUTO_RENAME)) {
            char *other = avahi_alternative_service_name(ref->name.c_str());
            if (!other) return AVAHI_ERR_NO_MEMORY;
            ref->name = other;
            avahi_free(other);
            continue;
        }
        if (result < 0) return result;
        return avahi_entry_group_commit(ref->group);
    }
    return AVAHI_ERR_COLLISION;
}

void group_changed(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata) {
    QvDnsRef *ref = static_cast<QvDnsRef *>(userdata);
    Hold hold(ref->queue, true);
    // Avahi reports the first state from inside avahi_entry_group_new, before
    // ref->group is set; only later states matter here.
    if (ref->dead || ref->finished || ref->group != group) return;
    switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            ref->on_register(ref, QVDNS_FLAG_ADD, QVDNS_OK, ref->name.c_str(), ref->type.c_str(),
                             ref->domain.c_str(), ref->context);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION: {
            // Someone on the network owns the name: take the next one and announce again.
            if (ref->flags & QVDNS_FLAG_NO_AUTO_RENAME) {
                report_end(ref, QVDNS_ERR_COLLISION);
                break;
            }
            char *other = avahi_alternative_service_name(ref->name.c_str());
            if (other) {
                ref->name = other;
                avahi_free(other);
            }
            avahi_entry_group_reset(group);
            int result = other ? publish(ref) : AVAHI_ERR_NO_MEMORY;
            if (result < 0) report_end(ref, from_avahi(result));
            break;
        }
        case AVAHI_ENTRY_GROUP_FAILURE:
            report_end(ref, client_error(avahi_entry_group_get_client(group)));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
    }
}

/* ---- Browsing --------------------------------------------------------------- */

unsigned protocol_bit(AvahiProtocol protocol) { return protocol == AVAHI_PROTO_INET6 ? 2u : 1u; }

void browse_event(AvahiServiceBrowser *browser, AvahiIfIndex interface_index,
                  AvahiProtocol protocol, AvahiBrowserEvent event, const char *name,
                  const char *type, const char *domain, AvahiLookupResultFlags, void *userdata) {
    QvDnsRef *ref = static_cast<QvDnsRef *>(userdata);
    Hold hold(ref->queue, true);
    if (ref->dead || ref->finished || ref->browser != browser) return;
    if (event == AVAHI_BROWSER_FAILURE) {
        report_end(ref, client_error(avahi_service_browser_get_client(browser)));
        return;
    }
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
    if (!name || !type || !domain) return;

    // Avahi reports each address family separately; callers hear of an
    // instance once per interface, like the service itself announces it.
    size_t index = 0;
    while (index < ref->seen.size()) {
        const SeenInstance &s = ref->seen[index];
        if (s.interface_index == interface_index && s.name == name && s.type == type &&
            s.domain == domain)
            break;
        index++;
    }
    unsigned bit = protocol_bit(protocol);
    if (event == AVAHI_BROWSER_NEW) {
        if (index < ref->seen.size()) {
            ref->seen[index].protocols |= bit;
            return;
        }
        ref->seen.push_back(SeenInstance{interface_index, name, type, domain, bit});
        ref->on_browse(ref, QVDNS_FLAG_ADD, from_avahi_interface(interface_index), QVDNS_OK, name,
                       type, domain, ref->context);
        return;
    }
    if (index == ref->seen.size()) return;
    ref->seen[index].protocols &= ~bit;
    if (ref->seen[index].protocols != 0) return;
    ref->seen.erase(ref->seen.begin() + static_cast<std::ptrdiff_t>(index));
    ref->on_browse(ref, 0, from_avahi_interface(interface_index), QVDNS_OK, name, type, domain,
                   ref->context);
}

/* ---- Resolving -------------------------------------------------------------- */

/* The TXT strings as one record, in the order Avahi keeps them (the order
 * they were announced in); strings past 65535 bytes are left out. */
std::vector<unsigned char> serialize_txt(AvahiStringList *txt) {
    std::vector<unsigned char> out;
    for (AvahiStringList *item = txt; item; item = avahi_string_list_get_next(item)) {
        size_t size = avahi_string_list_get_size(item);
        if (size > 255) size = 255;
        if (out.size() + 1 + size > 65535) break;
        out.push_back(static_cast<unsigned char>(size));
        const uint8_t *text = avahi_string_list_get_text(item);
        out.insert(out.end(), text, text + size);
    }
    return out;
}

bool to_sockaddr(const AvahiAddress *address, AvahiIfIndex interface_index,
                 sockaddr_storage *storage);

void resolve_event(AvahiServiceResolver *resolver, AvahiIfIndex interface_index, AvahiProtocol,
                   AvahiResolverEvent event, const char *name, const char *type, const char *domain,
                   const char *host_name, const AvahiAddress *address, uint16_t port,
                   AvahiStringList *txt, AvahiLookupResultFlags, void *userdata) {
    QvDnsRef *ref = static_cast<QvDnsRef *>(userdata);
    Hold hold(ref->queue, true);
    if (ref->dead || ref->finished || ref->resolver != resolver) return;
    if (event != AVAHI_RESOLVER_FOUND) {
        report_end(ref, client_error(avahi_service_resolver_get_client(resolver)));
        return;
    }
    char full_name[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_join(full_name, sizeof full_name, name, type, domain) < 0)
        full_name[0] = 0;
    std::string full = with_final_dot(full_name);
    std::string target = with_final_dot(host_name);
    ref->resolved_known = address && to_sockaddr(address, interface_index, &ref->resolved);
    std::vector<unsigned char> bytes = serialize_txt(txt);
    ref->on_resolve(ref, 0, from_avahi_interface(interface_index), QVDNS_OK, full.c_str(),
                    target.c_str(), htons(port), static_cast<uint16_t>(bytes.size()),
                    bytes.empty() ? nullptr : bytes.data(), ref->context);
}

/* ---- Address lookup --------------------------------------------------------- */

/* Fills `storage` with the socket address of `address`; false for an unknown family. */
bool to_sockaddr(const AvahiAddress *address, AvahiIfIndex interface_index,
                 sockaddr_storage *storage) {
    memset(storage, 0, sizeof *storage);
    if (address->proto == AVAHI_PROTO_INET) {
        sockaddr_in *in = reinterpret_cast<sockaddr_in *>(storage);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = address->data.ipv4.address;
        return true;
    }
    if (address->proto == AVAHI_PROTO_INET6) {
        sockaddr_in6 *in6 = reinterpret_cast<sockaddr_in6 *>(storage);
        in6->sin6_family = AF_INET6;
        memcpy(&in6->sin6_addr, address->data.ipv6.address, sizeof in6->sin6_addr);
        // A link-local address means nothing without the interface it was heard on.
        if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) && interface_index > 0)
            in6->sin6_scope_id = static_cast<uint32_t>(interface_index);
        return true;
    }
    return false;
}

void lookup_event(AvahiHostNameResolver *resolver, AvahiIfIndex interface_index, AvahiProtocol,
                  AvahiResolverEvent event, const char *, const AvahiAddress *address,
                  AvahiLookupResultFlags, void *userdata) {
    QvDnsRef *ref = static_cast<QvDnsRef *>(userdata);
    Hold hold(ref->queue, true);
    if (ref->dead || ref->finished) return;
    int slot = ref->lookups[0] == resolver ? 0 : ref->lookups[1] == resolver ? 1 : -1;
    if (slot < 0) return;
    int avahi_error = avahi_client_errno(avahi_host_name_resolver_get_client(resolver));
    // Each family answers once: the lookup for it ends with this event.
    avahi_host_name_resolver_free(resolver);
    ref->lookups[slot] = nullptr;
    ref->lookups_pending--;
    uint32_t more = ref->lookups_pending > 0 ? QVDNS_FLAG_MORE_COMING : 0u;
    uint32_t interface_out = from_avahi_interface(interface_index);

    sockaddr_storage storage;
    if (event == AVAHI_RESOLVER_FOUND && address &&
        to_sockaddr(address, interface_index, &storage)) {
        ref->answered = true;
        ref->on_address(ref, QVDNS_FLAG_ADD | more, interface_out, QVDNS_OK, ref->host.c_str(),
                        reinterpret_cast<const sockaddr *>(&storage), 0, ref->context);
        return;
    }
    if (more) return; // the other family may still answer
    // The last family ended without an answer: close the batch.
    int32_t error = QVDNS_OK;
    if (!ref->answered) {
        error = from_avahi(avahi_error);
        if (error == QVDNS_OK || error == QVDNS_ERR_FAILED) error = QVDNS_ERR_NOT_FOUND;
    }
    ref->finished = true;
    ref->on_address(ref, 0, interface_out, error, ref->host.c_str(), nullptr, 0, ref->context);
}

/* ---- Shared queues ---------------------------------------------------------- */

pthread_once_t shared_once[2] = {PTHREAD_ONCE_INIT, PTHREAD_ONCE_INIT};
QvDnsQueue *shared_queue[2] = {nullptr, nullptr};

void make_station_queue() { shared_queue[0] = qvdns_queue_create("qvdns-stations"); }
void make_receiver_queue() { shared_queue[1] = qvdns_queue_create("qvdns-receivers"); }

/* Common checks and set-up of the four reference-making calls. */
int32_t begin_ref(QvDnsQueue *queue, QvDnsRef **out, bool has_callback) {
    if (out) *out = nullptr;
    if (!queue || !out || !has_callback) return QVDNS_ERR_BAD_PARAM;
    return QVDNS_OK;
}

/* Strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF):
 * the bus refuses anything else, so a bad name is caught here as a bad
 * parameter instead of failing inside the bus library. */
bool valid_utf8(const char *text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        unsigned lead = *p;
        if (lead < 0x80) {
            p++;
            continue;
        }
        size_t extra;
        uint32_t code;
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            code = lead & 0x07;
        } else {
            return false;
        }
        for (size_t i = 1; i <= extra; i++) {
            if ((p[i] & 0xC0) != 0x80) return false; // also stops at the terminator
            code = (code << 6) | (p[i] & 0x3F);
        }
        if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (extra == 3 && (code < 0x10000 || code > 0x10FFFF)))
            return false;
        p += 1 + extra;
    }
    return true;
}

/* A required name: present, not empty, at most max_length bytes, UTF-8. */
bool valid_text(const char *text, size_t max_length) {
    return text && text[0] && strlen(text) <= max_length && valid_utf8(text);
}

/* An optional name: null or empty, or else as valid_text. */
bool valid_optional(const char *text, size_t max_length) {
    return !text || !text[0] || valid_text(text, max_length);
}

} // namespace

/* ---- Public: errors and queues ------------------------------------------------ */

extern "C" const char *qvdns_error_text(int32_t error) {
    switch (error) {
        case QVDNS_OK:
            return "no error";
        case QVDNS_ERR_BAD_PARAM:
            return "bad parameter";
        case QVDNS_ERR_NO_MEMORY:
            return "out of memory";
        case QVDNS_ERR_NOT_RUNNING:
            return "service discovery daemon not reachable";
        case QVDNS_ERR_COLLISION:
            return "name already in use";
        case QVDNS_ERR_NOT_FOUND:
            return "not found";
        case QVDNS_ERR_NO_SPACE:
            return "TXT record full";
        case QVDNS_ERR_FAILED:
            return "refused by the service discovery daemon";
        default:
            return "unknown error";
    }
}

extern "C" QvDnsQueue *qvdns_queue_shared(int role) {
    if (role == QVDNS_QUEUE_STATIONS) {
        pthread_once(&shared_once[0], make_station_queue);
        return shared_queue[0];
    }
    if (role == QVDNS_QUEUE_RECEIVERS) {
        pthread_once(&shared_once[1], make_receiver_queue);
        return shared_queue[1];
    }
    return nullptr;
}

// The queue's thread inherits the name and the scheduling of whichever
// thread made the queue, often one that carries audio; its first event gives
// it a name of its own and ordinary scheduling, as it does no audio work.
static void settle_thread(AvahiTimeout *timeout, void *) {
    pthread_setname_np(pthread_self(), "qv-dnssd");
    struct sched_param ordinary = {};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);
    (void)timeout;
}

extern "C" QvDnsQueue *qvdns_queue_create(const char *label) {
    QvDnsQueue *queue = new (std::nothrow) QvDnsQueue;
    if (!queue) return nullptr;
    snprintf(queue->label, sizeof queue->label, "%s", label ? label : "qvdns");
    queue->poll = avahi_threaded_poll_new();
    if (!queue->poll) {
        delete queue;
        return nullptr;
    }
    const AvahiPoll *api = avahi_threaded_poll_get(queue->poll);
    queue->replace_timer = api->timeout_new(api, nullptr, replace_failed_client, queue);
    struct timeval at_once = {};
    queue->settle_timer = api->timeout_new(api, &at_once, settle_thread, nullptr);
    if (!queue->replace_timer || !queue->settle_timer ||
        avahi_threaded_poll_start(queue->poll) < 0) {
        if (queue->replace_timer) api->timeout_free(queue->replace_timer);
        if (queue->settle_timer) api->timeout_free(queue->settle_timer);
        avahi_threaded_poll_free(queue->poll);
        delete queue;
        return nullptr;
    }
    Hold hold(queue);
    ensure_client(queue);
    return queue;
}

extern "C" void qvdns_queue_destroy(QvDnsQueue *queue) {
    if (!queue || thread_holds(queue)) return;
    recall_from_reaper(queue);
    avahi_threaded_poll_stop(queue->poll);
    // The thread is gone: nothing else touches the queue now.
    while (QvDnsRef *ref = queue->refs) {
        unlink_ref(ref);
        free_ref(ref);
    }
    sweep_graveyard(queue);
    if (queue->client) avahi_client_free(queue->client);
    if (queue->failed) avahi_client_free(queue->failed);
    const AvahiPoll *api = avahi_threaded_poll_get(queue->poll);
    api->timeout_free(queue->replace_timer);
    api->timeout_free(queue->settle_timer);
    avahi_threaded_poll_free(queue->poll);
    delete queue;
}

extern "C" int32_t qvdns_queue_sync(QvDnsQueue *queue, void (*work)(void *arg), void *arg) {
    if (!queue || !work) return QVDNS_ERR_BAD_PARAM;
    Hold hold(queue);
    work(arg);
    return QVDNS_OK;
}

extern "C" int qvdns_queue_is_current(const QvDnsQueue *queue) {
    return queue && thread_holds(queue) ? 1 : 0;
}

extern "C" int32_t qvdns_queue_status(QvDnsQueue *queue) {
    if (!queue) return QVDNS_ERR_BAD_PARAM;
    Hold hold(queue);
    return require_service(queue);
}

extern "C" void qvdns_deallocate(QvDnsRef *ref) {
    if (!ref) return;
    QvDnsQueue *queue = ref->queue;
    Hold hold(queue);
    if (ref->dead) return;
    ref->dead = true;
    drop_native(ref);
    unlink_ref(ref);
    // Freed when the outermost frame of this queue ends (at the latest, right
    // as this call returns), so a dispatch still looking at it stays safe.
    ref->next = queue->graveyard;
    queue->graveyard = ref;
}

extern "C" void qvdns_deallocate_later(QvDnsRef *ref) {
    if (!ref) return;
    {
        // Waits for a callback of the queue that is running, never for the daemon.
        std::lock_guard<std::recursive_mutex> quiet(ref->queue->quiet);
        ref->muted.store(true, std::memory_order_release);
    }
    if (!hand_to_reaper(ref)) qvdns_deallocate(ref); // no thread to spare: the slow way
}

extern "C" int32_t qvdns_queue_quiet(QvDnsQueue *queue, void (*work)(void *arg), void *arg) {
    if (!queue || !work) return QVDNS_ERR_BAD_PARAM;
    std::lock_guard<std::recursive_mutex> quiet(queue->quiet);
    work(arg);
    return QVDNS_OK;
}

/* ---- Public: registration, browsing, resolving, lookup ------------------------ */

extern "C" int32_t qvdns_register(QvDnsQueue *queue, QvDnsRef **out, uint32_t flags,
                                  uint32_t interface_index, const char *name, const char *type,
                                  const char *domain, const char *host, uint16_t port_be,
                                  uint16_t txt_length, const void *txt, QvDnsRegisterReply callback,
                                  void *context) {
    int32_t result = begin_ref(queue, out, callback != nullptr);
    if (result != QVDNS_OK) return result;
    if (!valid_text(type, 255) || (flags & ~QVDNS_FLAG_NO_AUTO_RENAME) ||
        !valid_optional(name, QVDNS_MAX_INSTANCE_NAME) ||
        !valid_optional(domain, QVDNS_MAX_DOMAIN_NAME - 1) ||
        !valid_optional(host, QVDNS_MAX_DOMAIN_NAME - 1) || (txt_length > 0 && !txt))
        return QVDNS_ERR_BAD_PARAM;

    QvDnsRef *ref = new_ref(queue, KIND_REGISTER, context);
    if (!ref) return QVDNS_ERR_NO_MEMORY;
    if (txt_length > 0 && avahi_string_list_parse(txt, txt_length, &ref->txt) < 0) {
        delete ref;
        return QVDNS_ERR_BAD_PARAM;
    }
    ref->on_register = gate_register;
    ref->user_register = callback;
    ref->flags = flags;
    ref->interface_index = to_avahi_interface(interface_index);
    ref->type = type;
    ref->has_domain = domain && domain[0];
    ref->domain = ref->has_domain ? domain : "local";
    ref->has_host = host && host[0];
    ref->host = ref->has_host ? host : "";
    ref->port = ntohs(port_be);

    Hold hold(queue);
    result = require_service(queue);
    if (result == QVDNS_OK && !(name && name[0])) {
        const char *own = avahi_client_get_host_name(queue->client);
        if (!own)
            result = client_error(queue->client);
        else
            ref->name = own;
    } else if (result == QVDNS_OK) {
        ref->name = name;
    }
    if (result == QVDNS_OK) {
        ref->group = avahi_entry_group_new(queue->client, group_changed, ref);
        if (!ref->group) result = client_error(queue->client);
    }
    if (result == QVDNS_OK) {
        if (avahi_client_get_state(queue->client) != AVAHI_CLIENT_S_RUNNING)
            ref->awaiting_server = true; // published when the daemon reports it runs
        else
            result = from_avahi(publish(ref));
    }
    return adopt_ref(ref, out, result);
}

extern "C" int32_t qvdns_browse(QvDnsQueue *queue, QvDnsRef **out, uint32_t flags,
                                uint32_t interface_index, const char *type, const char *domain,
                                QvDnsBrowseReply callback, void *context) {
    int32_t result = begin_ref(queue, out, callback != nullptr);
    if (result != QVDNS_OK) return result;
    if (flags != 0 || !valid_text(type, 255) || !valid_optional(domain, QVDNS_MAX_DOMAIN_NAME - 1))
        return QVDNS_ERR_BAD_PARAM;
    QvDnsRef *ref = new_ref(queue, KIND_BROWSE, context);
    if (!ref) return QVDNS_ERR_NO_MEMORY;
    ref->on_browse = gate_browse;
    ref->user_browse = callback;
    ref->type = type;
    ref->domain = domain && domain[0] ? domain : "local";

    Hold hold(queue);
    result = require_service(queue);
    if (result == QVDNS_OK) {
        ref->browser = avahi_service_browser_new(
            queue->client, to_avahi_interface(interface_index), AVAHI_PROTO_UNSPEC, type,
            domain && domain[0] ? domain : nullptr, AvahiLookupFlags(0), browse_event, ref);
        if (!ref->browser) result = client_error(queue->client);
    }
    return adopt_ref(ref, out, result);
}

extern "C" int32_t qvdns_resolve(QvDnsQueue *queue, QvDnsRef **out, uint32_t flags,
                                 uint32_t interface_index, const char *name, const char *type,
                                 const char *domain, QvDnsResolveReply callback, void *context) {
    int32_t result = begin_ref(queue, out, callback != nullptr);
    if (result != QVDNS_OK) return result;
    if (flags != 0 || !valid_text(name, QVDNS_MAX_INSTANCE_NAME) || !valid_text(type, 255) ||
        !valid_optional(domain, QVDNS_MAX_DOMAIN_NAME - 1))
        return QVDNS_ERR_BAD_PARAM;
    QvDnsRef *ref = new_ref(queue, KIND_RESOLVE, context);
    if (!ref) return QVDNS_ERR_NO_MEMORY;
    ref->on_resolve = gate_resolve;
    ref->user_resolve = callback;
    ref->type = type;
    ref->domain = domain && domain[0] ? domain : "local";

    Hold hold(queue);
    result = require_service(queue);
    if (result == QVDNS_OK) {
        ref->resolver = avahi_service_resolver_new(
            queue->client, to_avahi_interface(interface_index), AVAHI_PROTO_UNSPEC, name, type,
            domain && domain[0] ? domain : nullptr, AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
            resolve_event, ref);
        if (!ref->resolver) result = client_error(queue->client);
    }
    return adopt_ref(ref, out, result);
}

extern "C" int qvdns_resolved_address(const QvDnsRef *ref, struct sockaddr_storage *out) {
    if (!ref || !out || ref->kind != KIND_RESOLVE || !ref->resolved_known) return 0;
    *out = ref->resolved;
    return 1;
}

extern "C" int32_t qvdns_addrinfo(QvDnsQueue *queue, QvDnsRef **out, uint32_t flags,
                                  uint32_t interface_index, uint32_t protocols,
                                  const char *host_name, QvDnsAddrInfoReply callback,
                                  void *context) {
    int32_t result = begin_ref(queue, out, callback != nullptr);
    if (result != QVDNS_OK) return result;
    if (flags != 0 || !valid_text(host_name, QVDNS_MAX_DOMAIN_NAME - 2) ||
        (protocols & ~(QVDNS_PROTOCOL_IPV4 | QVDNS_PROTOCOL_IPV6)))
        return QVDNS_ERR_BAD_PARAM;
    if (protocols == 0) protocols = QVDNS_PROTOCOL_IPV4 | QVDNS_PROTOCOL_IPV6;
    QvDnsRef *ref = new_ref(queue, KIND_ADDRINFO, context);
    if (!ref) return QVDNS_ERR_NO_MEMORY;
    ref->on_address = gate_address;
    ref->user_address = callback;
    ref->host = with_final_dot(host_name);
    std::string bare = ref->host.substr(0, ref->host.size() - 1); // Avahi's spelling
    if (bare.empty()) {
        delete ref;
        return QVDNS_ERR_BAD_PARAM;
    }

    Hold hold(queue);
    result = require_service(queue);
    const AvahiProtocol families[2] = {AVAHI_PROTO_INET, AVAHI_PROTO_INET6};
    const uint32_t wanted[2] = {QVDNS_PROTOCOL_IPV4, QVDNS_PROTOCOL_IPV6};
    for (int i = 0; i < 2 && result == QVDNS_OK; i++) {
        if (!(protocols & wanted[i])) continue;
        ref->lookups[i] = avahi_host_name_resolver_new(
            queue->client, to_avahi_interface(interface_index), AVAHI_PROTO_UNSPEC, bare.c_str(),
            families[i], AvahiLookupFlags(0), lookup_event, ref);
        if (!ref->lookups[i])
            result = client_error(queue->client);
        else
            ref->lookups_pending++;
    }
    return adopt_ref(ref, out, result);
}
