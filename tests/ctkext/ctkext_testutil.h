#pragma once
// Helpers of the token extension tests: a key pair generated on a virtual card
// through a Driver of its own, with a certificate over it (made by the openssl CLI)
// imported next to it, and the token host with the extension over in-memory slotManager.
#include <openssl/obj_mac.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cardlib/driver.h"
#include "ctk/host.h"
#include "ctk/slots_fake.h"
#include "factory.h"
#include "harness.h"
#include "paths/paths.h"
#include "sarv_cli.h"
#include "token.h"
#include "token_driver.h"
#include "utils.h"
#include "vcard.h"
#include "vcard_reader.h"
#include "zarn_driverutil.h"
#include "zarn_testutil.h"

namespace ctkexttest {

using bytes = std::vector<uint8_t>;
using container_ptr = std::shared_ptr<MW_Container>;

using zarndrv::text;

// An ECDSA P-256 signature of a SHA-256 digest as a keychain client makes it, with the
// PIN when the session asks for one (none: the user cancels).
inline std::optional<bytes> signEs256(kelvanor::ctk::TokenSession& session, const bytes& keyId, const bytes& digest,
                                      std::optional<std::string> pin, kelvanor::ctk::TokenError* error)
{
    namespace ctk = kelvanor::ctk;
    return ctk::signWithKey(
        session, keyId, ctk::TokenKeyAlgorithm(ctk::KeyAlgorithm::ECDSASignatureDigestX962SHA256), digest,
        [&]() -> std::optional<ctk::SecretText> {
            if (!pin) return std::nullopt;
            return ctk::secretText(pin->c_str());
        },
        error);
}

struct Provisioned {
    bytes certificate;  // DER, as imported
    bytes publicKey;    // DER SubjectPublicKeyInfo
    bytes id;           // the card id of key and certificate
    std::string keyLabel, certLabel;
};

// Generates a P-256 pair (usage sign) in `container` and imports a certificate over it
// with the same id; the container's PIN must be verified.
inline void provisionEcKey(Driver& driver, const container_ptr& container, const bytes& id, const std::string& label,
                           const std::string& dir, Provisioned& out)
{
    MW_PrivKeyObject priv;
    MW_PubKeyObject pub;
    priv.keyType = pub.keyType = MW_Object::KEY_EC;
    priv.curve = pub.curve = NID_X9_62_prime256v1;
    priv.keySize = pub.keySize = 256;
    priv.label = pub.label = label;
    priv.id = pub.id = id;
    priv.usage = MW_Object::KEY_USAGE_SIGN;
    MW_Object *newPriv = nullptr, *newPub = nullptr;
    ASSERT_EQ(driver.generateKeyPair(container, &priv, &pub, &newPriv, &newPub), 0);
    ASSERT_TRUE(newPub);
    ASSERT_EQ(static_cast<MW_PubKeyObject*>(newPub)->getPublicKeyBytes(out.publicKey), 0);
    out.certificate = sarvcli::cliCertificateOver(dir, out.publicKey);
    ASSERT_FALSE(out.certificate.empty());
    MW_CertObject cert;
    ASSERT_EQ(cert.setCert(out.certificate), 0);
    cert.label = label + " certificate";
    cert.id = id;
    MW_Object* imported = nullptr;
    ASSERT_EQ(driver.createObject(&cert, container, &imported), 0);
    out.id = id;
    out.keyLabel = label;
    out.certLabel = cert.label;
}

// Opens the card in `reader` with a Driver of its own (the CAN when the card needs
// one) and provisions a key in the first container whose name holds `containerLabel`.
inline void provisionOn(const std::string& reader, const std::string& containerLabel, const std::string& pin,
                        const bytes& id, const std::string& label, const std::string& can, const std::string& dir,
                        Provisioned& out)
{
    SCOPED_TRACE(reader);
    Driver d(reader, CardProfile::CARD_DEFAULT, true, nullptr);
    ASSERT_EQ(d.lastResult, 0);
    if (d.isRequiredPasswordForSecureConnection())
        ASSERT_EQ(d.performSecureConnection(text(can), DRIVER::PASSWORD_CAN), 0);
    else
        ASSERT_EQ(d.performSecureConnection(), 0);
    std::vector<container_ptr> list;
    ASSERT_EQ(d.getContainers(list, true), 0);
    container_ptr c;
    for (const auto& x : list)
        if (!c && x->name.find(containerLabel) != std::string::npos) c = x;
    ASSERT_TRUE(c) << containerLabel;
    ASSERT_EQ(d.verifyPassword(c, text(pin), Driver::USER_PIN), 0);
    provisionEcKey(d, c, id, label, dir, out);
}

// Host options over pcsc-lite (here, before any Qt header takes "slots" away).
inline kelvanor::ctk::TokenHost::Options pcscHostOptions()
{
    kelvanor::ctk::TokenHost::Options options;
    options.slots = kelvanor::ctk::makePcscManager();
    return options;
}

// A virtual card in a reader of the card library and behind an in-memory slot of a
// token host whose driver is the extension.
class CardBench {
public:
    explicit CardBench(std::size_t maxRunningChecks = kelvanor::ctkext::TokenDriver::Options().maxRunningChecks)
        : CardBench(
              [maxRunningChecks](kelvanor::ctkext::TokenDriver::Options& o) { o.maxRunningChecks = maxRunningChecks; })
    {
    }
    // The driver's options as the test sets them (after the languages folder).
    explicit CardBench(const std::function<void(kelvanor::ctkext::TokenDriver::Options&)>& configure)
    {
        root = ctltest::freshRoot();
        kelvanor::ctkext::Language::setDirectory(KELVANOR_CTK_LANGUAGES);
        kelvanor::ctkext::Language::setLanguage(std::nullopt);
        slotManager = std::make_shared<kelvanor::ctk::FakeSlotManager>();
        kelvanor::ctkext::TokenDriver::Options options;
        options.languagesDir = KELVANOR_CTK_LANGUAGES;
        configure(options);
        driver = std::make_shared<kelvanor::ctkext::TokenDriver>(options);
        kelvanor::ctk::TokenHost::Options hostOptions;
        hostOptions.slots = slotManager;
        host = std::make_unique<kelvanor::ctk::TokenHost>(driver, hostOptions);
    }
    ~CardBench()
    {
        host.reset();
        driver.reset();
        if (!reader.empty()) MW_VCardReader::detach(reader);
        kelvanor::paths::setRoot("");
        {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    }
    // The card in a reader of the card library.
    void attach(const std::string& name)
    {
        reader = name;
        MW_VCardReader::attach(reader, card.get());
        MW_Factory::getReadersList(false, true);
    }
    // The card into the host's slot, and one scan.
    void insert()
    {
        slotManager->addSlot(reader);
        slotManager->insertCard(reader, {0x3B, 0x00}, [](const bytes&) { return bytes{0x6D, 0x00}; });
        host->scan();
    }
    void provision(const std::string& containerLabel, const std::string& pin, const bytes& id, const std::string& label,
                   const std::string& can, Provisioned& out)
    {
        provisionOn(reader, containerLabel, pin, id, label, can, dir.path, out);
    }
    std::shared_ptr<kelvanor::ctkext::Token> token() { return driver->token(reader); }
    std::vector<kelvanor::ctk::ListedItem> listed() { return host->store()->list(); }

    std::string root, reader;
    zarntest::TempDir dir;
    std::unique_ptr<vcard::VirtualCard> card;
    std::shared_ptr<kelvanor::ctk::FakeSlotManager> slotManager;
    std::shared_ptr<kelvanor::ctkext::TokenDriver> driver;
    std::unique_ptr<kelvanor::ctk::TokenHost> host;
};

}  // namespace ctkexttest
