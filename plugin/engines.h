/* engines.h: the engines the effect component drives, each declared in its
 * own module's header: the broadcast publisher (BX) and the receiver (RX). */
#ifndef QV_PLUGIN_ENGINES_H
#define QV_PLUGIN_ENGINES_H

#include "broadcast/broadcast.h"
#include "receiver/receiver.h"

#endif
