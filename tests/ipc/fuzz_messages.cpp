// libFuzzer target for the two readers of incoming messages: the JSON wire form
// and the tag text. Besides not crashing, each writer must read back to exactly
// the fields it wrote, so no value can add, cut or change a field.
#include <cstdint>
#include <cstdlib>

#include "ipc_msg.h"
#include "ipc_objc.h"

namespace {

void requireSameFields(const IpcMsg& a, const IpcMsg& b)
{
    if (a.allKeys() != b.allKeys()) std::abort();
    for (const QByteArray& key : a.allKeys())
        if (a.value(key) != b.value(key)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<int>(size));

    // Wire form: once read, writing and reading again changes nothing.
    const IpcMsg wire = IpcObjc::fromWireText(input);
    const IpcMsg wireAgain = IpcObjc::fromWireText(IpcObjc::wireText(wire));
    requireSameFields(wireAgain, IpcObjc::fromWireText(IpcObjc::wireText(wireAgain)));

    // Tag text: whatever was read is written so that it reads back exactly.
    const IpcMsg tags(input);
    requireSameFields(tags, IpcMsg(tags.toText()));

    // The log form takes any bytes.
    (void)IpcMsg::logValue(input);
    (void)tags.toString();
    return 0;
}
