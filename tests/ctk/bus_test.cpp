// The keychain listing on the session bus (run under dbus-run-session): the
// ListItems method and `kelvanor-ctk --list` show what the host's tokens
// published, with certificates equal to what openssl reads back; the store is empty
// after the card went; a dbus-monitor capture of a run that signs after the PIN
// holds no PIN.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "ctk/keychain_bus.h"
#include "ctk/slots_fake.h"
#include "scripted_driver.h"

namespace {

namespace ctk = kelvanor::ctk;
using ctk::Bytes;
using namespace std::chrono_literals;

const Bytes kAtr = {0x3B, 0x8A, 0x80, 0x01, 0x4B, 0x56};

struct Output {
    int status = -1;
    std::string text;
};

Output run(const std::string& command)
{
    Output out;
    out.text = ctktest::runCommand(command, &out.status);
    return out;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// The PEM block of `type` that follows the line containing `marker`.
std::string pemAfter(const std::string& listing, const std::string& marker, const std::string& type)
{
    auto at = listing.find(marker);
    if (at == std::string::npos) return {};
    auto begin = listing.find("-----BEGIN " + type + "-----", at);
    auto endMark = "-----END " + type + "-----\n";
    auto end = listing.find(endMark, begin);
    if (begin == std::string::npos || end == std::string::npos) return {};
    return listing.substr(begin, end + endMark.size() - begin);
}

class BusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kelvanor-ctkbus-XXXXXX";
        dir = mkdtemp(tmpl);
        slots = std::make_shared<ctk::FakeSlotManager>();
        slots->addSlot("Reader A");
        ctktest::ScriptedDriver::Script script;
        script.identity = ctktest::makeIdentity("RSA", "Bus Test");
        script.pin = "918273";
        script.atr = kAtr;
        adjust(script);
        driver = std::make_shared<ctktest::ScriptedDriver>(script);
        ctk::TokenHost::Options options;
        options.slots = slots;
        host = std::make_unique<ctk::TokenHost>(driver, options);
        service = std::make_unique<ctk::KeychainBusService>(host->store(), [this] { return host->readerNotes(); });
        ASSERT_TRUE(service->start());
    }
    // What a fixture of its own changes in the driver's script.
    virtual void adjust(ctktest::ScriptedDriver::Script&) {}
    void TearDown() override
    {
        service.reset();
        host.reset();
        run("rm -rf '" + dir + "'");
    }

    std::string dir;
    std::shared_ptr<ctk::FakeSlotManager> slots;
    std::shared_ptr<ctktest::ScriptedDriver> driver;
    std::unique_ptr<ctk::TokenHost> host;
    std::unique_ptr<ctk::KeychainBusService> service;
};

TEST_F(BusTest, ListingShowsThePublishedItemsAndIsEmptiedOnRemoval)
{
    const std::string exe = KELVANOR_CTK_EXE;
    auto empty = run(exe + " --list");
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.text, "no tokens (no card in a reader)\n");

    slots->insertCard("Reader A", kAtr, [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{0x90, 0x00}; });
    host->scan();

    std::string error;
    auto items = ctk::listKeychainOverBus(&error);
    ASSERT_TRUE(items) << error;
    EXPECT_EQ(*items, host->store()->list());
    ASSERT_EQ(items->size(), 2u);

    auto listing = run(exe + " --list");
    ASSERT_EQ(listing.status, 0);
    EXPECT_NE(listing.text.find("token \"Reader A\" instance scripted-Reader A"), std::string::npos) << listing.text;
    EXPECT_NE(listing.text.find("key id=4502 label=\"Test key\" type=RSA bits=2048 can=sign sign=01"),
              std::string::npos)
        << listing.text;
    EXPECT_NE(listing.text.find("certificate id=4501 label=\"Test certificate\""), std::string::npos);

    // openssl reads the listed certificate and public key back to the card's bytes.
    writeFile(dir + "/cert.pem", pemAfter(listing.text, "certificate id=4501", "CERTIFICATE"));
    writeFile(dir + "/key.pem", pemAfter(listing.text, "key id=4502", "PUBLIC KEY"));
    ASSERT_EQ(run("openssl x509 -in '" + dir + "/cert.pem' -outform DER -out '" + dir + "/cert.der'").status, 0);
    ASSERT_EQ(run("openssl pkey -pubin -in '" + dir + "/key.pem' -outform DER -out '" + dir + "/key.der'").status, 0);
    const std::string certDer = readFile(dir + "/cert.der");
    EXPECT_EQ(Bytes(certDer.begin(), certDer.end()), driver->script().identity.certificateDer);
    const std::string keyDer = readFile(dir + "/key.der");
    EXPECT_EQ(Bytes(keyDer.begin(), keyDer.end()), (*items)[0].data);

    // The same method through busctl, as any D-Bus client calls it.
    auto busctl = run(std::string("busctl --user call ") + ctk::kTokenHostBusName + " " + ctk::kTokenHostPath + " " +
                      ctk::kTokenHostInterface + " ListItems");
    EXPECT_EQ(busctl.status, 0);
    EXPECT_EQ(busctl.text.rfind("a(sssaysaysuasa{ss}) 2 ", 0), 0u) << busctl.text;

    slots->removeCard("Reader A");
    host->scan();
    items = ctk::listKeychainOverBus(&error);
    ASSERT_TRUE(items) << error;
    EXPECT_TRUE(items->empty());
    EXPECT_EQ(run(exe + " --list").text, "no tokens (no card in a reader)\n");
}

// A card the driver makes no token for, and a token that publishes nothing yet: the
// listing says "no tokens" and why, reader by reader; a host that keeps no notes
// gives the bare "no tokens".
TEST_F(BusTest, NothingPublishedSaysWhy)
{
    const std::string exe = KELVANOR_CTK_EXE;
    slots->addSlot("Reader B");
    slots->insertCard("Reader B", {0x3B, 0x01}, [](const std::vector<uint8_t>&) {
        return std::vector<uint8_t>{0x90, 0x00};
    });
    host->scan();
    EXPECT_EQ(run(exe + " --list").text, "no tokens\n  reader \"Reader B\": no token for this card\n");

    service.reset();
    service = std::make_unique<ctk::KeychainBusService>(host->store());
    ASSERT_TRUE(service->start());
    EXPECT_EQ(run(exe + " --list").text, "no tokens\n");
}

// A text with controls and markup (bidirectional controls, an isolate, a zero-width space,
// markup and a terminal's escape), and as a terminal shows it.
const std::string kOutside = "Bank \u202eredaeR\u202c <b>B</b> \u2066x\u2069 Zero\u200bWidth \x1b[31m";
const std::string kShown = "Bank [U+202E]redaeR[U+202C] <b>B</b> [U+2066]x[U+2069] Zero[U+200B]Width [U+001B][31m";

// A card whose token has such texts in every place of its own: its instance id and its items'
// labels (the reader's name is the slot's).
class OutsideTextsTest : public BusTest {
protected:
    void adjust(ctktest::ScriptedDriver::Script& script) override
    {
        script.certLabel = "cert " + kOutside;
        script.keyLabel = "key " + kOutside;
        script.instanceId = [](const std::string& reader) { return "id " + reader; };
    }
};

// `kelvanor-ctk --list` on a terminal (run under script(1), a pseudo-terminal) shows every text
// the host passes on as the desktop programs show it, its controls as their codes, in both
// forms of its output (no tokens, reader by reader; the tokens and their items); into a pipe it
// gives them as the host does, for a script to look up.
TEST_F(OutsideTextsTest, ListingShowsThemOnATerminalAndGivesThemAsTheyAreToAPipe)
{
    const std::string exe = KELVANOR_CTK_EXE;
    auto listing = [&](bool terminal) {
        Output out = terminal ? run("script -qec '" + exe + " --list' /dev/null") : run(exe + " --list");
        if (terminal) out.text.erase(std::remove(out.text.begin(), out.text.end(), '\r'), out.text.end());
        EXPECT_EQ(out.status, 0) << out.text;
        return out.text;
    };
    slots->addSlot(kOutside);
    const struct {
        Bytes atr;                       // the driver's own makes a token, any other none
        std::vector<std::string> lines;  // with the text as "%"
    } forms[] = {
        {{0x3B, 0x01}, {"no tokens\n  reader \"%\": no token for this card\n"}},
        {kAtr, {"token \"%\" instance id %\n", "label=\"key %\" type=RSA", "label=\"cert %\"\n"}},
    };
    for (const auto& form : forms) {
        slots->removeCard(kOutside);
        slots->insertCard(kOutside, form.atr, [](const std::vector<uint8_t>&) {
            return std::vector<uint8_t>{0x90, 0x00};
        });
        host->scan();
        for (bool terminal : {true, false}) {
            const std::string got = listing(terminal);
            const std::string& text = terminal ? kShown : kOutside;
            for (std::string want : form.lines) {
                for (size_t at = 0; (at = want.find('%', at)) != std::string::npos; at += text.size())
                    want.replace(at, 1, text);
                SCOPED_TRACE(std::string(terminal ? "terminal: " : "pipe: ") + want);
                EXPECT_NE(got.find(want), std::string::npos) << got;
            }
            // On a terminal nothing of the texts acts: no escape, no bidirectional control.
            EXPECT_EQ(got.find('\x1b') == std::string::npos, terminal) << got;
            EXPECT_EQ(got.find("\u202e") == std::string::npos, terminal) << got;
            EXPECT_EQ(got.find("\u200b") == std::string::npos, terminal) << got;
        }
    }
}

TEST_F(BusTest, TheNameIsTakenOnceAndAClientWithoutHostFails)
{
    ctk::KeychainBusService second(std::make_shared<ctk::KeychainStore>());
    EXPECT_FALSE(second.start());
    service->stop();
    std::string error;
    EXPECT_FALSE(ctk::listKeychainOverBus(&error));
    EXPECT_NE(error.find("not running"), std::string::npos) << error;
    EXPECT_EQ(run(std::string(KELVANOR_CTK_EXE) + " --list 2>/dev/null").status, 1);
    EXPECT_EQ(run(std::string(KELVANOR_CTK_EXE) + " 2>/dev/null").status, 2);
}

// A program of the user that is no program of the suite holds the host's name: neither the
// listing nor `kelvanor-ctk` asks it anything.
TEST_F(BusTest, AHostNameHeldOutsideTheSuiteIsAskedNothing)
{
    service->stop();
    const std::string calls = dir + "/calls";
    const std::string holder = dir + "/holder.py";
    writeFile(holder, R"(import sys
from gi.repository import Gio, GLib
calls = open(sys.argv[1], "w")
def call(connection, sender, path, interface, method, parameters, invocation):
    calls.write(method + "\n"); calls.flush()
    invocation.return_dbus_error("org.example.Error", "no")
connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
node = Gio.DBusNodeInfo.new_for_xml('<node><interface name="org.kelvanor.TokenHost">'
    '<method name="ListItems"/><method name="ListReaders"/></interface></node>')
connection.register_object("/org/kelvanor/TokenHost", node.interfaces[0], call, None, None)
Gio.bus_own_name_on_connection(connection, "org.kelvanor.TokenHost", 0, lambda *a: print("ready", flush=True), None)
GLib.MainLoop().run()
)");
    FILE* foreign = popen(("exec /usr/bin/python3 '" + holder + "' '" + calls + "'").c_str(), "r");
    ASSERT_NE(foreign, nullptr);
    char line[16] = {};
    ASSERT_NE(std::fgets(line, sizeof line, foreign), nullptr);
    EXPECT_STREQ(line, "ready\n");
    std::string error;
    EXPECT_FALSE(ctk::listKeychainOverBus(&error));
    EXPECT_NE(error.find("no program of the suite"), std::string::npos) << error;
    EXPECT_FALSE(ctk::listReaderNotesOverBus(&error));
    const Output tool = run(std::string(KELVANOR_CTK_EXE) + " --list 2>&1");
    EXPECT_EQ(tool.status, 1);
    EXPECT_NE(tool.text.find("no program of the suite"), std::string::npos) << tool.text;
    EXPECT_EQ(readFile(calls), "");
    run("pkill -f '" + holder + "'");
    pclose(foreign);
}

TEST_F(BusTest, NoPinInAnyBusMessage)
{
    const std::string capture = dir + "/monitor.txt";
    pid_t monitor = fork();
    ASSERT_GE(monitor, 0);
    if (monitor == 0) {
        FILE* out = freopen(capture.c_str(), "w", stdout);
        (void)out;
        execlp("dbus-monitor", "dbus-monitor", "--session", static_cast<char*>(nullptr));
        _exit(127);
    }
    // dbus-monitor is listening once it has written its first line (its own name).
    for (int i = 0; i < 200 && readFile(capture).empty(); ++i) usleep(20 * 1000);
    ASSERT_FALSE(readFile(capture).empty());

    slots->insertCard("Reader A", kAtr, [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{0x90, 0x00}; });
    host->scan();
    ctk::TokenError tokenError;
    auto session = host->createSession("Reader A", &tokenError);
    ASSERT_TRUE(session);
    const Bytes digest = ctktest::sha256({'x'});
    auto signature = ctk::signWithKey(
        *session, driver->keyObjectId(), ctk::TokenKeyAlgorithm(ctk::KeyAlgorithm::RSASignatureDigestPKCS1v15SHA256),
        digest, [] { return std::optional<ctk::SecretText>(ctk::secretText("918273")); }, &tokenError);
    ASSERT_TRUE(signature);
    std::string error;
    ASSERT_TRUE(ctk::listKeychainOverBus(&error)) << error;
    EXPECT_EQ(run(std::string(KELVANOR_CTK_EXE) + " --list").status, 0);

    // The ListItems reply is in the capture, so the capture saw the run.
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text = readFile(capture);
        if (text.find("Test certificate") != std::string::npos) break;
        usleep(20 * 1000);
    }
    kill(monitor, SIGTERM);
    waitpid(monitor, nullptr, 0);
    text = readFile(capture);
    EXPECT_NE(text.find("member=ListItems"), std::string::npos);
    EXPECT_NE(text.find("Test certificate"), std::string::npos);
    EXPECT_EQ(text.find("918273"), std::string::npos);
    // The PIN's bytes as dbus-monitor shows a byte array.
    EXPECT_EQ(text.find("39 31 38 32 37 33"), std::string::npos);
}

}  // namespace
