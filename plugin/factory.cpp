/* factory.cpp: the module's entry. GetPluginFactory hands the host one
 * factory offering the two classes, "Quaverly BX" and "Quaverly RX", both
 * made from Quaverly::Plugin. ModuleEntry and ModuleExit come from the SDK.
 */
#include "plugin/plugin.h"

#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/vsttypes.h"
#include "public.sdk/source/main/pluginfactory.h"

using namespace Steinberg;

namespace {

// Fixed for the life of the product: hosts store projects by these IDs.
const FUID kBXClassID(0x51564258, 0x2D425831, 0x9C3E4A17, 0x00010007);
const FUID kRXClassID(0x51564258, 0x2D525831, 0x6B58D2E4, 0x00010007);

const char kVendor[] = "Quaverly";
const char kVendorURL[] = "https://quaverly.example";
const char kSubCategories[] = "Fx|Tools";
const char kVersion[] = "1.0.7";

FUnknown *createBX(void *) { return static_cast<Vst::IComponent *>(new Quaverly::Plugin(true)); }

FUnknown *createRX(void *) { return static_cast<Vst::IComponent *>(new Quaverly::Plugin(false)); }

PClassInfo2 classRecord(const FUID &id, const char *name) {
    TUID cid;
    id.toTUID(cid);
    return PClassInfo2(cid, PClassInfo::kManyInstances, kVstAudioEffectClass, name, 0,
                       kSubCategories, "", kVersion, kVstVersionString);
}

} // namespace

SMTG_EXPORT_SYMBOL IPluginFactory *PLUGIN_API GetPluginFactory() {
    if (gPluginFactory) {
        gPluginFactory->addRef();
        return gPluginFactory;
    }
    static PFactoryInfo factoryInfo(kVendor, kVendorURL, "", PFactoryInfo::kUnicode);
    gPluginFactory = new CPluginFactory(factoryInfo);
    static const PClassInfo2 bx = classRecord(kBXClassID, "Quaverly BX");
    gPluginFactory->registerClass(&bx, createBX);
    static const PClassInfo2 rx = classRecord(kRXClassID, "Quaverly RX");
    gPluginFactory->registerClass(&rx, createRX);
    return gPluginFactory;
}
