// libFuzzer target: the fixture card with one of its files replaced by the input
// (the first byte chooses which), read into containers, object contents read,
// then the first object deleted and a certificate created. Nothing may crash or
// read out of bounds whatever the card holds.
#include <cstddef>
#include <cstdint>

#include "Data/Objects/certobject.h"
#include "Data/datapkcs15.h"
#include "cardfixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    static const bytes* targets[] = {&fx::kOdf, &fx::kTokenInfo, &fx::kAODF,     &fx::kPrKDF,   &fx::kPuKDF,
                                     &fx::kCDF, &fx::kDODF,      &fx::kCertFile, &fx::kPubFile, &fx::kDataFile};
    fx::Card fixture;
    size_t which = data[0] % (sizeof targets / sizeof targets[0] + 1);
    bytes input(data + 1, data + size);
    if (which == sizeof targets / sizeof targets[0])
        fixture.card.file("mf", {0x2F, 0x00}) = input;
    else
        fixture.card.file("app", *targets[which]) = input;

    MW_DataPKCS15 layer(&fixture.card);
    std::vector<std::shared_ptr<MW_Container>> containers;
    layer.getContainers(containers);
    for (auto& c : containers) {
        std::vector<MW_Object*> objects = fx::objectsOf(*c);
        if (!objects.empty()) layer.readObjects(objects, objects);
    }
    if (!containers.empty() && containers[0]->pin) {
        MW_CertObject templ;
        templ.setCert(fixture.ecCert);
        templ.label = "fuzz";
        templ.path = fx::kCertFile;
        for (auto& d : layer.apps[0]->directories)
            if (d->type == MW_Object::OBJECT_CERTIFICATE) templ.objectInfo = d;
        MW_Object* created = nullptr;
        layer.createObject(&templ, containers[0].get(), &created, true, true);
        std::vector<MW_Object*> objects = layer.getAllObjects(layer.apps[0].get());
        if (!objects.empty()) layer.deleteObject(objects.front(), true);
    }
    return 0;
}
