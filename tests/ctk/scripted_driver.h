// A scripted token driver for the token layer's tests: it plays the part a card
// driver plays (one token per card, a certificate and its key published, a session
// that wants the PIN before each signature) without any card library, and records
// what the layer asked of it.
//
//   ScriptedDriver::Script script;            // RSA key and certificate, PIN "123456"
//   auto driver = std::make_shared<ScriptedDriver>(script);
//   TokenHost host(driver, {fakeSlots, nullptr});
//   host.scan();                              // a token per inserted card
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ctk/host.h"
#include "ctk/token.h"

namespace ctktest {

using kelvanor::ctk::Bytes;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::shared_ptr<EVP_PKEY>;

// A fresh key ("RSA" 2048 or "EC" P-256) and a self-signed certificate for it.
struct TestIdentity {
    Pkey key;
    Bytes certificateDer;
};
TestIdentity makeIdentity(const std::string& keyType, const std::string& commonName);

// Verifies a signature over the SHA-256 digest `digest` with a DER public key.
bool verifyDigestSignature(const Bytes& publicKeyInfo, const Bytes& digest, const Bytes& signature);
Bytes sha256(const Bytes& data);
// Runs a shell command; its standard output, and its exit status in *status.
std::string runCommand(const std::string& command, int* status = nullptr);

class ScriptedDriver : public kelvanor::ctk::SmartCardTokenDriver {
public:
    struct Script {
        TestIdentity identity;
        std::string pin = "123456";
        Bytes keyId = {0x45};
        std::string certLabel = "Test certificate";
        std::string keyLabel = "Test key";
        // Only cards with this ATR get a token (empty: every card).
        Bytes atr;
        // Reads the certificate from the card; by default the identity's.
        std::function<std::optional<Bytes>(kelvanor::ctk::SlotSmartCard&)> readCertificate;
        // Instance id of a token; by default "scripted-" and the reader name.
        std::function<std::string(const std::string& reader)> instanceId;
        long signError = 0;               // nonzero: every authorised signature fails with it
        bool finishWithoutError = false;  // the PIN check fails and makes no error object
    };

    explicit ScriptedDriver(Script script) : script_(std::move(script)) {}

    std::shared_ptr<kelvanor::ctk::SmartCardToken> createToken(
        const std::shared_ptr<kelvanor::ctk::SlotSmartCard>& card, const Bytes& aid,
        kelvanor::ctk::TokenError* error) override;
    void terminateToken(const std::shared_ptr<kelvanor::ctk::SmartCardToken>& token) override;

    const Script& script() const { return script_; }
    // What the layer asked, one line per call ("createToken <reader>", "sign", ...).
    std::vector<std::string> calls() const;
    void record(const std::string& line);
    int tokensCreated() const;

    // The PIN operation the last beginAuth handed out.
    std::shared_ptr<kelvanor::ctk::TokenSmartCardPINAuthOperation> lastPinOperation;

    Bytes certificateId() const;  // key id + 01
    Bytes keyObjectId() const;    // key id + 02

private:
    Script script_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    int created_ = 0;
};

}  // namespace ctktest
