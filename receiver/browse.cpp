/* browse.cpp: the network browse for stations advertised with DNS-SD.
 *
 * Not wired to the platform's DNS-SD service yet: starting a browse reports
 * failure, so the scout retries every 2000 ms and sources are found through
 * the local and remote probes alone.
 */
#include "receiver/receiver_internal.h"

int browse_start(QvRecv *receiver) {
    if (receiver) receiver->browseRef = nullptr;
    return 0;
}

void browse_stop(QvRecv *receiver) {
    if (!receiver) return;
    receiver->browseRef = nullptr;
}
