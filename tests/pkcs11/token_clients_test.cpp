// Real clients on the built module over pcscd: a virtual ZARN card in the vpcd
// reader, pkcs11-tool listing slots and tokens and managing the PINs, PyKCS11
// waiting for slot events while the card goes and comes back. What the card
// verified and how many tries are left is read on the card side.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pcsc_client.h"
#include "testkit.h"
#include "vcard.h"
#include "vpcd.h"
#include "zarn.h"

namespace {

using namespace std::chrono_literals;
namespace zarn = vcard::zarn;

constexpr uint16_t kPort = vcard::kFirstVpcdPort;

class TokenClients : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = std::make_unique<testkit::TempDir>("kelvanor-p11-home");
        readerName = rig::readerForPort(kPort);
        ASSERT_NO_FATAL_FAILURE(insert("KELVANOR_TOVU"));
    }
    // A card of the model in the reader, once pcscd shows it.
    void insert(const char* model)
    {
        card = std::make_unique<vcard::VirtualCard>(model);
        zarnCard = zarn::install(*card, config);
        link = std::make_unique<vcard::VpcdLink>(*card, kPort);
        link->start();
        ASSERT_TRUE(link->waitForPowerUp(20s));
        ASSERT_TRUE(rig::waitForCard(readerName, true, 10s));
    }
    void TearDown() override
    {
        link->stop();
        rig::waitForCard(readerName, false, 10s);
    }

    // A client run with the module, in a home of its own; the sanitized module
    // takes its runtime from the preloaded one.
    std::string env() const
    {
        std::string e = "HOME='" + home->path() + "' ";
        if (const char* preload = std::getenv("KELVANOR_PRELOAD"))
            e += std::string("LD_PRELOAD='") + preload + "' ASAN_OPTIONS=detect_leaks=0 ";
        return e;
    }
    int tool(const std::string& args, std::string& out)
    {
        const int rc = testkit::run(env() + "pkcs11-tool --module " KELVANOR_PKCS11_MODULE " " + args + " 2>&1", &out);
        std::printf("$ pkcs11-tool %s\n%s", args.c_str(), out.c_str());
        return rc;
    }
    // The ID of the slot whose token label names the PIN.
    std::string slotOf(const std::string& label)
    {
        std::string out;
        EXPECT_EQ(tool("-L", out), 0);
        size_t at = out.find("(" + label + ") #");
        if (at == std::string::npos) return "";
        const size_t slot = out.rfind("Slot ", at);
        const size_t open = out.find("(0x", slot);
        return out.substr(open + 1, out.find(')', open) - open - 1);
    }

    zarn::Config config;
    std::unique_ptr<testkit::TempDir> home;
    std::string readerName;
    std::unique_ptr<vcard::VirtualCard> card;
    std::shared_ptr<zarn::ZarnCard> zarnCard;
    std::unique_ptr<vcard::VpcdLink> link;
};

TEST_F(TokenClients, SlotsTokensAndPins)
{
    std::string out;
    ASSERT_EQ(tool("-L", out), 0);
    for (const char* label : {"PIN Auth", "PIN Non-Qualified", "PIN Qualified"}) {
        SCOPED_TRACE(label);
        EXPECT_NE(out.find(std::string("token label        : KELVANOR (") + label + ") #"), std::string::npos);
    }
    EXPECT_NE(out.find(readerName + " #"), std::string::npos);
    EXPECT_NE(out.find("login required, token initialized, PIN initialized"), std::string::npos);
    EXPECT_NE(out.find("serial num         : 4B56000000000001"), std::string::npos);
    const std::string slot = slotOf("PIN Auth");
    ASSERT_FALSE(slot.empty());

    struct Step {
        const char* what;
        std::string args;
        bool succeeds;
        uint8_t pin;
        int triesLeft;
    } steps[] = {
        {"a wrong PIN", "--login --pin 9999 --change-pin --new-pin 4321", false, zarn::PIN_AUTH, config.pinTries - 1},
        {"the PIN changed", "--login --pin " + config.pinAuth + " --change-pin --new-pin 4321", true, zarn::PIN_AUTH,
         config.pinTries},
        {"two more wrong PINs block it", "--login --pin 9999 --change-pin --new-pin 1111", false, zarn::PIN_AUTH,
         config.pinTries - 1},
        {"", "--login --pin 9999 --change-pin --new-pin 1111", false, zarn::PIN_AUTH, config.pinTries - 2},
        {"", "--login --pin 9999 --change-pin --new-pin 1111", false, zarn::PIN_AUTH, 0},
        {"unblocked with the PUK through C_SetPIN", "--unlock-pin --puk " + config.puk + " --new-pin 5678", true,
         zarn::PIN_AUTH, config.pinTries},
        {"which works", "--login --pin 5678 --change-pin --new-pin 6789", true, zarn::PIN_AUTH, config.pinTries},
        {"the security officer sets a new PIN",
         "--login --login-type so --so-pin " + config.puk + " --init-pin --new-pin 2468", true, zarn::PIN_AUTH,
         config.pinTries},
        {"which works too", "--login --pin 2468 --change-pin --new-pin 1357", true, zarn::PIN_AUTH, config.pinTries},
        {"a wrong PUK", "--login --login-type so --so-pin 00000000 --init-pin --new-pin 5678", false, zarn::PUK,
         config.pukTries - 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what + (" " + step.args));
        const int rc = tool("--slot " + slot + " " + step.args, out);
        EXPECT_EQ(rc == 0, step.succeeds) << out;
        EXPECT_EQ(zarnCard->objects().triesLeft(step.pin), step.triesLeft);
    }

    // The token flags follow the card: one try of the PIN used.
    ASSERT_NE(tool("--slot " + slot + " --login --pin 0000 --change-pin --new-pin 1111", out), 0);
    ASSERT_EQ(tool("--slot " + slot + " -T", out), 0);
    EXPECT_NE(out.find("user PIN count low"), std::string::npos);
}

// A contactless card whose CAN was not given: pkcs11-tool lists its reader's slot with
// a token (not as an empty slot), the token's contents wait for the CAN, and nothing
// says the card was removed.
TEST_F(TokenClients, AContactlessCardWithoutItsCan)
{
    link->stop();
    ASSERT_TRUE(rig::waitForCard(readerName, false, 10s));
    link.reset();
    ASSERT_NO_FATAL_FAILURE(insert("KELVANOR_TOVU_CL"));

    std::string out;
    tool("-L", out);
    const size_t at = out.find(readerName + " #");
    ASSERT_NE(at, std::string::npos) << out;
    const size_t slotLine = out.rfind("Slot ", at);
    const size_t open = out.find("(0x", slotLine);
    const std::string slot = out.substr(open + 1, out.find(')', open) - open - 1);
    const std::string listed = out.substr(slotLine, out.find("\nSlot ", at) - slotLine);
    EXPECT_EQ(listed.find("(empty)"), std::string::npos) << listed;
    EXPECT_NE(listed.find("CKR_TOKEN_NOT_PRESENT"), std::string::npos) << listed;
    struct Row {
        const char* what;
        std::string args;
    } rows[] = {
        {"the objects", "--slot " + slot + " -O"},
        {"a login", "--slot " + slot + " --login --pin " + config.pinAuth + " -O"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_NE(tool(row.args, out), 0);
        EXPECT_EQ(out.find("CKR_DEVICE_REMOVED"), std::string::npos) << out;
        EXPECT_NE(out.find("CKR_TOKEN_NOT_PRESENT"), std::string::npos) << out;
    }
    EXPECT_EQ(zarnCard->objects().triesLeft(zarn::PIN_AUTH), config.pinTries) << "the PIN went nowhere";
}

TEST_F(TokenClients, InitTokenNeedsThePuk)
{
    std::string out;
    const std::string slot = slotOf("PIN Auth");
    ASSERT_FALSE(slot.empty());
    EXPECT_NE(tool("--slot " + slot + " --init-token --label Kelvanor --so-pin 00000000", out), 0);
    EXPECT_EQ(zarnCard->objects().triesLeft(zarn::PUK), config.pukTries - 1);
    EXPECT_EQ(tool("--slot " + slot + " --init-token --label Kelvanor --so-pin " + config.puk, out), 0);
    EXPECT_EQ(zarnCard->objects().triesLeft(zarn::PUK), config.pukTries);
}

// Objects of one CKA_ID on two tokens of the card: each token keeps its own key pair and
// certificate. Every pkcs11-tool run is a new process that reads the card cold; each key
// is judged by the public key its generation reported. The key templates carry an
// attribute the card does not keep (the allowed mechanisms).
TEST_F(TokenClients, OneIdOnTwoTokensKeepsEachTokensObjects)
{
    auto openssl = [&](const std::string& args) {
        std::string out;
        EXPECT_EQ(testkit::run("openssl " + args + " 2>&1", &out), 0) << args << "\n" << out;
    };
    // The EC_POINT lines pkcs11-tool prints, one per public key.
    auto points = [](const std::string& listing) {
        std::vector<std::string> found;
        const std::string tag = "EC_POINT:   ";
        for (size_t at = listing.find(tag); at != std::string::npos; at = listing.find(tag, at + 1))
            found.push_back(listing.substr(at + tag.size(), listing.find('\n', at) - at - tag.size()));
        return found;
    };
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    struct Token {
        const char* label;
        std::string pin, slot, point, publicKey;
    } tokens[] = {{"PIN Auth", config.pinAuth, "", "", ""}, {"PIN Qualified", config.pinQualified, "", "", ""}};
    std::string out;
    for (Token& t : tokens) {
        SCOPED_TRACE(t.label);
        t.slot = slotOf(t.label);
        ASSERT_FALSE(t.slot.empty());
        ASSERT_EQ(tool("--slot " + t.slot + " --login --pin " + t.pin +
                           " --keypairgen --key-type EC:prime256v1 --id 02 --label same-id --allowed-mechanisms ECDSA",
                       out),
                  0);
        const std::vector<std::string> generated = points(out);
        ASSERT_EQ(generated.size(), 1u);
        t.point = generated[0];
        // An OCTET STRING of the 65-byte point: its SubjectPublicKeyInfo for openssl.
        ASSERT_EQ(t.point.size(), 134u);
        const testkit::Bytes spki =
            testkit::hex("3059301306072A8648CE3D020106082A8648CE3D030107034200" + t.point.substr(4));
        ASSERT_TRUE(testkit::writeFile(home->file(t.slot + ".pub.der"), spki));
        t.publicKey = home->file(t.slot + ".pub.pem");
        openssl("pkey -pubin -inform DER -in " + home->file(t.slot + ".pub.der") + " -out " + t.publicKey);
    }
    ASSERT_NE(tokens[0].point, tokens[1].point);

    // A certificate for the first token's key, written to that token only.
    const std::string ca = home->file("ca"), cert = home->file("cert.der");
    openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=ca -keyout " + ca +
            ".key -out " + ca + ".pem");
    openssl("req -new -key " + ca + ".key -subj /CN=same-id -out " + ca + ".csr");
    openssl("x509 -req -in " + ca + ".csr -CA " + ca + ".pem -CAkey " + ca +
            ".key -set_serial 2 -days 30 -force_pubkey " + tokens[0].publicKey + " -outform DER -out " + cert);
    ASSERT_EQ(tool("--slot " + tokens[0].slot + " --login --pin " + tokens[0].pin + " --write-object " + cert +
                       " --type cert --id 02 --label same-id",
                   out),
              0);

    const std::string message = home->file("message.txt");
    ASSERT_TRUE(testkit::writeFile(message, std::string("one id, two tokens")));
    for (const Token& t : tokens) {
        SCOPED_TRACE(t.label);
        ASSERT_EQ(tool("--slot " + t.slot + " --login --pin " + t.pin + " -O", out), 0);
        EXPECT_EQ(count(out, "Private Key Object"), 1u);
        EXPECT_EQ(points(out), std::vector<std::string>{t.point}) << "the token's own public key, and only it";
        EXPECT_EQ(count(out, "Certificate Object"), &t == &tokens[0] ? 1u : 0u);
        // Its key signs; openssl and the module verify with the token's own public key.
        const std::string signature = home->file(t.slot + ".sig");
        ASSERT_EQ(
            tool("--slot " + t.slot + " --login --pin " + t.pin +
                     " --sign -m ECDSA-SHA256 --signature-format openssl --id 02 -i " + message + " -o " + signature,
                 out),
            0);
        openssl("dgst -sha256 -verify " + t.publicKey + " -signature " + signature + " " + message);
        EXPECT_EQ(tool("--slot " + t.slot + " --verify -m ECDSA-SHA256 --signature-format openssl --id 02 -i " +
                           message + " --signature-file " + signature,
                       out),
                  0);
        EXPECT_NE(out.find("Signature is valid"), std::string::npos);
    }
}

// PyKCS11 waits for slot events: the card that is there when the module starts is
// none, its removal and its return are, one for each of its three tokens.
TEST_F(TokenClients, WaitForSlotEventWhileTheCardGoesAndComesBack)
{
    const std::string script = home->file("wait.py");
    ASSERT_TRUE(testkit::writeFile(script, std::string(R"(import signal, sys
import PyKCS11
signal.alarm(60)
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
try:
    print("PENDING", lib.waitForSlotEvent(PyKCS11.CKF_DONT_BLOCK), flush=True)
except PyKCS11.PyKCS11Error as e:
    print("NONE" if e.value == PyKCS11.CKR_NO_EVENT else "ERROR %s" % e, flush=True)
for i in range(2):
    slots = [lib.waitForSlotEvent()]
    while True:
        try:
            slots.append(lib.waitForSlotEvent(PyKCS11.CKF_DONT_BLOCK))
        except PyKCS11.PyKCS11Error as e:
            if e.value != PyKCS11.CKR_NO_EVENT:
                raise
            break
    tokens = lib.getSlotList(tokenPresent=True)
    print("EVENT", " ".join(str(s) for s in slots), "TOKENS", len(tokens), flush=True)
)")));
    const std::string command = env() + "/usr/bin/python3 " + script + " " KELVANOR_PKCS11_MODULE " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    auto next = [&] {
        char line[256] = {};
        if (!std::fgets(line, sizeof(line), pipe.get())) return std::string("(no line)");
        std::printf("%s", line);
        return std::string(line);
    };
    ASSERT_EQ(next(), "NONE\n");

    card->remove();
    ASSERT_TRUE(link->waitForDisconnect(10s));
    // Each of the card's three slots is an event, the reader's first slot first.
    const std::string removed = next();
    ASSERT_EQ(removed.rfind("EVENT ", 0), 0u) << removed;
    const unsigned long base = std::stoul(removed.substr(6));
    const std::string slots = std::to_string(base) + " " + std::to_string(base + 1) + " " + std::to_string(base + 2);
    EXPECT_EQ(removed, "EVENT " + slots + " TOKENS 0\n");
    card->insert();
    ASSERT_TRUE(link->waitForPowerUp(20s));
    EXPECT_EQ(next(), "EVENT " + slots + " TOKENS 3\n");
}

}  // namespace
