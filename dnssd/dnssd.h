/* dnssd.h: DNS Service Discovery for stations and receivers.
 *
 * A station announces itself on the local network as a service with a TXT
 * record; a receiver browses for that service type, resolves each instance it
 * hears of to a host name, a port and the TXT record, and looks the host name
 * up to a numeric address. This module offers exactly those operations, in
 * the shape of a classic DNS-SD client interface, on top of the system's
 * mDNS/DNS-SD service (avahi-daemon, reached over the D-Bus system bus).
 *
 * Queues. Every operation belongs to a serial queue: one thread that runs all
 * callbacks of that queue's references, one at a time. The process keeps two
 * shared queues, one for stations and one for receivers, created on first use
 * and never released (qvdns_queue_shared); tests and tools may make private
 * ones. While a callback runs, the queue is "held"; a call from any other
 * thread waits until the callback has returned. qvdns_queue_sync runs a piece
 * of the caller's work the same way, so work done there never overlaps a
 * callback.
 *
 * References. Registering, browsing, resolving and looking up addresses each
 * give a reference (QvDnsRef) whose callback reports results until the
 * reference is deallocated. The reference is stored through the caller's
 * pointer before any callback for it can run. qvdns_deallocate is synchronous:
 * once it returns, no callback for that reference is running or will run.
 *
 * Availability. When the daemon or the system bus is missing, every call that
 * needs them returns QVDNS_ERR_NOT_RUNNING at once, without waiting. Each call
 * tries again to reach the service, and a queue that reached the bus watches
 * for the daemon, so a daemon started later is used by the next call. When the
 * daemon goes away, every live reference is told once through its callback
 * (QVDNS_ERR_NOT_RUNNING) and stays silent afterwards; deallocate it as usual.
 *
 * Threads: any thread may call anything here, including a callback running on
 * the queue (a callback may deallocate its own reference and start new ones).
 * Never call into queue A while holding a lock that a callback of queue A
 * takes: the call waits for that callback. Every function accepts null handles
 * and then does nothing (or returns QVDNS_ERR_BAD_PARAM).
 *
 * Text: names, types and domains are UTF-8, zero-terminated; anything else is
 * refused with QVDNS_ERR_BAD_PARAM (the system bus carries only valid UTF-8).
 * Service instance names are at most 63 bytes; host names in callbacks end
 * with a dot.
 */
#ifndef QV_DNSSD_DNSSD_H
#define QV_DNSSD_DNSSD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sockaddr;
struct sockaddr_storage;

/* ---- Results, flags and limits ----------------------------------------- */

enum {
    QVDNS_OK = 0,
    QVDNS_ERR_BAD_PARAM = -1, /* null or malformed argument */
    QVDNS_ERR_NO_MEMORY = -2,
    QVDNS_ERR_NOT_RUNNING = -3, /* no daemon or no system bus, or it went away */
    QVDNS_ERR_COLLISION = -4,   /* the name is taken and renaming was not allowed */
    QVDNS_ERR_NOT_FOUND = -5,   /* a resolve or lookup ended without an answer */
    QVDNS_ERR_NO_SPACE = -6,    /* a TXT record would grow past its buffer */
    QVDNS_ERR_FAILED = -7       /* any other refusal by the service */
};

/* Callback flags. */
#define QVDNS_FLAG_MORE_COMING 0x1u /* another answer of the same batch follows at once */
#define QVDNS_FLAG_ADD         0x2u /* browse: instance appeared; register/lookup: an answer */
/* Request flag for qvdns_register: fail with QVDNS_ERR_COLLISION instead of renaming. */
#define QVDNS_FLAG_NO_AUTO_RENAME 0x8u

/* Address families for qvdns_addrinfo (both when 0). */
#define QVDNS_PROTOCOL_IPV4 0x1u
#define QVDNS_PROTOCOL_IPV6 0x2u

/* Interface index meaning every interface. */
#define QVDNS_INTERFACE_ANY 0u

/* Longest service instance name in bytes, without the terminator. */
#define QVDNS_MAX_INSTANCE_NAME 63
/* Buffer size that holds any host or full service name given to a callback. */
#define QVDNS_MAX_DOMAIN_NAME 1009

/* Roles of the two process-wide queues. */
enum { QVDNS_QUEUE_STATIONS = 0, QVDNS_QUEUE_RECEIVERS = 1 };

/* A short English description of a result code ("unknown error" for others). */
const char *qvdns_error_text(int32_t error);

/* ---- Queues -------------------------------------------------------------- */

typedef struct QvDnsQueue QvDnsQueue;

/* The process-wide queue for `role` (QVDNS_QUEUE_STATIONS or _RECEIVERS),
 * created on the first call from any thread and never released. Null for an
 * unknown role or when its thread cannot be started. A missing daemon does not
 * make this fail. */
QvDnsQueue *qvdns_queue_shared(int role);

/* A private queue with its own thread and its own connection to the service.
 * `label` (null allowed) names it in diagnostics. Null when the thread cannot
 * be started. Owner: the caller, released with qvdns_queue_destroy. */
QvDnsQueue *qvdns_queue_create(const char *label);

/* Stops the queue's thread and frees it. Deallocate every reference of the
 * queue first; any left over are released silently and must not be used
 * again. Must not be called on the queue itself; null does nothing. */
void qvdns_queue_destroy(QvDnsQueue *queue);

/* Runs work(arg) on the queue and returns when it is done: no callback of the
 * queue runs meanwhile. From a callback of the same queue (or from work already
 * running there) it runs at once. QVDNS_ERR_BAD_PARAM for a null queue or
 * work (work is then not run), else QVDNS_OK. */
int32_t qvdns_queue_sync(QvDnsQueue *queue, void (*work)(void *arg), void *arg);

/* 1 when the calling thread is running a callback or sync work of `queue`. */
int qvdns_queue_is_current(const QvDnsQueue *queue);

/* Tries to reach the service now: QVDNS_OK when the daemon answers,
 * QVDNS_ERR_NOT_RUNNING when it or the bus is missing. Never blocks for long. */
int32_t qvdns_queue_status(QvDnsQueue *queue);

/* ---- References ---------------------------------------------------------- */

typedef struct QvDnsRef QvDnsRef;

/* Withdraws or cancels whatever the reference does and frees it. Synchronous:
 * after it returns no callback for `ref` runs, so the callback's context may
 * be freed. Allowed from any thread, also from the reference's own callback.
 * Null does nothing. */
void qvdns_deallocate(QvDnsRef *ref);

/* Teardown that never waits on the daemon. Once this returns no callback
 * for `ref` runs (one already running on its queue is waited for) and the
 * caller's context may be freed; `ref` must not be used again. The
 * withdrawal itself (a registration leaving the network, a browse or
 * resolve being cancelled) is done later by a thread of this module, which
 * waits as long as the daemon makes it (up to the bus's reply time-out when
 * the daemon stopped answering) and touches nothing but the reference and
 * its queue. A private queue may be destroyed meanwhile: what it still has
 * waiting is freed with it. Allowed from any thread, also from a callback
 * of the reference's queue. Null does nothing. */
void qvdns_deallocate_later(QvDnsRef *ref);

/* Runs work(arg) while no callback of `queue` runs, and returns when it is
 * done; unlike qvdns_queue_sync it never waits for the daemon (only for a
 * callback already running). For teardown: work may read and clear what the
 * callbacks write and hand references to qvdns_deallocate_later, but must
 * not start or synchronously deallocate references. QVDNS_ERR_BAD_PARAM for
 * a null queue or work (work is then not run), else QVDNS_OK. */
int32_t qvdns_queue_quiet(QvDnsQueue *queue, void (*work)(void *arg), void *arg);

/* ---- Registration -------------------------------------------------------- */

/* Registration result, on the queue. error 0 with QVDNS_FLAG_ADD: the service
 * is announced under `name`, which differs from the requested one when a name
 * conflict made the service pick another (reported again after each later
 * rename). error non-zero: the registration failed or the service went away;
 * no further callbacks follow. type and domain are the registered ones. */
typedef void (*QvDnsRegisterReply)(QvDnsRef *ref, uint32_t flags, int32_t error, const char *name,
                                   const char *type, const char *domain, void *context);

/* Announces service instance `name` (null or "" = this computer's name) of
 * `type` (e.g. "_x._tcp") in `domain` (null = the default, "local") on
 * `interface_index` (QVDNS_INTERFACE_ANY = all), for `host` (null = this host),
 * at `port_be` (network byte order), with the TXT record of `txt_length` bytes
 * at `txt` (null/0 = empty; copied). flags: 0 renames automatically on a name
 * conflict, QVDNS_FLAG_NO_AUTO_RENAME reports QVDNS_ERR_COLLISION instead.
 * On QVDNS_OK *ref holds the new reference and `callback` (required) reports
 * the outcome later; on any error *ref is null and no callback runs. */
int32_t qvdns_register(QvDnsQueue *queue, QvDnsRef **ref, uint32_t flags, uint32_t interface_index,
                       const char *name, const char *type, const char *domain, const char *host,
                       uint16_t port_be, uint16_t txt_length, const void *txt,
                       QvDnsRegisterReply callback, void *context);

/* ---- Browsing ------------------------------------------------------------ */

/* One browse event, on the queue. error 0: instance `name` of `type` in
 * `domain` was seen on `interface_index` (QVDNS_FLAG_ADD) or went away (flag
 * clear); each instance is reported once per interface, whatever the address
 * families. Events come one at a time (MORE_COMING is never set). error
 * non-zero: the browse ended (service gone or refused); no further callbacks
 * follow. */
typedef void (*QvDnsBrowseReply)(QvDnsRef *ref, uint32_t flags, uint32_t interface_index,
                                 int32_t error, const char *name, const char *type,
                                 const char *domain, void *context);

/* Browses for `type` in `domain` (null = default) on `interface_index`.
 * flags must be 0. On QVDNS_OK *ref holds the reference; on error *ref is null. */
int32_t qvdns_browse(QvDnsQueue *queue, QvDnsRef **ref, uint32_t flags, uint32_t interface_index,
                     const char *type, const char *domain, QvDnsBrowseReply callback,
                     void *context);

/* ---- Resolving ----------------------------------------------------------- */

/* A resolve answer, on the queue. error 0: `host_target` (ends with a dot),
 * `port_be` (network byte order) and the TXT record (`txt_length` bytes at
 * `txt`, valid during the call) of the instance `full_name`. A resolve keeps
 * reporting changes until deallocated. error non-zero (QVDNS_ERR_NOT_FOUND
 * when the instance did not answer in time): the resolve ended. */
typedef void (*QvDnsResolveReply)(QvDnsRef *ref, uint32_t flags, uint32_t interface_index,
                                  int32_t error, const char *full_name, const char *host_target,
                                  uint16_t port_be, uint16_t txt_length, const unsigned char *txt,
                                  void *context);

/* Resolves the instance `name` of `type` in `domain` as a browse reported it,
 * on `interface_index`. flags must be 0. *ref as for qvdns_browse. */
int32_t qvdns_resolve(QvDnsQueue *queue, QvDnsRef **ref, uint32_t flags, uint32_t interface_index,
                      const char *name, const char *type, const char *domain,
                      QvDnsResolveReply callback, void *context);

/* The address that came with the resolve's last answer: the host target's
 * address on the interface it was heard on, as a sockaddr_in or sockaddr_in6
 * in *out (port 0; a link-local IPv6 address carries that interface as its
 * scope). Dialling it needs no mDNS support in the C library's name lookup,
 * which a .local host name does. 1 when there is one, 0 before any answer,
 * for a reference that is no resolve, or for null arguments. Call it from
 * the resolve's callback (or otherwise while holding its queue). */
int qvdns_resolved_address(const QvDnsRef *ref, struct sockaddr_storage *out);

/* ---- Address lookup ------------------------------------------------------ */

/* An address answer, on the queue. error 0 with QVDNS_FLAG_ADD: `address`
 * (a sockaddr_in or sockaddr_in6, port 0, valid during the call) of
 * `host_name`. QVDNS_FLAG_MORE_COMING: the other family is still being looked
 * up and another callback follows. A callback without MORE_COMING is the last
 * one of the lookup: either the final answer, or an end report without an
 * address (error 0 when some answer came before, QVDNS_ERR_NOT_FOUND when
 * none did, or another error). ttl is 0 (not known). */
typedef void (*QvDnsAddrInfoReply)(QvDnsRef *ref, uint32_t flags, uint32_t interface_index,
                                   int32_t error, const char *host_name,
                                   const struct sockaddr *address, uint32_t ttl, void *context);

/* Looks up the addresses of `host_name` (with or without the final dot) on
 * `interface_index`, for the families in `protocols` (QVDNS_PROTOCOL_*, 0 =
 * both), each family answered at most once. flags must be 0. *ref as for
 * qvdns_browse; deallocate the reference when done, also after the last
 * callback. */
int32_t qvdns_addrinfo(QvDnsQueue *queue, QvDnsRef **ref, uint32_t flags, uint32_t interface_index,
                       uint32_t protocols, const char *host_name, QvDnsAddrInfoReply callback,
                       void *context);

/* ---- TXT records --------------------------------------------------------- */

/* A TXT record being built: a sequence of length-prefixed "key=value"
 * strings. Held by value by the caller; treat the fields as private. */
typedef struct QvDnsTxt {
    unsigned char *bytes; /* the record so far */
    uint16_t length;      /* bytes used */
    uint16_t capacity;    /* bytes available in `bytes` */
    uint8_t owned;        /* 1 when `bytes` was allocated here */
} QvDnsTxt;

/* Starts an empty record in `buffer` of `capacity` bytes, or, when buffer is
 * null, in storage this module allocates as the record grows (up to 65535
 * bytes). Null txt does nothing. */
void qvdns_txt_create(QvDnsTxt *txt, uint16_t capacity, void *buffer);

/* Sets `key` (printable ASCII without '=', 1 or more bytes) to the
 * `value_length` bytes at `value`; a null value makes a key without '='
 * (value_length is then ignored).
 * A key already present is replaced, keeping the others in order; new keys go
 * at the end. QVDNS_ERR_BAD_PARAM for a bad key or when key, '=' and value
 * exceed 255 bytes, QVDNS_ERR_NO_SPACE when the buffer is full; the record is
 * unchanged on error. */
int32_t qvdns_txt_set_value(QvDnsTxt *txt, const char *key, uint8_t value_length,
                            const void *value);

/* The record's length and bytes, for qvdns_register. 0 / null for null txt. */
uint16_t qvdns_txt_length(const QvDnsTxt *txt);
const void *qvdns_txt_bytes(const QvDnsTxt *txt);

/* Frees storage this module allocated; the record is empty afterwards. */
void qvdns_txt_deallocate(QvDnsTxt *txt);

/* Finds `key` (case-insensitive; the first occurrence wins) in the raw TXT
 * record of `txt_length` bytes at `txt`, as received from the network. Returns
 * a pointer to its value inside `txt` and stores the value's length, or null
 * when the key is absent or has no '=' (length 0 then). A truncated record is
 * read up to its last whole string. Safe on any bytes. */
const void *qvdns_txt_value(uint16_t txt_length, const void *txt, const char *key,
                            uint8_t *value_length);

/* Copies the value of `key` into `out` as a zero-terminated string, cut to
 * out_size - 1 bytes; a missing key or value gives "". Returns the number of
 * bytes copied (0 when out is null or out_size is 0). */
size_t qvdns_txt_copy(uint16_t txt_length, const void *txt, const char *key, char *out,
                      size_t out_size);

#ifdef __cplusplus
}
#endif

#endif
