/* plugin.h: Quaverly::Plugin, the one effect class behind both plug-ins.
 *
 * One object is processor and edit controller at once (the SDK's
 * SingleComponentEffect). isBX, fixed at construction, makes it "Quaverly BX"
 * (passes audio through and, while "Broadcast" is on, publishes it) or
 * "Quaverly RX" (passes audio through and adds the selected source's audio).
 *
 * Threads: the host's audio thread runs only process(); everything else runs
 * on the host's main thread (which is also the editor's). The host never runs
 * process() while setActive() builds or tears down the engines.
 */
#ifndef QV_PLUGIN_PLUGIN_H
#define QV_PLUGIN_PLUGIN_H

#include <atomic>
#include <mutex>

#include "broadcast/broadcast.h"
#include "plugin/bridge.h"
#include "plugin/diagnostics.h"
#include "public.sdk/source/vst/vstsinglecomponenteffect.h"
#include "receiver/receiver.h"
#include "visual/feed.h"

namespace Quaverly {

/* Receiving works in chunks of at most this many frames. */
enum { kMixChunk = 512 };

/* Size of the persisted state: version, switches, identifier, name. */
enum { kStateSize = 4 + 4 + 9 + 32 };
static_assert(kStateSize == 49, "persisted state is 49 bytes");

class Plugin : public Steinberg::Vst::SingleComponentEffect,
               public IPanelComponent,
               public IReceiverDiagnostics {
public:
    explicit Plugin(bool isBX);
    ~Plugin() override;

    // ---- VST 3 ----------------------------------------------------------
    Steinberg::tresult PLUGIN_API initialize(Steinberg::FUnknown *context) override;
    Steinberg::tresult PLUGIN_API setBusArrangements(Steinberg::Vst::SpeakerArrangement *inputs,
                                                     Steinberg::int32 numIns,
                                                     Steinberg::Vst::SpeakerArrangement *outputs,
                                                     Steinberg::int32 numOuts) override;
    Steinberg::tresult PLUGIN_API setActive(Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API setProcessing(Steinberg::TBool state) override;
    Steinberg::uint32 PLUGIN_API getTailSamples() override;
    Steinberg::tresult PLUGIN_API setParamNormalized(Steinberg::Vst::ParamID tag,
                                                     Steinberg::Vst::ParamValue value) override;
    /* Audio thread: no locks, no allocation, no system calls. */
    Steinberg::tresult PLUGIN_API process(Steinberg::Vst::ProcessData &data) override;
    Steinberg::IPlugView *PLUGIN_API createView(Steinberg::FIDString name) override;
    Steinberg::tresult PLUGIN_API getState(Steinberg::IBStream *stream) override;
    Steinberg::tresult PLUGIN_API setState(Steinberg::IBStream *stream) override;

    // ---- editor operations (IPanelBridge) -------------------------------
    bool PLUGIN_API setBroadcastName(const char *text) override;
    void PLUGIN_API setBroadcast(bool on) override;
    void PLUGIN_API selectSource(const QvRecvInfo *source) override;
    PanelState PLUGIN_API panelState() override;

    // ---- host tools (IReceiverDiagnostics) --------------------------------
    Steinberg::int32 PLUGIN_API receiverDiagnostics(QvRecvDiag *out,
                                                    Steinberg::int32 capacity) override;

    // ---- the editor (IPanelComponent) ------------------------------------
    const ClassRecord &pluginClass() const override { return classRecord(isBX); }
    /* The editor attaches to and pulls from this feed (main thread). */
    VisualFeed &visualFeed() override { return feed; }
    void markDirty() override { setDirty(true); }

    OBJ_METHODS(Plugin, SingleComponentEffect)
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void **obj) override;
    REFCOUNT_METHODS(SingleComponentEffect)

private:
    /* Tag 0 (BX only) sets broadcast, tag 1 sets bypass: on at 0.5 or more.
     * Takes no lock. */
    void setControl(Steinberg::Vst::ParamID tag, Steinberg::Vst::ParamValue value);
    /* Hands the enable rule to the publisher. Caller holds mutex. */
    void updatePublisher();
    /* Closes the publisher and destroys the receiver. Caller holds mutex. */
    void deactivate();
    void keepStationId();              // with mutex held
    void setStationId(const char *id); // takes mutex
    bool enableRule() const;
    /* Mixes the received sources into out; blockNs is the block's time on
     * the monotonic clock (the host's, or when it gave none, ours). */
    void receiveInto(Steinberg::Vst::AudioBusBuffers &out, Steinberg::int32 frames,
                     Steinberg::uint64 blockNs, bool feedOn, Steinberg::uint64 &flags);

    const bool isBX;
    std::atomic<bool> broadcast{false}; // written by audio and main threads, read by both (relaxed)
    std::atomic<bool> bypass{false};    // written by audio and main threads, read by both (relaxed)
    VisualFeed feed;                    // audio thread pushes, editor pulls (see visual/feed.h)
    std::mutex mutex;                   // guards the fields below against host and editor calls
    // publisher and receiver are created and destroyed only by setActive and
    // the destructor (main thread); the audio thread reads them without a lock
    // because the host never runs process() concurrently with setActive.
    BxPublisher *publisher{nullptr};
    QvRecv *receiver{nullptr};
    char selected[9]{};
    char selectedName[32]{};
    char broadcastName[32]{};
    // BX: its own station identifier, saved in the state's identifier field
    // (RX keeps its selected source there). Empty until the first broadcast
    // of a new BX or of a state saved before BX kept it: the publisher then
    // takes the account's identifier, or a fresh one when a live station
    // holds that. Older builds validate the field on BX and otherwise ignore
    // it, so states stay readable both ways.
    char stationId[9]{};
    float mixLeft[kMixChunk]{};  // audio thread only
    float mixRight[kMixChunk]{}; // audio thread only
};

} // namespace Quaverly

#endif
