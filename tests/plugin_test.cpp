/* Tests of the effect component behind "Quaverly BX" and "Quaverly RX": the
 * factory, the audio path, parameters, the persisted state, the editor's
 * operations, and the audio thread's freedom from allocation and locks.
 *
 * The component drives the real engines. Calls into them are observed with
 * linker wraps (-Wl,--wrap): each spy records the call and forwards it to the
 * real engine function. Received audio comes from a real station on a local
 * probe port, fed with a tone, which the RX component discovers and connects
 * to over loopback.
 */
#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/plugin.h"
#include "pluginterfaces/base/funknownimpl.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"
#include "public.sdk/source/common/memorystream.h"
#include "public.sdk/source/main/pluginfactory.h"
#include "public.sdk/source/vst/hosting/parameterchanges.h"
#include "stream/stream.h"
#include "support/eventually.h"
#include "support/paced.h"
#include "support/rt_guard.h"
#include "support/station_feeder.h"

using namespace Steinberg;
using namespace Steinberg::Vst;
using Quaverly::PanelState;
using Quaverly::Plugin;

extern "C" IPluginFactory *PLUGIN_API GetPluginFactory();

/* ---- spies on the engine calls ------------------------------------------ */

struct WantCall {
    std::string sid, an, dev;
    int want;
};

struct EngineSpy {
    std::atomic<bool> on{false}; // record only while a test asks; never during the counting test
    std::vector<int> enables;
    int pushes = 0;
    int32_t pushedFrames = 0;
    std::vector<int32_t> mixFrames;
    std::vector<uint64_t> pushTimes; /* the block time of each push, 0 for none */
    std::vector<uint64_t> mixTimes;  /* and of each mix */
    std::vector<WantCall> wants;
    std::vector<std::string> names;

    void reset() {
        enables.clear();
        pushes = 0;
        pushedFrames = 0;
        mixFrames.clear();
        pushTimes.clear();
        mixTimes.clear();
        wants.clear();
        names.clear();
        on.store(true);
    }
};
static EngineSpy gSpy;

extern "C" {
void __real_bx_enable(BxPublisher *, int);
void __real_bx_push_at(BxPublisher *, const float *, const float *, int32_t, uint64_t);
void __real_bx_set_name(BxPublisher *, const char *);
void __real_qvrecv_mix_at(QvRecv *, float *, float *, int32_t, double, uint64_t);
void __real_qvrecv_want(QvRecv *, const char *, const char *, const char *, int);

void __wrap_bx_enable(BxPublisher *p, int on) {
    if (gSpy.on.load(std::memory_order_relaxed)) gSpy.enables.push_back(on);
    __real_bx_enable(p, on);
}
void __wrap_bx_push_at(BxPublisher *p, const float *l, const float *r, int32_t frames,
                       uint64_t block_ns) {
    if (gSpy.on.load(std::memory_order_relaxed)) {
        gSpy.pushes++;
        gSpy.pushedFrames += frames;
        gSpy.pushTimes.push_back(block_ns);
    }
    __real_bx_push_at(p, l, r, frames, block_ns);
}
void __wrap_bx_set_name(BxPublisher *p, const char *name) {
    if (gSpy.on.load(std::memory_order_relaxed)) gSpy.names.push_back(name ? name : "(null)");
    __real_bx_set_name(p, name);
}
void __wrap_qvrecv_mix_at(QvRecv *r, float *l, float *rr, int32_t frames, double rate,
                          uint64_t block_ns) {
    if (gSpy.on.load(std::memory_order_relaxed)) {
        gSpy.mixFrames.push_back(frames);
        gSpy.mixTimes.push_back(block_ns);
    }
    __real_qvrecv_mix_at(r, l, rr, frames, rate, block_ns);
}
void __wrap_qvrecv_want(QvRecv *r, const char *sid, const char *an, const char *dev, int want) {
    if (gSpy.on.load(std::memory_order_relaxed))
        gSpy.wants.push_back(
            {sid ? sid : "(null)", an ? an : "(null)", dev ? dev : "(null)", want});
    __real_qvrecv_want(r, sid, an, dev, want);
}
} // extern "C"

/* ---- helpers ------------------------------------------------------------ */

namespace {

const double kRate = 48000.0;

IPtr<Plugin> makePlugin(bool isBX, double rate = kRate, ProcessModes mode = kRealtime) {
    IPtr<Plugin> plugin = owned(new Plugin(isBX));
    EXPECT_EQ(plugin->initialize(nullptr), kResultOk);
    ProcessSetup setup{mode, kSample32, 8192, rate};
    EXPECT_EQ(plugin->setupProcessing(setup), kResultOk);
    return plugin;
}

std::vector<unsigned char> savedState(Plugin &plugin) {
    MemoryStream stream;
    EXPECT_EQ(plugin.getState(&stream), kResultOk);
    const unsigned char *data = reinterpret_cast<const unsigned char *>(stream.getData());
    return std::vector<unsigned char>(data, data + stream.getSize());
}

tresult restore(Plugin &plugin, const std::vector<unsigned char> &bytes) {
    std::vector<unsigned char> copy = bytes;
    MemoryStream stream(copy.data(), static_cast<TSize>(copy.size()));
    return plugin.setState(&stream);
}

uint32_t switchesOf(Plugin &plugin) {
    std::vector<unsigned char> s = savedState(plugin);
    return s.size() >= 8
               ? uint32_t(s[4]) | uint32_t(s[5]) << 8 | uint32_t(s[6]) << 16 | uint32_t(s[7]) << 24
               : 0xFFFFFFFFu;
}

/* One process call's buffers: input buses of chosen widths and one output
 * bus (or none), filled with recognisable values. */
struct Block {
    int frames;
    std::vector<std::vector<float>> inputs[2]; // per input bus, per channel
    std::vector<std::vector<float>> outputs;   // per output channel
    std::vector<float *> inPointers[2];
    std::vector<float *> outPointers;
    AudioBusBuffers inBuses[2]{};
    AudioBusBuffers outBus{};
    ParameterChanges changes{4};
    ProcessData data{};

    Block(int frames, std::vector<int> inputWidths = {2}, int outputWidth = 2,
          bool hasOutput = true)
        : frames(frames) {
        const size_t room = static_cast<size_t>(frames > 0 ? frames : 1);
        for (size_t b = 0; b < inputWidths.size(); b++) {
            for (int ch = 0; ch < inputWidths[b]; ch++) {
                inputs[b].emplace_back(room);
                for (size_t i = 0; i < room; i++)
                    inputs[b][ch][i] = 0.25f * sinf(0.05f * static_cast<float>(i) + ch) + 0.01f;
            }
            for (auto &channel : inputs[b]) inPointers[b].push_back(channel.data());
            inBuses[b].numChannels = inputWidths[b];
            inBuses[b].channelBuffers32 = inPointers[b].data();
        }
        for (int ch = 0; ch < outputWidth; ch++)
            outputs.emplace_back(room, 7.0f); // a sentinel no path writes
        for (auto &channel : outputs) outPointers.push_back(channel.data());
        outBus.numChannels = outputWidth;
        outBus.channelBuffers32 = outPointers.data();
        outBus.silenceFlags = 0xABCD;
        data.processMode = kRealtime;
        data.symbolicSampleSize = kSample32;
        data.numSamples = frames;
        data.numInputs = static_cast<int32>(inputWidths.size());
        data.inputs = inputWidths.empty() ? nullptr : inBuses;
        data.numOutputs = hasOutput ? 1 : 0;
        data.outputs = hasOutput ? &outBus : nullptr;
        data.inputParameterChanges = &changes;
    }

    void addPoint(ParamID tag, double value, int32 offset = 0) {
        int32 index = 0;
        IParamValueQueue *queue = changes.addParameterData(tag, index);
        ASSERT_NE(queue, nullptr);
        queue->addPoint(offset, value, index);
    }

    float out(int ch, int i) const {
        return outputs[static_cast<size_t>(ch)][static_cast<size_t>(i)];
    }
    float in(int ch, int i) const {
        return inputs[0][static_cast<size_t>(ch)][static_cast<size_t>(i)];
    }
    bool outputUntouched() const {
        for (const auto &channel : outputs)
            for (float v : channel)
                if (v != 7.0f) return false;
        return outBus.silenceFlags == 0xABCD;
    }
    bool outputSilent(int ch) const {
        for (int i = 0; i < frames; i++)
            if (out(ch, i) != 0.0f) return false;
        return true;
    }
};

/* Records begin/perform/end edit calls as a host would receive them. */
class EditRecorder : public U::ImplementsNonDestroyable<U::Directly<IComponentHandler>> {
public:
    std::vector<std::string> calls;
    tresult PLUGIN_API beginEdit(ParamID id) override {
        calls.push_back("begin " + std::to_string(id));
        return kResultOk;
    }
    tresult PLUGIN_API performEdit(ParamID id, ParamValue value) override {
        calls.push_back("perform " + std::to_string(id) + " " + std::to_string(value));
        return kResultOk;
    }
    tresult PLUGIN_API endEdit(ParamID id) override {
        calls.push_back("end " + std::to_string(id));
        return kResultOk;
    }
    tresult PLUGIN_API restartComponent(int32) override { return kResultOk; }
};

} // namespace

/* ---- factory ------------------------------------------------------------ */

TEST(PluginFactoryTest, SecondCallReturnsTheSameFactoryWithAnotherReference) {
    IPluginFactory *first = GetPluginFactory();
    IPluginFactory *second = GetPluginFactory();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->addRef(), 3u);
    first->release();
    second->release();
    first->release();
}

TEST(PluginFactoryTest, DescribesVendorAndBothClassesInOrder) {
    IPtr<IPluginFactory> factory = owned(GetPluginFactory());
    PFactoryInfo info{};
    ASSERT_EQ(factory->getFactoryInfo(&info), kResultOk);
    EXPECT_STREQ(info.vendor, "Quaverly");
    EXPECT_STREQ(info.email, "");
    EXPECT_EQ(info.flags, 16);
    ASSERT_EQ(factory->countClasses(), 2);

    auto factory2 = U::cast<IPluginFactory2>(factory);
    ASSERT_TRUE(factory2);
    const char *names[] = {"Quaverly BX", "Quaverly RX"};
    PClassInfo2 classes[2]{};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(factory2->getClassInfo2(i, &classes[i]), kResultOk);
        EXPECT_STREQ(classes[i].name, names[i]);
        EXPECT_STREQ(classes[i].category, "Audio Module Class");
        EXPECT_STREQ(classes[i].subCategories, "Fx|Tools");
        EXPECT_STREQ(classes[i].version, "1.0.7");
        EXPECT_STREQ(classes[i].sdkVersion, kVstVersionString);
        EXPECT_STREQ(classes[i].vendor, "");
        EXPECT_EQ(classes[i].cardinality, PClassInfo::kManyInstances);
        EXPECT_EQ(classes[i].classFlags, 0u);
    }
    EXPECT_NE(memcmp(classes[0].cid, classes[1].cid, sizeof(TUID)), 0);
}

struct ExpectedParameter {
    ParamID id;
    const char *title;
    int32 flags;
};

TEST(PluginFactoryTest, EachClassCreatesAComponentWithItsParameters) {
    const std::vector<ExpectedParameter> bx = {
        {0, "Broadcast", ParameterInfo::kCanAutomate},
        {1, "Bypass", ParameterInfo::kCanAutomate | ParameterInfo::kIsBypass}};
    const std::vector<ExpectedParameter> rx = {
        {1, "Bypass", ParameterInfo::kCanAutomate | ParameterInfo::kIsBypass}};
    const std::vector<ExpectedParameter> *expected[2] = {&bx, &rx};

    IPtr<IPluginFactory> factory = owned(GetPluginFactory());
    for (int32 c = 0; c < 2; c++) {
        SCOPED_TRACE(c);
        PClassInfo info{};
        ASSERT_EQ(factory->getClassInfo(c, &info), kResultOk);
        IComponent *raw = nullptr;
        ASSERT_EQ(
            factory->createInstance(info.cid, IComponent::iid, reinterpret_cast<void **>(&raw)),
            kResultOk);
        IPtr<IComponent> component = owned(raw);
        ASSERT_EQ(component->initialize(nullptr), kResultOk);
        auto controller = U::cast<IEditController>(component);
        ASSERT_TRUE(controller);
        ASSERT_EQ(controller->getParameterCount(), static_cast<int32>(expected[c]->size()));
        for (int32 i = 0; i < controller->getParameterCount(); i++) {
            ParameterInfo p{};
            ASSERT_EQ(controller->getParameterInfo(i, p), kResultOk);
            const ExpectedParameter &e = (*expected[c])[static_cast<size_t>(i)];
            EXPECT_EQ(p.id, e.id);
            char title[128] = {};
            for (int k = 0; k < 127 && p.title[k]; k++) title[k] = static_cast<char>(p.title[k]);
            EXPECT_STREQ(title, e.title);
            EXPECT_EQ(p.stepCount, 1);
            EXPECT_EQ(p.defaultNormalizedValue, 0.0);
            EXPECT_EQ(p.flags, e.flags);
            EXPECT_EQ(p.units[0], 0);
            EXPECT_EQ(p.shortTitle[0], 0);
        }
        EXPECT_EQ(component->getBusCount(kAudio, kInput), 1);
        EXPECT_EQ(component->getBusCount(kAudio, kOutput), 1);
        auto processor = U::cast<IAudioProcessor>(component);
        ASSERT_TRUE(processor);
        EXPECT_EQ(processor->getTailSamples(), c == 0 ? kNoTail : kInfiniteTail);
        EXPECT_EQ(component->terminate(), kResultOk);
    }
}

/* ---- the bundle's exports ------------------------------------------------
 * The built bundle exports the module entry points and every function its
 * modules mark QV_EXPORT, and nothing else. */

static std::set<std::string> markedFunctions() {
    std::set<std::string> names;
    // A marked function or data declaration: the name before "(", "[" or ";".
    const std::regex declaration(R"(QV_EXPORT\s+[^;()\[]*?\b(\w+)\s*[(\[;])");
    const std::filesystem::path top =
        std::filesystem::path(QV_TEST_DATA).parent_path().parent_path();
    std::stringstream dirs(QV_EXPORT_DIRS); // the bundle's modules and plugin/, from CMake
    for (std::string dir; std::getline(dirs, dir, ',');) {
        if (!std::filesystem::is_directory(top / dir)) continue;
        for (const auto &entry : std::filesystem::directory_iterator(top / dir)) {
            if (entry.path().extension() != ".h" || entry.path().filename() == "export.h") continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            const std::string source = text.str();
            for (std::sregex_iterator m(source.begin(), source.end(), declaration), end; m != end;
                 ++m)
                names.insert((*m)[1]);
        }
    }
    return names;
}

TEST(PluginBundleTest, ExportsOnlyEntryPointsAndMarkedFunctions) {
    const std::string library = std::string(QV_BUNDLE) + "/Contents/x86_64-linux/Quaverly.so";
    ASSERT_TRUE(std::filesystem::exists(library)) << library;
    FILE *nm = popen(("nm -D --defined-only '" + library + "'").c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> exported;
    char line[1024];
    while (fgets(line, sizeof line, nm)) {
        char address[64], type[8], name[900];
        if (sscanf(line, "%63s %7s %899s", address, type, name) != 3) continue;
        // Sanitizer builds add their own bookkeeping and hooks (__odr_asan.*, __tsan_*).
        const std::string symbol = name;
        if (symbol.rfind("__odr_asan", 0) == 0 || symbol.rfind("__tsan_", 0) == 0 ||
            symbol.rfind("__asan_", 0) == 0 || symbol.rfind("__ubsan_", 0) == 0)
            continue;
        exported.insert(symbol);
    }
    ASSERT_EQ(pclose(nm), 0);

    std::set<std::string> expected = markedFunctions();
    ASSERT_GT(expected.size(), 20u); // the engines' headers were found
    for (const char *entry : {"GetPluginFactory", "ModuleEntry", "ModuleExit"})
        expected.insert(entry);
    for (const std::string &name : exported)
        EXPECT_TRUE(expected.count(name)) << "exported but not marked: " << name;
    for (const std::string &name : expected)
        EXPECT_TRUE(exported.count(name)) << "marked but not exported: " << name;
}

// Hosts load the bundle with only the system's usual libraries present: the
// picture writer of the tools and tests (libpng) is no part of it.
TEST(PluginBundleTest, NeedsNoImageLibrary) {
    const std::string library = std::string(QV_BUNDLE) + "/Contents/x86_64-linux/Quaverly.so";
    FILE *readelf = popen(("readelf -d '" + library + "'").c_str(), "r");
    ASSERT_NE(readelf, nullptr);
    std::vector<std::string> needed;
    char line[1024];
    while (fgets(line, sizeof line, readelf)) {
        const char *tag = strstr(line, "(NEEDED)");
        const char *open = tag ? strchr(tag, '[') : nullptr;
        const char *close = open ? strchr(open, ']') : nullptr;
        if (close) needed.emplace_back(open + 1, close);
    }
    ASSERT_EQ(pclose(readelf), 0);
    ASSERT_FALSE(needed.empty()); // the dynamic section was read
    for (const std::string &lib : needed) EXPECT_EQ(lib.find("libpng"), std::string::npos) << lib;
}

/* ---- buses and parameters ----------------------------------------------- */

struct ArrangementCase {
    const char *what;
    std::vector<SpeakerArrangement> inputs, outputs;
    tresult expected;
};

TEST(PluginComponentTest, AcceptsOnlyOneStereoInputAndOneStereoOutput) {
    const ArrangementCase cases[] = {
        {"stereo to stereo", {SpeakerArr::kStereo}, {SpeakerArr::kStereo}, kResultOk},
        {"stereo to mono", {SpeakerArr::kStereo}, {SpeakerArr::kMono}, kResultFalse},
        {"mono to stereo", {SpeakerArr::kMono}, {SpeakerArr::kStereo}, kResultFalse},
        {"two inputs",
         {SpeakerArr::kStereo, SpeakerArr::kStereo},
         {SpeakerArr::kStereo},
         kResultFalse},
        {"no input", {}, {SpeakerArr::kStereo}, kResultFalse},
        {"two outputs",
         {SpeakerArr::kStereo},
         {SpeakerArr::kStereo, SpeakerArr::kStereo},
         kResultFalse},
        {"surround", {SpeakerArr::k51}, {SpeakerArr::k51}, kResultFalse},
    };
    for (bool isBX : {true, false}) {
        IPtr<Plugin> plugin = makePlugin(isBX);
        for (const ArrangementCase &c : cases) {
            SCOPED_TRACE(c.what);
            auto inputs = c.inputs;
            auto outputs = c.outputs;
            EXPECT_EQ(plugin->setBusArrangements(inputs.data(), static_cast<int32>(inputs.size()),
                                                 outputs.data(),
                                                 static_cast<int32>(outputs.size())),
                      c.expected);
            SpeakerArrangement kept = 0;
            EXPECT_EQ(plugin->getBusArrangement(kOutput, 0, kept), kResultOk);
            EXPECT_EQ(kept, SpeakerArr::kStereo);
        }
        plugin->terminate();
    }
}

struct SwitchCase {
    double value;
    bool on;
};

TEST(PluginComponentTest, AValueOfOneHalfOrMoreTurnsASwitchOn) {
    const SwitchCase cases[] = {{0.0, false}, {0.49, false}, {0.4999999, false},
                                {0.5, true},  {0.8, true},   {1.0, true}};
    IPtr<Plugin> plugin = makePlugin(true);
    for (const SwitchCase &c : cases) {
        SCOPED_TRACE(c.value);
        // Through the controller...
        ASSERT_EQ(plugin->setParamNormalized(Quaverly::kBroadcastTag, c.value), kResultOk);
        ASSERT_EQ(plugin->setParamNormalized(Quaverly::kBypassTag, c.value), kResultOk);
        EXPECT_EQ(switchesOf(*plugin), c.on ? 3u : 0u);
        // ...and through the audio path.
        plugin->setParamNormalized(Quaverly::kBroadcastTag, c.on ? 0.0 : 1.0);
        plugin->setParamNormalized(Quaverly::kBypassTag, c.on ? 0.0 : 1.0);
        Block block(64);
        block.addPoint(Quaverly::kBroadcastTag, c.value);
        block.addPoint(Quaverly::kBypassTag, c.value);
        plugin->process(block.data);
        EXPECT_EQ(switchesOf(*plugin), c.on ? 3u : 0u);
    }
    plugin->terminate();
}

TEST(PluginComponentTest, RXHasNoBroadcastSwitch) {
    IPtr<Plugin> plugin = makePlugin(false);
    EXPECT_EQ(plugin->setParamNormalized(Quaverly::kBroadcastTag, 1.0), kResultFalse);
    Block block(64);
    block.addPoint(Quaverly::kBroadcastTag, 1.0);
    plugin->process(block.data);
    EXPECT_EQ(switchesOf(*plugin), 0u);
    EXPECT_FALSE(plugin->panelState().armed);
    plugin->terminate();
}

TEST(PluginComponentTest, OnlyTheLastPointOfABlockCounts) {
    IPtr<Plugin> plugin = makePlugin(true);
    gSpy.reset();
    Block block(256);
    block.addPoint(Quaverly::kBroadcastTag, 0.8, 0);
    block.addPoint(Quaverly::kBroadcastTag, 0.2, 128);
    plugin->process(block.data);
    gSpy.on = false;
    ASSERT_EQ(gSpy.enables.size(), 1u);
    EXPECT_EQ(gSpy.enables[0], 0);
    EXPECT_EQ(gSpy.pushes, 0);
    EXPECT_EQ(switchesOf(*plugin), 0u);
    plugin->terminate();
}

/* ---- the audio path ----------------------------------------------------- */

struct InputShapeCase {
    const char *what;
    std::vector<int> inputWidths;
};

TEST(PluginAudioTest, BXWithoutOneStereoInputOutputsFlaggedSilence) {
    const InputShapeCase cases[] = {
        {"no input bus", {}}, {"mono input", {1}}, {"two input buses", {2, 2}}};
    for (const InputShapeCase &c : cases) {
        SCOPED_TRACE(c.what);
        IPtr<Plugin> plugin = makePlugin(true);
        plugin->setParamNormalized(Quaverly::kBroadcastTag, 1.0);
        gSpy.reset();
        Block block(300, c.inputWidths);
        plugin->process(block.data);
        gSpy.on = false;
        EXPECT_TRUE(block.outputSilent(0));
        EXPECT_TRUE(block.outputSilent(1));
        EXPECT_EQ(block.outBus.silenceFlags, 3u);
        // The silence is what gets published.
        EXPECT_EQ(gSpy.pushes, 1);
        plugin->terminate();
    }
}

TEST(PluginAudioTest, StereoInputPassesThroughAndSilentFlagZeroesItsChannel) {
    struct Case {
        uint64 inFlags;
        bool leftSilent, rightSilent;
    } cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}};
    for (bool isBX : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(isBX) + " flags " + std::to_string(c.inFlags));
            IPtr<Plugin> plugin = makePlugin(isBX);
            Block block(200);
            block.inBuses[0].silenceFlags = c.inFlags; // the buffers hold non-zero "garbage"
            plugin->process(block.data);
            for (int ch = 0; ch < 2; ch++) {
                const bool silent = ch == 0 ? c.leftSilent : c.rightSilent;
                for (int i = 0; i < block.frames; i++)
                    ASSERT_EQ(block.out(ch, i), silent ? 0.0f : block.in(ch, i))
                        << "channel " << ch << " frame " << i;
            }
            EXPECT_EQ(block.outBus.silenceFlags, c.inFlags);
            plugin->terminate();
        }
    }
}

TEST(PluginAudioTest, InPlaceProcessingKeepsTheAudio) {
    IPtr<Plugin> plugin = makePlugin(true);
    Block block(128);
    std::vector<float> original = block.inputs[0][0];
    block.outPointers[0] = block.inPointers[0][0];
    block.outPointers[1] = block.inPointers[0][1];
    plugin->process(block.data);
    EXPECT_EQ(block.inputs[0][0], original);
    EXPECT_EQ(block.outBus.silenceFlags, 0u);
    plugin->terminate();
}

struct UntouchedCase {
    const char *what;
    int frames;
    int outputWidth;
    bool hasOutput;
};

TEST(PluginAudioTest, EmptyOrOddBlocksLeaveTheOutputYetApplyParameters) {
    const UntouchedCase cases[] = {{"zero samples", 0, 2, true},
                                   {"mono output", 64, 1, true},
                                   {"three output channels", 64, 3, true},
                                   {"no output bus", 64, 2, false}};
    for (const UntouchedCase &c : cases) {
        SCOPED_TRACE(c.what);
        IPtr<Plugin> plugin = makePlugin(true);
        gSpy.reset();
        Block block(c.frames, {2}, c.outputWidth, c.hasOutput);
        block.addPoint(Quaverly::kBroadcastTag, 1.0);
        plugin->process(block.data);
        Block second(c.frames, {2}, c.outputWidth, c.hasOutput);
        second.addPoint(Quaverly::kBypassTag, 1.0);
        plugin->process(second.data);
        gSpy.on = false;
        EXPECT_TRUE(block.outputUntouched());
        EXPECT_TRUE(second.outputUntouched());
        EXPECT_EQ(switchesOf(*plugin), 3u);
        // The publishing switch followed both blocks: on, then off by bypass.
        EXPECT_EQ(gSpy.enables, (std::vector<int>{1, 0}));
        EXPECT_EQ(gSpy.pushes, 0);
        plugin->terminate();
    }
}

struct PublishCase {
    const char *what;
    bool broadcast, bypass;
    ProcessModes mode;
    bool publishes;
};

TEST(PluginAudioTest, BXPublishesOnlyWhileBroadcastingUnbypassedAndNotOffline) {
    const PublishCase cases[] = {
        {"broadcast", true, false, kRealtime, true},
        {"prefetch", true, false, kPrefetch, true},
        {"broadcast off", false, false, kRealtime, false},
        {"bypassed", true, true, kRealtime, false},
        {"offline", true, false, kOffline, false},
    };
    for (const PublishCase &c : cases) {
        SCOPED_TRACE(c.what);
        IPtr<Plugin> plugin = makePlugin(true, kRate, c.mode);
        plugin->setParamNormalized(Quaverly::kBroadcastTag, c.broadcast);
        plugin->setParamNormalized(Quaverly::kBypassTag, c.bypass);
        VisualFeed &feed = plugin->visualFeed();
        feed.attach();
        const uint64_t before = feed.written.load();
        gSpy.reset();
        Block block(256);
        block.data.processMode = c.mode;
        plugin->process(block.data);
        gSpy.on = false;
        ASSERT_EQ(gSpy.enables.size(), 1u);
        EXPECT_EQ(gSpy.enables[0], c.publishes);
        EXPECT_EQ(gSpy.pushes, c.publishes ? 1 : 0);
        EXPECT_EQ(gSpy.pushedFrames, c.publishes ? 256 : 0);
        // Bypass never stops the pass-through; the editor's feed stops only offline.
        EXPECT_EQ(block.out(0, 10), block.in(0, 10));
        EXPECT_EQ(feed.written.load() - before, c.mode == kOffline ? 0u : 256u);
        feed.detach();
        plugin->terminate();
    }
}

TEST(PluginAudioTest, FeedIsPushedOnlyWhileAnEditorReads) {
    IPtr<Plugin> plugin = makePlugin(true);
    VisualFeed &feed = plugin->visualFeed();
    Block block(100);
    plugin->process(block.data);
    EXPECT_EQ(feed.written.load(), 0u);
    feed.attach();
    plugin->process(block.data);
    EXPECT_EQ(feed.written.load(), 100u);
    float left[VisualFeed::kViewFrames], right[VisualFeed::kViewFrames], peaks[2];
    uint64_t cursor = 0;
    float rate = 0;
    ASSERT_TRUE(feed.pull(left, right, cursor, rate, peaks));
    EXPECT_EQ(left[VisualFeed::kViewFrames - 1], block.in(0, 99));
    EXPECT_EQ(rate, 48000.0f);
    feed.detach();
    plugin->terminate();
}

TEST(PluginAudioTest, RXReceivesInChunksOfAtMost512Frames) {
    struct Case {
        int frames;
        std::vector<int32_t> chunks;
    } cases[] = {{1300, {512, 512, 276}},
                 {512, {512}},
                 {513, {512, 1}},
                 {1, {1}},
                 {2048, {512, 512, 512, 512}}};
    IPtr<Plugin> plugin = makePlugin(false);
    plugin->setActive(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frames);
        gSpy.reset();
        Block block(c.frames);
        plugin->process(block.data);
        gSpy.on = false;
        EXPECT_EQ(gSpy.mixFrames, c.chunks);
    }
    plugin->setActive(false);
    plugin->terminate();
}

/* A host's block time is passed on when it reads as this computer's
 * monotonic clock; RX's pieces of one block follow it at the sample rate,
 * and without a usable host time RX stamps the block with the clock. */
TEST(PluginAudioTest, TheHostsBlockTimeReachesBothEndsWhenItIsOnThisClock) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t now = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    struct Case {
        const char *what;
        bool valid;
        int64_t systemTime;
        bool used;
    } cases[] = {
        {"steady time, just behind the clock", true, now - 3000000, true},
        {"time a buffer ahead", true, now + 200000000, true},
        {"no time", false, now, false},
        {"time on another clock", true, now + 5000000000LL, false},
        {"zero", true, 0, false},
    };
    IPtr<Plugin> bx = makePlugin(true);
    bx->setParamNormalized(Quaverly::kBroadcastTag, 1);
    IPtr<Plugin> rx = makePlugin(false);
    rx->setActive(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ProcessContext context{};
        context.sampleRate = kRate;
        context.state = c.valid ? ProcessContext::kSystemTimeValid : 0;
        context.systemTime = c.systemTime;
        gSpy.reset();
        Block block(1300);
        block.data.processContext = &context;
        bx->process(block.data);
        rx->process(block.data);
        gSpy.on = false;
        ASSERT_EQ(gSpy.pushTimes.size(), 1u);
        ASSERT_EQ(gSpy.mixTimes.size(), 3u);
        EXPECT_EQ(gSpy.pushTimes[0], c.used ? uint64_t(c.systemTime) : 0u);
        const int64_t first = int64_t(gSpy.mixTimes[0]);
        if (c.used)
            EXPECT_EQ(first, c.systemTime);
        else
            EXPECT_NEAR(double(first - now), 0.0, 5e9);         /* the clock, read after now */
        EXPECT_EQ(int64_t(gSpy.mixTimes[1]) - first, 10666666); /* 512 frames at 48 kHz */
        EXPECT_EQ(int64_t(gSpy.mixTimes[2]) - first, 21333333);
    }
    rx->setActive(false);
    rx->terminate();
    bx->terminate();
}

TEST(PluginAudioTest, RXMixesNothingWhenBypassedOfflineOrInactive) {
    struct Case {
        const char *what;
        bool active, bypass;
        ProcessModes mode;
        size_t mixes;
    } cases[] = {{"active", true, false, kRealtime, 1},
                 {"bypassed", true, true, kRealtime, 0},
                 {"offline", true, false, kOffline, 0},
                 {"inactive", false, false, kRealtime, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        IPtr<Plugin> plugin = makePlugin(false, kRate, c.mode);
        plugin->setParamNormalized(Quaverly::kBypassTag, c.bypass);
        plugin->setActive(c.active);
        plugin->visualFeed().attach();
        gSpy.reset();
        Block block(300);
        block.data.processMode = c.mode;
        plugin->process(block.data);
        gSpy.on = false;
        EXPECT_EQ(gSpy.mixFrames.size(), c.mixes);
        EXPECT_EQ(gSpy.enables, (std::vector<int>{0}));
        // RX's editor sees only the received audio, in the chunks it mixes.
        EXPECT_EQ(plugin->visualFeed().written.load(), c.mixes ? 300u : 0u);
        EXPECT_EQ(block.out(1, 299), block.in(1, 299));
        plugin->visualFeed().detach();
        plugin->setActive(false);
        plugin->terminate();
    }
}

TEST(PluginComponentTest, CreateViewGivesNoViewForOtherNames) {
    IPtr<Plugin> plugin = makePlugin(true);
    for (const char *name : {"", "Editor", "editors", "generic"}) {
        SCOPED_TRACE(name);
        IPlugView *view = plugin->createView(name);
        EXPECT_EQ(view, nullptr);
        if (view) view->release();
    }
    EXPECT_EQ(plugin->createView(nullptr), nullptr);
    plugin->terminate();
}

/* ---- activation --------------------------------------------------------- */

TEST(PluginLifecycleTest, BXActivationOpensThePublisherWithNameAndSwitch) {
    IPtr<Plugin> plugin = makePlugin(true);
    plugin->setBroadcastName("Desk");
    plugin->setParamNormalized(Quaverly::kBroadcastTag, 1.0);
    EXPECT_EQ(plugin->panelState().status, BX_STATUS_NOTHING);
    gSpy.reset();
    plugin->setActive(true);
    gSpy.on = false;
    EXPECT_EQ(gSpy.names, (std::vector<std::string>{"Desk"}));
    EXPECT_EQ(gSpy.enables, (std::vector<int>{1}));
    EXPECT_NE(plugin->panelState().status, BX_STATUS_NOTHING);
    // A second activation keeps the publisher it has.
    gSpy.reset();
    plugin->setActive(true);
    gSpy.on = false;
    EXPECT_TRUE(gSpy.names.empty());
    plugin->setActive(false);
    EXPECT_EQ(plugin->panelState().status, BX_STATUS_NOTHING);
    plugin->setParamNormalized(Quaverly::kBroadcastTag, 0.0);
    EXPECT_EQ(plugin->panelState().status, BX_STATUS_OFF);
    plugin->terminate();
}

TEST(PluginLifecycleTest, RXWantsItsSelectionAgainOnActivation) {
    IPtr<Plugin> plugin = makePlugin(false);
    QvRecvInfo source{};
    strcpy(source.sid, "0a1b2c3d");
    strcpy(source.an, "Desk");
    strcpy(source.dev, "studio");
    plugin->selectSource(&source);
    gSpy.reset();
    plugin->setActive(true);
    gSpy.on = false;
    ASSERT_EQ(gSpy.wants.size(), 1u);
    EXPECT_EQ(gSpy.wants[0].sid, "0a1b2c3d");
    EXPECT_EQ(gSpy.wants[0].an, "Desk");
    EXPECT_EQ(gSpy.wants[0].dev, "");
    EXPECT_EQ(gSpy.wants[0].want, 1);
    // The receiver lists the wanted source at once (beside any station it found on this computer).
    PanelState state = plugin->panelState();
    bool listed = false;
    for (int i = 0; i < state.sourceCount; i++)
        listed =
            listed || (strcmp(state.sources[i].sid, "0a1b2c3d") == 0 && state.sources[i].want == 1);
    EXPECT_TRUE(listed);
    EXPECT_EQ(state.status, 0);
    plugin->setActive(false);
    plugin->terminate();
}

// True when nothing listens on TCP port (a listener, even one bound with
// address reuse, keeps any other bind off it).
static bool portFree(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

static std::string bxTapPath() {
    const char *dir = getenv("QUAVERLY_TAP_DIR");
    return std::string(dir && dir[0] ? dir : "/tmp/quaverly-taps") + "/quaverly-bx.master.tap";
}

// A host that releases an active, broadcasting BX without deactivating it
// first: the station's port is free and the tap is gone all the same.
TEST(PluginLifecycleTest, DestroyingAnActiveBroadcastingBXFreesThePortAndTheTap) {
    ASSERT_TRUE(portFree(BX_STATION_PORT));
    {
        IPtr<Plugin> plugin = makePlugin(true);
        plugin->setParamNormalized(Quaverly::kBroadcastTag, 1.0);
        plugin->setActive(true);
        ASSERT_TRUE(eventually([&] {
            int status = plugin->panelState().status;
            return status == BX_STATUS_ON_AIR || status == BX_STATUS_UNADVERTISED;
        }));
        EXPECT_FALSE(portFree(BX_STATION_PORT));
        EXPECT_EQ(access(bxTapPath().c_str(), F_OK), 0) << bxTapPath();
    } // released while active: no setActive(false), no terminate
    EXPECT_TRUE(portFree(BX_STATION_PORT));
    EXPECT_NE(access(bxTapPath().c_str(), F_OK), 0);
}

// The process mode stored by setupProcessing counts too: set up offline, BX
// never publishes, whether broadcasting is switched on before activation,
// after it, or with the editor's button.
TEST(PluginLifecycleTest, SetUpOfflineBXNeverPublishes) {
    IPtr<Plugin> plugin = makePlugin(true, kRate, kOffline);
    gSpy.reset();
    plugin->setParamNormalized(Quaverly::kBroadcastTag, 1.0);
    plugin->setActive(true);
    plugin->setParamNormalized(Quaverly::kBroadcastTag, 0.0);
    plugin->setParamNormalized(Quaverly::kBroadcastTag, 1.0);
    plugin->setBroadcast(true);
    gSpy.on = false;
    ASSERT_FALSE(gSpy.enables.empty());
    for (int enable : gSpy.enables) EXPECT_EQ(enable, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the publisher's passes
    PanelState state = plugin->panelState();
    EXPECT_TRUE(state.armed);
    EXPECT_EQ(state.status, BX_STATUS_OFF);
    EXPECT_NE(access(bxTapPath().c_str(), F_OK), 0);
    plugin->setActive(false);
    plugin->terminate();
}

TEST(PluginLifecycleTest, SetBroadcastReportsAUserEditOfTheSwitch) {
    for (bool isBX : {true, false}) {
        SCOPED_TRACE(isBX ? "BX" : "RX");
        IPtr<Plugin> plugin = makePlugin(isBX);
        EditRecorder host;
        plugin->setComponentHandler(&host);
        gSpy.reset();
        plugin->setBroadcast(true);
        gSpy.on = false;
        EXPECT_EQ(host.calls, (std::vector<std::string>{"begin 0", "perform 0 1.000000", "end 0"}));
        EXPECT_EQ(plugin->panelState().armed, isBX);
        EXPECT_EQ(gSpy.enables, isBX ? std::vector<int>{1} : std::vector<int>{});
        plugin->setComponentHandler(nullptr);
        plugin->terminate();
    }
}

/* ---- persisted state ---------------------------------------------------- */

TEST(PluginStateTest, BXStateIsFortyNineLittleEndianBytes) {
    IPtr<Plugin> plugin = makePlugin(true);
    plugin->setBroadcastName("Stations");
    plugin->setParamNormalized(Quaverly::kBroadcastTag, 1.0);
    std::vector<unsigned char> expected = {1, 0, 0, 0, 1, 0, 0, 0};
    expected.insert(expected.end(), 9, 0);
    for (char c : std::string("Stations")) expected.push_back(static_cast<unsigned char>(c));
    expected.insert(expected.end(), 24, 0);
    ASSERT_EQ(expected.size(), 49u);
    EXPECT_EQ(savedState(*plugin), expected);
    plugin->terminate();
}

TEST(PluginStateTest, RXStateRoundTripsSelectionAndBypass) {
    IPtr<Plugin> saved = makePlugin(false);
    QvRecvInfo source{};
    strcpy(source.sid, "00ff12ab");
    strcpy(source.an, "Mixer");
    strcpy(source.dev, "studio");
    saved->selectSource(&source);
    saved->setParamNormalized(Quaverly::kBypassTag, 1.0);
    std::vector<unsigned char> bytes = savedState(*saved);
    ASSERT_EQ(bytes.size(), 49u);
    EXPECT_EQ(bytes[4], 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&bytes[8])), "00ff12ab");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&bytes[17])), "Mixer");

    IPtr<Plugin> restored = makePlugin(false);
    ASSERT_EQ(restore(*restored, bytes), kResultOk);
    PanelState state = restored->panelState();
    EXPECT_STREQ(state.selected, "00ff12ab");
    EXPECT_STREQ(state.selectedName, "Mixer");
    EXPECT_EQ(restored->getParamNormalized(Quaverly::kBypassTag), 1.0);
    EXPECT_EQ(savedState(*restored), bytes);
    saved->terminate();
    restored->terminate();
}

TEST(PluginStateTest, RestoringBroadcastOnSwitchesPublishingOnAtOnce) {
    IPtr<Plugin> source = makePlugin(true);
    source->setBroadcastName("Live room");
    source->setParamNormalized(Quaverly::kBroadcastTag, 1.0);
    std::vector<unsigned char> bytes = savedState(*source);

    IPtr<Plugin> plugin = makePlugin(true);
    plugin->setActive(true);
    gSpy.reset();
    ASSERT_EQ(restore(*plugin, bytes), kResultOk);
    gSpy.on = false;
    EXPECT_EQ(gSpy.names, (std::vector<std::string>{"Live room"}));
    ASSERT_FALSE(gSpy.enables.empty());
    EXPECT_EQ(gSpy.enables.back(), 1);
    EXPECT_TRUE(plugin->panelState().armed);
    EXPECT_EQ(plugin->getParamNormalized(Quaverly::kBroadcastTag), 1.0);
    plugin->setActive(false);
    plugin->terminate();
    source->terminate();
}

struct BadStateCase {
    const char *what;
    std::vector<unsigned char> bytes;
};

static std::vector<unsigned char> stateBytes(uint32_t version, uint32_t switches, const char *id,
                                             const char *name) {
    std::vector<unsigned char> s(49, 0);
    for (int i = 0; i < 4; i++) {
        s[static_cast<size_t>(i)] = static_cast<unsigned char>(version >> (8 * i));
        s[static_cast<size_t>(4 + i)] = static_cast<unsigned char>(switches >> (8 * i));
    }
    memcpy(&s[8], id, strnlen(id, 9));
    memcpy(&s[17], name, strnlen(name, 32));
    return s;
}

// The identifier a saved state carries (bytes 8 to 16).
static std::string stateId(const std::vector<unsigned char> &bytes) {
    return bytes.size() == 49 ? std::string(reinterpret_cast<const char *>(&bytes[8]),
                                            strnlen(reinterpret_cast<const char *>(&bytes[8]), 9))
                              : "";
}

// Restores bytes into a fresh active BX and waits until its broadcast has
// started, and so claimed an identifier; returns the plug-in.
static IPtr<Plugin> broadcastingFrom(const std::vector<unsigned char> &bytes) {
    IPtr<Plugin> plugin = makePlugin(true);
    EXPECT_EQ(restore(*plugin, bytes), kResultOk);
    plugin->setActive(true);
    // The identifier is claimed before the outlets start, so before the status leaves "Starting".
    EXPECT_TRUE(eventually([&] { return plugin->panelState().status >= 2; }, 5000));
    return plugin;
}

// BX keeps its own station identifier in its state's identifier field: the
// same one after renaming and after reopening; a duplicated track whose state
// carries a live station's identifier takes a fresh one; a state saved before
// BX kept one (an empty field) takes the account's identifier.
TEST(PluginStateTest, BXKeepsItsOwnIdentifierInItsState) {
    // An account of its own, so no other broadcast on this computer holds its identifier.
    char account[] = "/tmp/qv-plugin-account-XXXXXX";
    ASSERT_NE(mkdtemp(account), nullptr);
    const char *appdata = getenv("APPDATA");
    const std::string kept = appdata ? appdata : "";
    setenv("APPDATA", account, 1);
    IPtr<Plugin> first = broadcastingFrom(stateBytes(1, 1, "", "First"));
    const std::string sid = stateId(savedState(*first));
    ASSERT_EQ(sid.size(), 8u);
    EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos) << sid;

    first->setBroadcastName("Renamed");
    EXPECT_EQ(stateId(savedState(*first)), sid) << "renaming keeps the identifier";

    IPtr<Plugin> duplicate = broadcastingFrom(savedState(*first));
    const std::string fresh = stateId(savedState(*duplicate));
    EXPECT_EQ(fresh.size(), 8u);
    EXPECT_NE(fresh, sid) << "a duplicated track broadcasts under an identifier of its own";

    const std::vector<unsigned char> saved = savedState(*first);
    first->setActive(false);
    EXPECT_EQ(stateId(savedState(*first)), sid) << "kept while inactive";
    first->terminate();
    IPtr<Plugin> reopened = broadcastingFrom(saved);
    EXPECT_EQ(stateId(savedState(*reopened)), sid) << "reopening brings the same identifier back";

    reopened->setActive(false);
    duplicate->setActive(false);
    IPtr<Plugin> old = broadcastingFrom(stateBytes(1, 1, "", "Old session"));
    EXPECT_EQ(stateId(savedState(*old)), sid) << "the account's identifier for an old state";
    old->setActive(false);
    for (IPtr<Plugin> *plugin : {&reopened, &duplicate, &old}) (*plugin)->terminate();
    if (appdata)
        setenv("APPDATA", kept.c_str(), 1);
    else
        unsetenv("APPDATA");
    std::filesystem::remove_all(account);
}

TEST(PluginStateTest, InvalidStatesAreRejectedAndChangeNothing) {
    std::vector<unsigned char> short48 = stateBytes(1, 3, "0a1b2c3d", "Other");
    short48.pop_back();
    const BadStateCase cases[] = {
        {"version 2", stateBytes(2, 3, "0a1b2c3d", "Other")},
        {"version 0", stateBytes(0, 3, "", "Other")},
        {"48 bytes", short48},
        {"only the version", {1, 0, 0, 0}},
        {"empty", {}},
        {"upper-case identifier", stateBytes(1, 3, "0A1B2C3D", "Other")},
        {"three-digit identifier", stateBytes(1, 3, "abc", "Other")},
        {"identifier with a non-hex letter", stateBytes(1, 3, "0a1b2c3g", "Other")},
    };
    for (bool isBX : {true, false}) {
        IPtr<Plugin> plugin = makePlugin(isBX);
        plugin->setBroadcastName("Kept");
        QvRecvInfo kept{};
        strcpy(kept.sid, "12345678");
        strcpy(kept.an, "Kept source");
        plugin->selectSource(&kept);
        const std::vector<unsigned char> before = savedState(*plugin);
        for (const BadStateCase &c : cases) {
            SCOPED_TRACE(std::string(isBX ? "BX " : "RX ") + c.what);
            gSpy.reset();
            EXPECT_EQ(restore(*plugin, c.bytes), kResultFalse);
            gSpy.on = false;
            EXPECT_EQ(savedState(*plugin), before);
            EXPECT_TRUE(gSpy.wants.empty() && gSpy.names.empty() && gSpy.enables.empty());
        }
        plugin->terminate();
    }
}

TEST(PluginStateTest, AcceptedIdentifiersAndMissingStreams) {
    for (const char *id : {"", "0123abcd", "ffffffff"}) {
        SCOPED_TRACE(id);
        IPtr<Plugin> plugin = makePlugin(false);
        EXPECT_EQ(restore(*plugin, stateBytes(1, 0, id, "Name")), kResultOk);
        EXPECT_STREQ(plugin->panelState().selected, id);
        plugin->terminate();
    }
    IPtr<Plugin> plugin = makePlugin(true);
    EXPECT_EQ(plugin->getState(nullptr), kInvalidArgument);
    EXPECT_EQ(plugin->setState(nullptr), kInvalidArgument);
    // Unterminated texts are cut at their last byte; bits beyond the two switches are ignored.
    std::vector<unsigned char> full = stateBytes(1, 0xFFFFFFFC, "", "");
    memset(&full[17], 'x', 32);
    ASSERT_EQ(restore(*plugin, full), kResultOk);
    EXPECT_EQ(std::string(plugin->panelState().broadcastName), std::string(31, 'x'));
    EXPECT_EQ(switchesOf(*plugin), 0u);
    plugin->terminate();
}

// Readers ignore everything after a text's first zero byte, and so does the
// state: a foreign or hand-edited state with bytes after a terminator is
// saved again zero-padded, as the layout says.
TEST(PluginStateTest, BytesAfterATerminatorAreNotKept) {
    for (bool isBX : {true, false}) {
        SCOPED_TRACE(isBX ? "BX" : "RX");
        IPtr<Plugin> plugin = makePlugin(isBX);
        std::vector<unsigned char> junk = stateBytes(1, 0, isBX ? "" : "0a1b2c3d", "");
        const char hand_edited[] = "Mix\0JUNK after the terminator";
        memcpy(&junk[17], hand_edited, sizeof hand_edited - 1);
        if (isBX) memcpy(&junk[8], "\0junk", 6);
        ASSERT_EQ(restore(*plugin, junk), kResultOk);
        EXPECT_EQ(savedState(*plugin), stateBytes(1, 0, isBX ? "" : "0a1b2c3d", "Mix"));
        plugin->terminate();
    }
}

/* A stream that takes only so many bytes. */
class ShortStream : public U::ImplementsNonDestroyable<U::Directly<IBStream>> {
public:
    explicit ShortStream(int32 room) : room(room) {}
    std::vector<unsigned char> bytes;
    tresult PLUGIN_API read(void *, int32, int32 *numBytesRead) override {
        if (numBytesRead) *numBytesRead = 0;
        return kResultFalse;
    }
    tresult PLUGIN_API write(void *buffer, int32 numBytes, int32 *numBytesWritten) override {
        const int32 n = numBytes < room ? numBytes : room;
        bytes.insert(bytes.end(), static_cast<unsigned char *>(buffer),
                     static_cast<unsigned char *>(buffer) + n);
        room -= n;
        if (numBytesWritten) *numBytesWritten = n;
        return n == numBytes ? kResultOk : kResultFalse;
    }
    tresult PLUGIN_API seek(int64, int32, int64 *) override { return kResultFalse; }
    tresult PLUGIN_API tell(int64 *) override { return kResultFalse; }

private:
    int32 room;
};

TEST(PluginStateTest, AShortWriteFailsAndStopsWriting) {
    IPtr<Plugin> plugin = makePlugin(true);
    for (int32 room : {0, 3, 8, 16, 48}) {
        SCOPED_TRACE(room);
        ShortStream stream(room);
        EXPECT_EQ(plugin->getState(&stream), kResultFalse);
        EXPECT_LE(stream.bytes.size(), static_cast<size_t>(room));
    }
    ShortStream enough(49);
    EXPECT_EQ(plugin->getState(&enough), kResultOk);
    EXPECT_EQ(enough.bytes.size(), 49u);
    plugin->terminate();
}

/* ---- the station name --------------------------------------------------- */

struct NameCase {
    const char *what;
    std::string text;
    std::string stored;
};

TEST(PluginNameTest, NamesAreCleanedTrimmedAndCutWhole) {
    std::string twoByte;
    for (int i = 0; i < 20; i++) twoByte += "\xC3\xA9"; // é
    const NameCase cases[] = {
        {"outer spaces, inner spaces, quotes", "   My  \"Big\" Show   ", "My  'Big' Show"},
        {"backslash", "back\\slash", "back/slash"},
        {"tab and line feed", "tab\there\nnow", "tab here now"},
        {"control byte", "a\x01z", "a z"},
        {"40 ASCII letters", std::string(40, 'q'), std::string(31, 'q')},
        {"20 two-byte characters", twoByte, twoByte.substr(0, 30)},
        {"only spaces", "      ", ""},
        {"empty", "", ""},
        {"leading tab is kept as a space", "\tName", " Name"},
        {"high bytes pass", "Caf\xC3\xA9", "Caf\xC3\xA9"},
        {"three-byte character at the cut", std::string(29, 'a') + "\xE2\x82\xAC",
         std::string(29, 'a')},
        {"31 bytes fit exactly", std::string(28, 'a') + "\xE2\x82\xAC",
         std::string(28, 'a') + "\xE2\x82\xAC"},
        {"spaces after the cut do not matter", std::string(31, 'b') + "   c", std::string(31, 'b')},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.what);
        IPtr<Plugin> plugin = makePlugin(true);
        plugin->setBroadcastName("previous");
        EXPECT_TRUE(plugin->setBroadcastName(c.text.c_str()));
        EXPECT_EQ(std::string(plugin->panelState().broadcastName), c.stored);
        EXPECT_FALSE(plugin->setBroadcastName(c.text.c_str()));
        plugin->terminate();
    }
}

TEST(PluginNameTest, ANewNameReachesThePublisherOnlyWhenItChanged) {
    IPtr<Plugin> plugin = makePlugin(true);
    plugin->setActive(true);
    gSpy.reset();
    EXPECT_TRUE(plugin->setBroadcastName(" Desk "));
    EXPECT_FALSE(plugin->setBroadcastName("Desk"));
    EXPECT_TRUE(plugin->setBroadcastName(nullptr));
    gSpy.on = false;
    EXPECT_EQ(gSpy.names, (std::vector<std::string>{"Desk", ""}));
    plugin->setActive(false);
    plugin->terminate();
}

/* ---- source selection and the snapshot ---------------------------------- */

TEST(PluginSourceTest, SelectingTheSameIdentifierDoesNothing) {
    IPtr<Plugin> plugin = makePlugin(false);
    plugin->setActive(true);
    QvRecvInfo first{};
    strcpy(first.sid, "0a1b2c3d");
    strcpy(first.an, "Desk");
    strcpy(first.dev, "studio");
    gSpy.reset();
    plugin->selectSource(&first);
    QvRecvInfo renamed = first;
    strcpy(renamed.an, "Renamed desk");
    plugin->selectSource(&renamed);
    gSpy.on = false;
    ASSERT_EQ(gSpy.wants.size(), 1u);
    EXPECT_EQ(gSpy.wants[0].dev, "studio");
    EXPECT_STREQ(plugin->panelState().selectedName, "Desk");
    plugin->setActive(false);
    plugin->terminate();
}

TEST(PluginSourceTest, ChangingOrClearingTheSelectionReleasesTheOldSource) {
    IPtr<Plugin> plugin = makePlugin(false);
    plugin->setActive(true);
    QvRecvInfo a{}, b{}, empty{};
    strcpy(a.sid, "aaaaaaaa");
    strcpy(a.an, "A");
    strcpy(b.sid, "bbbbbbbb");
    strcpy(b.an, "B");
    strcpy(b.dev, "far");
    plugin->selectSource(&a);
    gSpy.reset();
    plugin->selectSource(&b);
    plugin->selectSource(nullptr);
    plugin->selectSource(&empty);
    gSpy.on = false;
    ASSERT_EQ(gSpy.wants.size(), 3u);
    EXPECT_EQ(gSpy.wants[0].sid + gSpy.wants[0].an + std::to_string(gSpy.wants[0].want),
              "aaaaaaaaA0");
    EXPECT_EQ(gSpy.wants[1].sid + gSpy.wants[1].dev + std::to_string(gSpy.wants[1].want),
              "bbbbbbbbfar1");
    EXPECT_EQ(gSpy.wants[2].sid + gSpy.wants[2].an + std::to_string(gSpy.wants[2].want),
              "bbbbbbbbB0");
    PanelState state = plugin->panelState();
    EXPECT_STREQ(state.selected, "");
    EXPECT_STREQ(state.selectedName, "");
    plugin->setActive(false);
    plugin->terminate();
}

// BX receives nothing: a selection reaches neither its state nor a receiver.
TEST(PluginSourceTest, BXIgnoresASelection) {
    IPtr<Plugin> plugin = makePlugin(true);
    plugin->setActive(true);
    QvRecvInfo source{};
    strcpy(source.sid, "0a1b2c3d");
    strcpy(source.an, "Desk");
    gSpy.reset();
    plugin->selectSource(&source);
    plugin->selectSource(nullptr);
    gSpy.on = false;
    EXPECT_TRUE(gSpy.wants.empty());
    EXPECT_STREQ(plugin->panelState().selected, "");
    EXPECT_STREQ(plugin->panelState().selectedName, "");
    std::vector<unsigned char> bytes = savedState(*plugin);
    ASSERT_EQ(bytes.size(), 49u);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 8, bytes.begin() + 17),
              std::vector<unsigned char>(9, 0));
    plugin->setActive(false);
    plugin->terminate();
}

TEST(PluginSourceTest, SnapshotReportsStatusByKindAndActivation) {
    struct Case {
        const char *what;
        bool isBX, armed;
        int status;
    } cases[] = {{"inactive armed BX", true, true, 6},
                 {"inactive BX", true, false, 0},
                 {"RX", false, true, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        IPtr<Plugin> plugin = makePlugin(c.isBX);
        plugin->setParamNormalized(Quaverly::kBroadcastTag, c.armed);
        PanelState state = plugin->panelState();
        EXPECT_EQ(state.status, c.status);
        EXPECT_EQ(state.armed, c.isBX && c.armed);
        EXPECT_EQ(state.sourceCount, 0);
        const QvRecvInfo zero{};
        for (const QvRecvInfo &s : state.sources) EXPECT_EQ(memcmp(&s, &zero, sizeof zero), 0);
        plugin->terminate();
    }
}

TEST(PluginSourceTest, TheBridgeIsReachableThroughQueryInterface) {
    IPtr<Plugin> plugin = makePlugin(true);
    IPtr<IComponent> component = U::cast<IComponent>(static_cast<Vst::IComponent *>(plugin.get()));
    auto bridge = U::cast<Quaverly::IPanelBridge>(component);
    ASSERT_TRUE(bridge);
    EXPECT_TRUE(bridge->setBroadcastName("Bridge"));
    EXPECT_STREQ(bridge->panelState().broadcastName, "Bridge");
    plugin->terminate();
}

/* ---- with a live source ---------------------------------------------------
 * A real station on a local probe port plays a 1 kHz tone at 0.25; an RX
 * component discovers it over loopback, connects and mixes it. */

class LiveSourceTest : public ::testing::Test {
protected:
    static constexpr uint16_t kPort = 47490;
    static QvStation *station;
    static StationFeeder *feeder;

    static void SetUpTestSuite() {
        station = new QvStation;
        ASSERT_EQ(qvstream_init(station, "quaverly-test", "Plugin test tone", "output", "mono",
                                kPort, ""),
                  0);
        ASSERT_EQ(qvstream_start(station), 0) << "port " << kPort << " taken";
        qvstream_set_live(station, true);
        ToneSpec tone;
        tone.left_peak = tone.right_peak = 0.25;
        feeder = new StationFeeder;
        feeder->start(station, tone);
    }

    static void TearDownTestSuite() {
        delete feeder; // stops it
        feeder = nullptr;
        qvstream_destroy(station);
        delete station;
        station = nullptr;
    }

    /* An active RX, selected to the station and mixing audible audio. */
    IPtr<Plugin> connectedRX() {
        IPtr<Plugin> plugin = makePlugin(false);
        plugin->setActive(true);
        QvRecvInfo source{};
        memcpy(source.sid, station->sid, sizeof source.sid);
        plugin->selectSource(&source);
        const int64_t giveUp = paced_now_ns() + 15 * 1000000000LL;
        int64_t deadline = paced_now_ns();
        while (paced_now_ns() < giveUp) {
            Block block(480, {});
            plugin->process(block.data);
            if (!block.outputSilent(0)) return plugin;
            deadline += 10000000;
            paced_sleep_until_ns(deadline);
        }
        ADD_FAILURE() << "no audio from the station within 15 s";
        return plugin;
    }
};
QvStation *LiveSourceTest::station = nullptr;
StationFeeder *LiveSourceTest::feeder = nullptr;

static float peakOf(const Block &block, int ch) {
    float peak = 0;
    for (int i = 0; i < block.frames; i++) peak = std::max(peak, fabsf(block.out(ch, i)));
    return peak;
}

TEST_F(LiveSourceTest, RXMixesReceivedAudioWhateverItsInput) {
    IPtr<Plugin> plugin = connectedRX();
    const InputShapeCase cases[] = {
        {"no input bus", {}}, {"mono input", {1}}, {"stereo input", {2}}};
    for (const InputShapeCase &c : cases) {
        SCOPED_TRACE(c.what);
        Block block(480, c.inputWidths);
        if (!c.inputWidths.empty())
            for (auto &channel : block.inputs[0]) std::fill(channel.begin(), channel.end(), 0.0f);
        plugin->process(block.data);
        EXPECT_NEAR(peakOf(block, 0), 0.25f, 0.02f);
        EXPECT_NEAR(peakOf(block, 1), 0.25f, 0.02f);
        EXPECT_EQ(block.outBus.silenceFlags, 0u);
    }
    plugin->setActive(false);
    plugin->terminate();
}

TEST_F(LiveSourceTest, RXAddsTheSourceToItsInputUnlessBypassedOrOffline) {
    IPtr<Plugin> plugin = connectedRX();
    struct Case {
        const char *what;
        bool bypass;
        ProcessModes mode;
        bool mixes;
    } cases[] = {{"playing", false, kRealtime, true},
                 {"bypassed", true, kRealtime, false},
                 {"offline", false, kOffline, false},
                 {"playing again", false, kRealtime, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        plugin->setParamNormalized(Quaverly::kBypassTag, c.bypass);
        Block block(480);
        block.data.processMode = c.mode;
        plugin->process(block.data);
        float difference = 0;
        for (int i = 0; i < block.frames; i++)
            difference = std::max(difference, fabsf(block.out(0, i) - block.in(0, i)));
        if (c.mixes)
            EXPECT_GT(difference, 0.1f);
        else
            EXPECT_EQ(difference, 0.0f);
    }
    plugin->setActive(false);
    plugin->terminate();
}

TEST_F(LiveSourceTest, ReceivedAudioClearsSilenceFlagsOfTheChannelsItFills) {
    IPtr<Plugin> plugin = connectedRX();
    Block block(480);
    block.inBuses[0].silenceFlags = 3;
    plugin->process(block.data);
    EXPECT_EQ(block.outBus.silenceFlags, 0u);
    EXPECT_GT(peakOf(block, 0), 0.2f);
    plugin->setActive(false);
    plugin->terminate();
}

/* ---- the audio thread stays clean ----------------------------------------
 * While BX broadcasts and RX plays a source, process() on the audio thread
 * makes no allocator call and takes no lock. */

struct CallCount {
    long allocatorCalls = 0;
    long lockCalls = 0;
    int blocks = 0;
};

static CallCount countOnAudioThread(Plugin &plugin, int blocks, int frames) {
    CallCount count;
    std::thread audio([&] {
        Block block(frames);
        int64_t deadline = paced_now_ns();
        for (int i = 0; i < blocks; i++) {
            rtguard_arm();
            plugin.process(block.data);
            rtguard_disarm();
            deadline += static_cast<int64_t>(frames * 1e9 / kRate);
            paced_sleep_until_ns(deadline);
        }
        const RtGuardCounts counts = rtguard_counts();
        count.allocatorCalls = counts.allocations;
        count.lockCalls = counts.locks;
        count.blocks = blocks;
    });
    audio.join();
    return count;
}

TEST_F(LiveSourceTest, ProcessMakesNoAllocationAndTakesNoLockWhileStreaming) {
    if (!rtguard_available()) GTEST_SKIP() << "sanitizer builds replace the allocator";
    // The counters themselves work.
    std::thread probe([] { EXPECT_TRUE(rtguard_self_check()); });
    probe.join();

    gSpy.on = false;
    IPtr<Plugin> rx = connectedRX();
    rx->visualFeed().attach();
    CallCount rxCount = countOnAudioThread(*rx, 100, 1300);
    EXPECT_EQ(rxCount.allocatorCalls, 0);
    EXPECT_EQ(rxCount.lockCalls, 0);
    rx->visualFeed().detach();
    rx->setActive(false);
    rx->terminate();

    IPtr<Plugin> bx = makePlugin(true);
    bx->setBroadcastName("Plugin test BX");
    bx->setActive(true);
    bx->setParamNormalized(Quaverly::kBroadcastTag, 1.0);
    bx->visualFeed().attach();
    countOnAudioThread(*bx, 20, 512); // the publisher starts its outlets meanwhile
    const int64_t giveUp = paced_now_ns() + 5 * 1000000000LL;
    while (bx->panelState().status == BX_STATUS_STARTING && paced_now_ns() < giveUp)
        countOnAudioThread(*bx, 10, 512);
    const int status = bx->panelState().status;
    EXPECT_TRUE(status >= BX_STATUS_ON_AIR && status <= BX_STATUS_UNADVERTISED) << status;
    CallCount bxCount = countOnAudioThread(*bx, 200, 512);
    EXPECT_EQ(bxCount.allocatorCalls, 0);
    EXPECT_EQ(bxCount.lockCalls, 0);
    bx->visualFeed().detach();
    bx->setActive(false);
    bx->terminate();
}
