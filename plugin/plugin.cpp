/* plugin.cpp: the effect component behind "Quaverly BX" and "Quaverly RX":
 * buses, parameters, activation, the audio path, the persisted state and the
 * editor's snapshot.
 */
#include "plugin/plugin.h"

#include <string.h>
#include <time.h>

#include "plugin/state.h"
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace Quaverly {

DEF_CLASS_IID(IPanelBridge)
DEF_CLASS_IID(IReceiverDiagnostics)

static_assert(static_cast<uint32_t>(kStateSize) == kStateBytes,
              "the persisted state is the codec's 49 bytes");

/* ---- small helpers ------------------------------------------------------ */

static bool switchOn(ParamValue value) { return value >= 0.5; }

static uint64 monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now); /* the vDSO answers it: no system call */
    return uint64(now.tv_sec) * 1000000000u + uint64(now.tv_nsec);
}

/* How far a host's block time may lie from this computer's monotonic clock
 * and still be taken as a reading of it: a host may stamp the time its
 * block is heard, a buffer or two ahead. A time further off is on some other
 * clock and is not used. */
static const uint64 kHostTimeTrustNs = 500000000u;

/* The host's time of this block on the monotonic clock, when it gives one
 * that reads as such; 0 when it gives none. Hosts that stamp their blocks
 * from the audio device's clock give steady times, free of the jitter with
 * which the system wakes their audio thread, and the stream's timing and
 * drift control are then as steady as the device. */
static uint64 hostBlockNs(const ProcessData &data) {
    const ProcessContext *context = data.processContext;
    if (!context || !(context->state & ProcessContext::kSystemTimeValid) ||
        context->systemTime <= 0)
        return 0;
    const uint64 host = uint64(context->systemTime), clock = monotonicNs();
    const uint64 apart = host > clock ? host - clock : clock - host;
    return apart <= kHostTimeTrustNs ? host : 0;
}

static bool copyStereoInput(ProcessData &data, float *outLeft, float *outRight, int32 frames,
                            uint64 &flags) {
    if (data.numInputs != 1 || !data.inputs) return false;
    AudioBusBuffers &in = data.inputs[0];
    if (in.numChannels != 2 || !in.channelBuffers32 || !in.channelBuffers32[0] ||
        !in.channelBuffers32[1])
        return false;
    float *outs[2] = {outLeft, outRight};
    for (int ch = 0; ch < 2; ch++) {
        const uint64 bit = uint64(1) << ch;
        if (in.silenceFlags & bit) {
            memset(outs[ch], 0, sizeof(float) * static_cast<size_t>(frames));
            flags |= bit;
        } else if (in.channelBuffers32[ch] != outs[ch]) {
            memcpy(outs[ch], in.channelBuffers32[ch], sizeof(float) * static_cast<size_t>(frames));
        }
    }
    return true;
}

/* ---- construction ------------------------------------------------------- */

Plugin::Plugin(bool isBX) : isBX(isBX) {}

Plugin::~Plugin() {
    std::lock_guard<std::mutex> lock(mutex);
    deactivate();
}

tresult PLUGIN_API Plugin::queryInterface(const TUID iid, void **obj) {
    QUERY_INTERFACE(iid, obj, IPanelBridge::iid, IPanelBridge)
    QUERY_INTERFACE(iid, obj, IReceiverDiagnostics::iid, IReceiverDiagnostics)
    return SingleComponentEffect::queryInterface(iid, obj);
}

tresult PLUGIN_API Plugin::initialize(FUnknown *context) {
    tresult result = SingleComponentEffect::initialize(context);
    if (result != kResultOk) return result;
    addAudioInput(STR16("Stereo In"), SpeakerArr::kStereo, kMain, BusInfo::kDefaultActive);
    addAudioOutput(STR16("Stereo Out"), SpeakerArr::kStereo, kMain, BusInfo::kDefaultActive);
    if (isBX)
        parameters.addParameter(STR16("Broadcast"), nullptr, 1, 0.0, ParameterInfo::kCanAutomate,
                                kBroadcastTag);
    parameters.addParameter(STR16("Bypass"), nullptr, 1, 0.0,
                            ParameterInfo::kCanAutomate | ParameterInfo::kIsBypass, kBypassTag);
    return result;
}

tresult PLUGIN_API Plugin::setBusArrangements(SpeakerArrangement *inputs, int32 numIns,
                                              SpeakerArrangement *outputs, int32 numOuts) {
    if (numIns != 1 || numOuts != 1 || !inputs || !outputs) return kResultFalse;
    if (inputs[0] != SpeakerArr::kStereo || outputs[0] != SpeakerArr::kStereo) return kResultFalse;
    return SingleComponentEffect::setBusArrangements(inputs, numIns, outputs, numOuts);
}

tresult PLUGIN_API Plugin::setProcessing(TBool) { return kResultOk; }

uint32 PLUGIN_API Plugin::getTailSamples() { return isBX ? kNoTail : kInfiniteTail; }

IPlugView *PLUGIN_API Plugin::createView(FIDString name) {
    if (!name || strcmp(name, ViewType::kEditor) != 0) return nullptr;
    return createPanel(*this);
}

/* ---- activation and parameters ------------------------------------------ */

tresult PLUGIN_API Plugin::setActive(TBool state) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!state) {
        deactivate();
        return kResultOk;
    }
    if (isBX) {
        if (!publisher) {
            publisher = bx_open(processSetup.sampleRate);
            bx_set_name(publisher, broadcastName);
            bx_set_identity(publisher, stationId);
            updatePublisher();
        }
    } else if (!receiver) {
        receiver = rx_open();
        qvrecv_prepare(receiver, processSetup.sampleRate); /* without it the mix is linear */
        if (selected[0]) qvrecv_want(receiver, selected, selectedName, "", 1);
    }
    return kResultOk;
}

/* The publisher's identifier, once it has one, is BX's from then on. */
void Plugin::keepStationId() {
    char sid[9];
    if (bx_identity(publisher, sid)) memcpy(stationId, sid, sizeof stationId);
}

void Plugin::deactivate() {
    keepStationId();
    bx_close(publisher);
    publisher = nullptr;
    qvrecv_destroy(receiver);
    receiver = nullptr;
}

tresult PLUGIN_API Plugin::setParamNormalized(ParamID tag, ParamValue value) {
    tresult result = SingleComponentEffect::setParamNormalized(tag, value);
    if (result != kResultOk) return result;
    std::lock_guard<std::mutex> lock(mutex);
    setControl(tag, value);
    updatePublisher();
    return result;
}

void Plugin::setControl(ParamID tag, ParamValue value) {
    if (tag == kBroadcastTag && isBX)
        broadcast.store(switchOn(value), std::memory_order_relaxed);
    else if (tag == kBypassTag)
        bypass.store(switchOn(value), std::memory_order_relaxed);
}

bool Plugin::enableRule() const {
    return broadcast.load(std::memory_order_relaxed) && !bypass.load(std::memory_order_relaxed) &&
           processSetup.processMode != kOffline;
}

/* Main thread: the publisher takes the switch in at once rather than at its
 * next look, which may be far off while broadcasting is off. */
void Plugin::updatePublisher() {
    bx_enable(publisher, enableRule());
    bx_wake(publisher);
}

void PLUGIN_API Plugin::setBroadcast(bool on) {
    const ParamValue value = on ? 1.0 : 0.0;
    beginEdit(kBroadcastTag);
    if (SingleComponentEffect::setParamNormalized(kBroadcastTag, value) == kResultOk) {
        std::lock_guard<std::mutex> lock(mutex);
        if (isBX) broadcast.store(on, std::memory_order_relaxed);
        updatePublisher();
    }
    performEdit(kBroadcastTag, value);
    endEdit(kBroadcastTag);
}

/* ---- audio path --------------------------------------------------------- */

tresult PLUGIN_API Plugin::process(ProcessData &data) {
    // 1. Parameter changes: the last point of each queue counts for the whole block.
    if (IParameterChanges *changes = data.inputParameterChanges) {
        const int32 queues = changes->getParameterCount();
        for (int32 q = 0; q < queues; q++) {
            IParamValueQueue *queue = changes->getParameterData(q);
            if (!queue) continue;
            const int32 points = queue->getPointCount();
            int32 offset = 0;
            ParamValue value = 0;
            if (points > 0 && queue->getPoint(points - 1, offset, value) == kResultOk)
                setControl(queue->getParameterId(), value);
        }
    }

    // 2. The publishing switch follows every block.
    const bool offline = data.processMode == kOffline;
    const bool enable = isBX && !offline && !bypass.load(std::memory_order_relaxed) &&
                        broadcast.load(std::memory_order_relaxed);
    bx_enable(publisher, enable);

    // 3. Shape check: only a stereo 32-bit output is touched.
    if (data.numSamples < 1 || data.numOutputs != 1 || !data.outputs) return kResultOk;
    AudioBusBuffers &out = data.outputs[0];
    if (out.numChannels != 2 || data.symbolicSampleSize != kSample32 || !out.channelBuffers32 ||
        !out.channelBuffers32[0] || !out.channelBuffers32[1])
        return kResultOk;
    const int32 frames = data.numSamples;
    float *left = out.channelBuffers32[0];
    float *right = out.channelBuffers32[1];

    // 4. Pass-through; anything but one stereo input gives silence.
    uint64 flags = 0;
    if (!copyStereoInput(data, left, right, frames, flags)) {
        memset(left, 0, sizeof(float) * static_cast<size_t>(frames));
        memset(right, 0, sizeof(float) * static_cast<size_t>(frames));
        flags = 3;
    }

    // 5. Broadcast capture of the pass-through audio.
    const uint64 blockNs = hostBlockNs(data);
    if (enable) bx_push_at(publisher, left, right, frames, blockNs);

    // 6. Visual feed: BX shows its track, RX the audio it receives (below).
    bool feedOn = false;
    if (!offline && feed.readerCount() != 0) {
        if (isBX) feed.push(left, right, frames, processSetup.sampleRate);
        feedOn = true;
    }

    // 7. Receiving.
    if (receiver && !offline && !bypass.load(std::memory_order_relaxed))
        receiveInto(out, frames, blockNs ? blockNs : monotonicNs(), feedOn, flags);

    // 8.
    out.silenceFlags = flags;
    return kResultOk;
}

void Plugin::receiveInto(AudioBusBuffers &out, int32 frames, uint64 blockNs, bool feedOn,
                         uint64 &flags) {
    float *left = out.channelBuffers32[0];
    float *right = out.channelBuffers32[1];
    for (int32 p = 0; p < frames;) {
        const int32 chunk = frames - p < kMixChunk ? frames - p : kMixChunk;
        memset(mixLeft, 0, sizeof(float) * static_cast<size_t>(chunk));
        memset(mixRight, 0, sizeof(float) * static_cast<size_t>(chunk));
        /* Each piece at its own time within the block, so the mixer sees
         * the host's one steady block and not several calls at once. */
        const uint64 pieceNs = blockNs + uint64(double(p) * 1e9 / processSetup.sampleRate);
        qvrecv_mix_at(receiver, mixLeft, mixRight, chunk, processSetup.sampleRate, pieceNs);
        if (feedOn) feed.push(mixLeft, mixRight, chunk, processSetup.sampleRate);
        for (int32 i = 0; i < chunk; i++) {
            left[p + i] += mixLeft[i];
            right[p + i] += mixRight[i];
            if (mixLeft[i] != 0.0f) flags &= ~uint64(1);
            if (mixRight[i] != 0.0f) flags &= ~uint64(2);
        }
        p += chunk;
    }
}

/* ---- persisted state ---------------------------------------------------- */

tresult PLUGIN_API Plugin::getState(IBStream *stream) {
    if (!stream) return kInvalidArgument;
    std::lock_guard<std::mutex> lock(mutex);
    SavedState state{};
    if (broadcast.load(std::memory_order_relaxed)) state.switches |= kSwitchBroadcast;
    if (bypass.load(std::memory_order_relaxed)) state.switches |= kSwitchBypass;
    if (isBX) keepStationId();
    memcpy(state.id, isBX ? stationId : selected, sizeof state.id);
    memcpy(state.name, isBX ? broadcastName : selectedName, sizeof state.name);
    uint8 bytes[kStateBytes];
    encodeState(state, bytes);
    int32 written = 0;
    if (stream->write(bytes, kStateBytes, &written) != kResultOk || written != kStateBytes)
        return kResultFalse;
    return kResultOk;
}

tresult PLUGIN_API Plugin::setState(IBStream *stream) {
    if (!stream) return kInvalidArgument;
    uint8 bytes[kStateBytes];
    int32 held = 0;
    while (held < static_cast<int32>(kStateBytes)) {
        int32 got = 0;
        if (stream->read(bytes + held, kStateBytes - held, &got) != kResultOk || got <= 0) break;
        held += got;
    }
    SavedState saved;
    if (!decodeState(bytes, static_cast<size_t>(held), saved)) return kResultFalse;
    const uint32 switches = saved.switches;
    const char *id = saved.id;
    const char *name = saved.name;

    // Everything is validated: from here on the state is applied.
    if (isBX) {
        setStationId(id);
        setBroadcastName(name);
        setParamNormalized(kBroadcastTag, (switches & kSwitchBroadcast) ? 1.0 : 0.0);
    } else {
        QvRecvInfo source{};
        memcpy(source.sid, id, sizeof source.sid);
        memcpy(source.an, name, sizeof source.an);
        selectSource(&source);
    }
    setParamNormalized(kBypassTag, (switches & kSwitchBypass) ? 1.0 : 0.0);
    return kResultOk;
}

/* ---- editor operations -------------------------------------------------- */

void Plugin::setStationId(const char *id) {
    std::lock_guard<std::mutex> lock(mutex);
    snprintf(stationId, sizeof stationId, "%s", id);
    bx_set_identity(publisher, stationId); // taken at the next switch-on, as the name is
}

bool PLUGIN_API Plugin::setBroadcastName(const char *text) {
    char cleaned[32];
    cleanStationName(text, cleaned);
    std::lock_guard<std::mutex> lock(mutex);
    if (strcmp(cleaned, broadcastName) == 0) return false;
    memcpy(broadcastName, cleaned, sizeof broadcastName);
    bx_set_name(publisher, broadcastName);
    return true;
}

void PLUGIN_API Plugin::selectSource(const QvRecvInfo *source) {
    if (isBX) return; // BX receives nothing: its state's identifier is its own station's
    std::lock_guard<std::mutex> lock(mutex);
    if (source && strncmp(source->sid, selected, sizeof selected) == 0) return;
    if (selected[0]) qvrecv_want(receiver, selected, selectedName, "", 0);
    memset(selected, 0, sizeof selected);
    memset(selectedName, 0, sizeof selectedName);
    if (source && source->sid[0]) {
        memcpy(selected, source->sid, sizeof selected);
        memcpy(selectedName, source->an, sizeof selectedName);
        selected[sizeof selected - 1] = 0;
        selectedName[sizeof selectedName - 1] = 0;
        char device[sizeof source->dev];
        memcpy(device, source->dev, sizeof device);
        device[sizeof device - 1] = 0;
        qvrecv_want(receiver, selected, selectedName, device, 1);
    }
}

PanelState PLUGIN_API Plugin::panelState() {
    std::lock_guard<std::mutex> lock(mutex);
    PanelState state;
    memset(&state, 0, sizeof state);
    state.armed = broadcast.load(std::memory_order_relaxed);
    if (isBX)
        state.status =
            publisher ? bx_status(publisher) : (state.armed ? BX_STATUS_NOTHING : BX_STATUS_OFF);
    state.sourceCount = qvrecv_list(receiver, state.sources, QVRECV_MAX_SOURCES);
    if (state.sourceCount < 0) state.sourceCount = 0;
    memcpy(state.selected, selected, sizeof state.selected);
    memcpy(state.selectedName, selectedName, sizeof state.selectedName);
    memcpy(state.broadcastName, broadcastName, sizeof state.broadcastName);
    return state;
}

/* ---- host tools ----------------------------------------------------------- */

int32 PLUGIN_API Plugin::receiverDiagnostics(QvRecvDiag *out, int32 capacity) {
    std::lock_guard<std::mutex> lock(mutex);
    return qvrecv_diagnose(receiver, out, capacity);
}

} // namespace Quaverly
