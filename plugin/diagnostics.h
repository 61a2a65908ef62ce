/* diagnostics.h: the receiver's figures of an RX component, for host tools.
 *
 * Not something a DAW asks for: a test host (quaverly-host) that runs RX and
 * wants to see why its audio glitches asks the component's IComponent for
 * IReceiverDiagnostics with queryInterface, then releases it like any VST 3
 * interface. The figures are those of qvrecv_diagnose (receiver/receiver.h):
 * per source, the buffer level, underruns, re-centres, resynchronisations,
 * dropped and filled frames, the drift controller's step and the delay.
 *
 * Main thread, like the editor's operations: it takes the component's lock,
 * never anything the audio thread waits for.
 */
#ifndef QV_PLUGIN_DIAGNOSTICS_H
#define QV_PLUGIN_DIAGNOSTICS_H

#include "pluginterfaces/base/funknown.h"
#include "receiver/receiver.h"

namespace Quaverly {

class IReceiverDiagnostics : public Steinberg::FUnknown {
public:
    /* Copies the figures of the receiver's current sources into out, at most
     * capacity of them, and returns how many: 0 on BX, while RX is inactive,
     * or for a null out. */
    virtual Steinberg::int32 PLUGIN_API receiverDiagnostics(QvRecvDiag *out,
                                                            Steinberg::int32 capacity) = 0;

    static const Steinberg::FUID iid;
};

DECLARE_CLASS_IID(IReceiverDiagnostics, 0x51564449, 0x41474E4F, 0x8A61C0DE, 0x0107B4E2)

} // namespace Quaverly

#endif
