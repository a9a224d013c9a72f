/*
 * Holds the plain defaults of the reader interface, the ATR check against the card profiles, and
 * the per-thread state of a look. The outermost look on a thread sets the number and kind, nested
 * ones just raise the depth, and the destructor that brings the depth back to 0 clears both.
 */
#include "Reader/reader.h"

#include <atomic>

#include "cardprofiles.h"

int MW_Reader::setParam(void*)
{
    return 0;
}
int MW_Reader::reconnect()
{
    return 0;
}
int MW_Reader::cardEvents(unsigned long&)
{
    return MW_READER_ERROR_NOT_SUPPORTED;
}

bool MW_ReaderIsSupportedATR(const std::vector<unsigned char>& atr)
{
    for (const CardProfile& p : CardProfiles::getCardProfiles()) {
        if (p.matchesATR(atr)) return true;
    }
    return false;
}

namespace {
// Shared by the threads and raised before use, so the first look is number 1 and 0 stays free to
// mean no look.
std::atomic<uint64_t> g_looks{0};
thread_local unsigned t_lookDepth = 0;
thread_local uint64_t t_look = 0;
thread_local bool t_lookKnown = false;
}  // namespace

MW_ReaderLook::MW_ReaderLook(Readers readers)
{
    if (t_lookDepth++ == 0) {
        t_look = ++g_looks;
        t_lookKnown = readers == Readers::Known;
    }
}

MW_ReaderLook::MW_ReaderLook(const Shared& of)
{
    if (t_lookDepth++ == 0) {
        t_look = of.look != 0 ? of.look : ++g_looks;
        t_lookKnown = of.known;
    }
}

MW_ReaderLook::Shared MW_ReaderLook::shared()
{
    return {t_look, t_lookKnown};
}

MW_ReaderLook::~MW_ReaderLook()
{
    if (--t_lookDepth == 0) {
        t_look = 0;
        t_lookKnown = false;
    }
}

uint64_t MW_ReaderLook::current()
{
    return t_look;
}

bool MW_ReaderLook::knownReadersOnly()
{
    return t_lookKnown;  // false outside a look
}
