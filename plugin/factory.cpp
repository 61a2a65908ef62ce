/* factory.cpp: the module's entry. GetPluginFactory hands the host one
 * factory offering a class for every record of classes.h ("Quaverly BX" and
 * "Quaverly RX"), all made from Quaverly::Plugin. ModuleEntry and ModuleExit
 * come from the SDK.
 */
#include "plugin/classes.h"
#include "plugin/plugin.h"

#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/vsttypes.h"
#include "public.sdk/source/main/pluginfactory.h"

using namespace Steinberg;

namespace {

const char kVendor[] = "Quaverly";
const char kVendorURL[] = "https://quaverly.example";
const char kSubCategories[] = "Fx|Tools";
const char kVersion[] = "1.0.7";

/* context: the class's record. */
FUnknown *create(void *context) {
    const auto *record = static_cast<const Quaverly::ClassRecord *>(context);
    return static_cast<Vst::IComponent *>(new Quaverly::Plugin(record->broadcasts()));
}

PClassInfo2 classInfo(const Quaverly::ClassRecord &record) {
    TUID cid;
    FUID(record.classId[0], record.classId[1], record.classId[2], record.classId[3]).toTUID(cid);
    return PClassInfo2(cid, PClassInfo::kManyInstances, kVstAudioEffectClass, record.name, 0,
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
    static PClassInfo2 infos[Quaverly::kClassCount];
    for (int i = 0; i < Quaverly::kClassCount; i++) {
        infos[i] = classInfo(Quaverly::kClasses[i]);
        gPluginFactory->registerClass(&infos[i], create,
                                      const_cast<Quaverly::ClassRecord *>(&Quaverly::kClasses[i]));
    }
    return gPluginFactory;
}
