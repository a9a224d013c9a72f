/*
 * Looks up the PC/SC readers for the command-line tool and turns what it finds into printable
 * text. A look passes through two gates, the driver registration kept from construction and then
 * the probe's answer, before the factory is asked for the list. A caller therefore tests
 * `reachable` first, since an empty list with it false means failure, explained in `why`.
 */
#include "pcsc_look.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "Common/errors.h"
#include "Reader/readerpcsc.h"
#include "factory.h"
#include "security/shown_utf8.h"

namespace tools {

PcscLook::PcscLook()
    : registered_(MW_Factory::addDriver(MW_Factory::DRIVER_PCSC) == MW_LIB_SUCCESS),
      probe_(std::make_unique<MW_ReaderPCSC>())
{
}

PcscLook::~PcscLook() = default;

PcscLook::Result PcscLook::look(bool supportedOnly)
{
    Result r;
    if (!registered_) {
        r.why = "the card library cannot register its PC/SC reader driver";
        return r;
    }
    // The probe's own answer tells whether the service answers at all: an empty list
    // alone does not say whether there are no readers or no service.
    const int service = probe_->detectReaderChanges();
    if (service == MW_READER_ERROR_NOT_INITIALIZED) {
        r.why = "the PC/SC library (libpcsclite.so.1) cannot be loaded";
        return r;
    }
    if (service == MW_READER_ERROR_NO_SERVICE) {
        r.why = "the PC/SC service cannot be reached at " + pcscSocket() + " (is pcscd running?)";
        return r;
    }
    // Any other probe result, error codes included, counts as a service that answers.
    r.reachable = true;
    r.readers = MW_Factory::getReadersList(supportedOnly, !supportedOnly);
    return r;
}

std::string pcscSocket()
{
    const char* name = std::getenv("PCSCLITE_CSOCK_NAME");
    // A variable set to the empty string counts as unset.
    return name != nullptr && name[0] != '\0' ? name : "/run/pcscd/pcscd.comm";
}

std::string hex(const std::vector<unsigned char>& bytes)
{
    std::string out;
    // Room for a space, two digits and the terminator: {0x3B, 0x9F} becomes "3B 9F".
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        out += buf;
    }
    return out;
}

std::string cardTypeName(CardProfile::card_type type)
{
    if (type == CardProfile::CARD_DEFAULT) return "generic card";
    try {
        return CardProfiles::getCardProfile(type).cardName;
    } catch (const std::logic_error&) {
        return "generic card";
    }
}

std::string modelOf(const std::vector<unsigned char>& atr)
{
    try {
        return CardProfiles::isSupportedATR(atr).cardName;
    } catch (const std::logic_error&) {
        // cardinfo takes the empty name as unsupported and does not open the card.
        return {};
    }
}

const char kCanHint[] =
    "the card opens only with its CAN, the six digits printed on it: type them in the CAN window that "
    "kelvanor-monitor opens when the card is put on the reader, or have a PKCS#11 program pass them "
    "with the module's C_SetCAN";

std::string shown(const std::string& outside)
{
    // Tested once per process, on standard output only; piped output keeps the bytes unchanged.
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    return terminal ? kelvanor::security::shownUtf8(outside) : outside;
}

}  // namespace tools
