// The stored reader size ("readers.conf") on the built module: pkcs11-tool, a fresh process
// for every step, over pcscd with a virtual ZARN card in the vpcd reader, a fresh card for
// each row. Whatever the file holds and whatever the reader does with a long exchange
// (refuses it with 67 00, or gives no answer: the card goes mute and pcscd sees it go for a
// moment, so the process that meets it loses its operation), the card stays usable: at most
// two processes lose an operation, the others list every token, read a certificate of more
// than 1100 bytes and sign (openssl judges the signature), and the entry left is one the
// reader carries (the last processes meet no refused or unanswered exchange, and no card
// reset ends another process's session). A held "readers.conf.lock" costs a listing a moment,
// not a wait without end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pcsc_client.h"
#include "testkit.h"
#include "vcard.h"
#include "vpcd.h"
#include "zarn.h"

namespace {

using namespace std::chrono_literals;
namespace zarn = vcard::zarn;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = vcard::kFirstVpcdPort;
const char* const kAuthToken = "KELVANOR (PIN Auth)";
// An entry of the forms the library writes.
const char* const kOurs = "(E|(E:)?[0-9]+:[0-9]+( healed| doubt unanswered=[0-9]+ carried=[0-9]+| final "
                          "unanswered=[0-9]+( carried=[0-9]+)?)?)";

std::string module()
{
    // KELVANOR_PKCS11_MODULE runs the rows on another build of the module.
    const char* other = std::getenv("KELVANOR_PKCS11_MODULE");
    return other && *other ? other : KELVANOR_PKCS11_MODULE;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class ReaderSize : public ::testing::Test {
protected:
    void SetUp() override
    {
        work = std::make_unique<testkit::TempDir>("kelvanor-p11-size");
        readerName = rig::readerForPort(kPort);
        ASSERT_FALSE(readerName.empty());
        // The key readers.conf gives the reader: its name up to the last space.
        confKey = readerName.substr(0, readerName.rfind(' '));
        ASSERT_EQ(openssl("req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                          "'/CN=Kelvanor Test CA' -keyout " +
                          work->file("ca.key") + " -out " + work->file("ca.pem")),
                  0);
        ASSERT_TRUE(testkit::writeFile(work->file("data.txt"), std::string("signed on the card\n")));
    }
    void TearDown() override { pullOut(); }

    // A new card in the reader, once pcscd shows it.
    void plugIn()
    {
        pullOut();
        ASSERT_TRUE(rig::waitForEmptyReader(readerName));
        card = std::make_unique<vcard::VirtualCard>("KELVANOR_TOVU");
        zarn::install(*card, config);
        link = std::make_unique<vcard::VpcdLink>(*card, kPort);
        link->start();
        ASSERT_TRUE(link->waitForPowerUp(20s));
        ASSERT_TRUE(rig::waitForCard(readerName, true, 20s));
    }
    void pullOut()
    {
        if (!link) return;
        link->stop();
        rig::waitForCard(readerName, false, 20s);
        link.reset();
        card.reset();
    }
    // After a card that went mute: back, and seen by pcscd.
    void waitForCardBack()
    {
        ASSERT_TRUE(link->waitForPowerUp(20s));
        ASSERT_TRUE(rig::waitForCard(readerName, true, 20s));
    }

    // A home of its own for the clients; with `dataFolder` readers.conf is kept there.
    std::string makeHome(const std::string& name, bool dataFolder)
    {
        const std::string home = work->file(name);
        EXPECT_EQ(testkit::run("rm -rf '" + home + "' && mkdir -p '" + home + "'"), 0);
        if (dataFolder) EXPECT_EQ(testkit::run("mkdir -p '" + home + "/.local/share/kelvanor'"), 0);
        return home;
    }
    static std::string conf(const std::string& home) { return home + "/.local/share/kelvanor/readers.conf"; }

    int openssl(const std::string& args)
    {
        std::string out;
        const int rc = testkit::run("openssl " + args + " 2>&1", &out);
        if (rc != 0) std::printf("$ openssl %s\n%s", args.c_str(), out.c_str());
        return rc;
    }
    // pkcs11-tool on the module in `home` (a sanitized module takes its runtime from
    // the preloaded one), stopped if it has not ended within a minute.
    std::string toolCommand(const std::string& home, const std::string& args) const
    {
        return clientEnvironment(home) + "timeout 60 pkcs11-tool --module '" + module() + "' " + args;
    }
    // The environment of a client of the module in `home`: a program of the build as it is, a
    // program of the machine with the sanitizer's runtime preloaded where the module has it.
    static std::string clientEnvironment(const std::string& home, bool ofTheBuild = false)
    {
        std::string e = "HOME='" + home + "' XDG_DATA_HOME='" + home + "/.local/share' ";
        if (ofTheBuild) return e;
        if (const char* preload = std::getenv("KELVANOR_PRELOAD"); preload && *preload)
            e += std::string("LD_PRELOAD='") + preload + "' ASAN_OPTIONS=detect_leaks=0:suppressions=" +
                 CLIENTS_ASAN_SUPPRESSIONS + " ";
        return e;
    }
    int tool(const std::string& home, const std::string& args, std::string& out)
    {
        const int rc = testkit::run(toolCommand(home, args) + " 2>&1", &out);
        std::printf("$ pkcs11-tool %s\n%s", args.c_str(), out.c_str());
        return rc;
    }

    // On the fresh card, in a home without a data folder (every process at 200 bytes): a
    // key pair on the "PIN Auth" token and a certificate of more than 1100 bytes for it.
    void provision()
    {
        const std::string home = makeHome("provision", false);
        std::string out;
        ASSERT_EQ(tool(home, "-L", out), 0);
        const size_t at = out.find(std::string("token label        : ") + kAuthToken);
        ASSERT_NE(at, std::string::npos);
        token = out.substr(at + 21, out.find('\n', at) - at - 21);
        while (!token.empty() && token.back() == ' ') token.pop_back();
        ASSERT_EQ(tool(home,
                       "--token-label '" + token + "' --login --pin " + config.pinAuth +
                           " --keypairgen --key-type EC:prime256v1 --id 01 --label auth --usage-sign",
                       out),
                  0);
        // The public key from the point the generation reported (DER octet string of an
        // uncompressed P-256 point).
        const std::regex point("EC_POINT: *0441(04[0-9a-fA-F]{128})");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, point)) << out;
        ASSERT_TRUE(testkit::writeFile(
            work->file("pub.der"), testkit::hex("3059301306072A8648CE3D020106082A8648CE3D030107034200" + m[1].str())));
        ASSERT_EQ(openssl("pkey -pubin -inform DER -in " + work->file("pub.der") + " -out " + work->file("pub.pem")),
                  0);
        std::string names = "subjectAltName=";
        for (int i = 0; i < 40; ++i) names += (i ? ",DNS:host" : "DNS:host") + std::to_string(i) + ".example.org";
        ASSERT_TRUE(testkit::writeFile(work->file("cert.ext"), names + "\n"));
        ASSERT_EQ(openssl("x509 -new -force_pubkey " + work->file("pub.pem") +
                          " -subj '/O=Kelvanor Test/CN=Kelvanor Auth User' -CA " + work->file("ca.pem") + " -CAkey " +
                          work->file("ca.key") + " -set_serial 0x1234 -days 2 -sha256 -extfile " +
                          work->file("cert.ext") + " -outform DER -out " + work->file("cert.der")),
                  0);
        certificate = testkit::readFile(work->file("cert.der"));
        ASSERT_GT(certificate.size(), 1100u);
        ASSERT_EQ(tool(home,
                       "--token-label '" + token + "' --login --pin " + config.pinAuth + " --write-object " +
                           work->file("cert.der") + " --type cert --id 01 --label auth",
                       out),
                  0);
    }

    // One process that lists the tokens and signs. Empty when both went, else what failed.
    std::string listAndSign(const std::string& home)
    {
        std::string out, failed;
        const std::string sig = work->file("sig.der");
        std::remove(sig.c_str());
        const int signedRc = tool(home,
                                  "-L --token-label '" + token + "' --login --pin " + config.pinAuth +
                                      " --sign --mechanism ECDSA-SHA256 --id 01 --signature-format openssl -i " +
                                      work->file("data.txt") + " -o " + sig,
                                  out);
        if (count(out, "token label        : KELVANOR (") != 3) failed += " tokens listed;";
        if (signedRc != 0 || openssl("dgst -sha256 -verify " + work->file("pub.pem") + " -signature " + sig + " " +
                                     work->file("data.txt")) != 0)
            failed += " signature;";
        return failed;
    }
    // One process that lists the tokens (and reads what a listing reads). Empty when it did.
    std::string listOnly(const std::string& home)
    {
        std::string out;
        const int rc = tool(home, "-L", out);
        return rc == 0 && count(out, "token label        : KELVANOR (") == 3 ? "" : " tokens listed;";
    }
    // One process that lists the tokens and reads the certificate back. Empty when both
    // went, else what failed.
    std::string listAndRead(const std::string& home)
    {
        std::string out, failed;
        const std::string back = work->file("back.der");
        std::remove(back.c_str());
        const int readRc =
            tool(home, "-L --token-label '" + token + "' --read-object --type cert --id 01 -o " + back, out);
        if (count(out, "token label        : KELVANOR (") != 3) failed += " tokens listed with the read;";
        if (readRc != 0 || testkit::readFile(back) != certificate) failed += " certificate read;";
        return failed;
    }
    // Exchanges since the history was cleared whose length the reader's size decides (READ
    // and UPDATE BINARY) that the card refused for their length or left unanswered. (A
    // public key's GET DATA is answered whole whatever the size: a card that refuses its
    // answer refuses it at any size.)
    std::string failedExchanges() const
    {
        std::string out;
        for (const vcard::Exchange& e : card->history()) {
            const uint8_t ins = e.command.size() > 1 ? e.command[1] : 0;
            const std::string head = " " + vcard::toHex(e.command).substr(0, 11) + ";";
            if (e.response.empty()) out += " unanswered" + head;
            const bool sized = ins == 0xB0 || ins == 0xB1 || ins == 0xD6 || ins == 0xD7;
            if (sized && e.response == vcard::Bytes{0x67, 0x00}) out += " 67 00 to" + head;
        }
        return out;
    }
    bool droppedAny() const
    {
        for (const vcard::Exchange& e : card->history())
            if (e.response.empty()) return true;
        return false;
    }
    // An exchange went unanswered after a VERIFY that gave the card a PIN (its data, wrapped
    // in secure messaging, starts with the encrypted data object) and was accepted.
    bool droppedAfterPin() const
    {
        bool pin = false;
        for (const vcard::Exchange& e : card->history()) {
            if (e.response.empty()) {
                if (pin) return true;
                continue;
            }
            const std::optional<vcard::Command> c = vcard::Command::parse(e.command);
            const bool accepted = e.response.size() >= 2 && e.response[e.response.size() - 2] == 0x90;
            if (c && c->ins == 0x20 && !c->data.empty() && (!c->secureMessaging() || c->data[0] == 0x87) && accepted)
                pin = true;
        }
        return false;
    }
    // A logged-in signer (p11sign, a signature every 100 ms for six seconds) beside `beside`
    // processes that list the tokens (and sign): empty when the signer and the processes lost
    // nothing, else what they lost.
    std::string signerBeside(const std::string& home, int beside)
    {
        const std::string out = work->file("signer.out"), rc = work->file("signer.rc");
        std::remove(rc.c_str());
        EXPECT_EQ(testkit::run("(" + clientEnvironment(home, true) + "timeout 60 " + KELVANOR_P11SIGN + " --module '" +
                               module() + "' --token '" + token + "' --pin " + config.pinAuth +
                               " --id 01 --key ec --count 60 --every 100 > '" + out + "' 2>&1; echo $? > '" + rc +
                               "') > /dev/null 2>&1 &"),
                  0);
        std::string failed;
        for (int p = 0; p < beside; ++p) {
            const std::string f = p % 2 == 0 ? listOnly(home) : listAndSign(home);
            if (!f.empty()) failed += " process " + std::to_string(p + 1) + " beside the signer:" + f;
        }
        const auto until = Clock::now() + 60s;
        while (testkit::readFile(rc).empty() && Clock::now() < until) std::this_thread::sleep_for(100ms);
        const vcard::Bytes signerRc = testkit::readFile(rc), signerOut = testkit::readFile(out);
        std::printf("the signer: %s%s", std::string(signerOut.begin(), signerOut.end()).c_str(),
                    std::string(signerRc.begin(), signerRc.end()).c_str());
        if (std::string(signerRc.begin(), signerRc.end()) != "0\n") failed += " the logged-in signer lost its session;";
        return failed;
    }

    // The reader's entry in the home's readers.conf ("" when there is none).
    std::string entry(const std::string& home) const
    {
        const vcard::Bytes text = testkit::readFile(conf(home));
        const std::string all(text.begin(), text.end());
        const std::string key = confKey + "=";
        const size_t at = all.find(key);
        if (at == std::string::npos || (at != 0 && all[at - 1] != '\n')) return "";
        return all.substr(at + key.size(), all.find('\n', at) - at - key.size());
    }

    zarn::Config config;
    std::unique_ptr<testkit::TempDir> work;
    std::string readerName, confKey, token;
    vcard::Bytes certificate;
    std::unique_ptr<vcard::VirtualCard> card;
    std::unique_ptr<vcard::VpcdLink> link;
};

// Each row: what readers.conf holds for the reader, what the card (standing in for the
// reader) does with an answer past a size, whether another program holds readers.conf.lock
// all the while. The processes go one at a time, each a listing and a signature or a listing
// and a read of the certificate. Where the reader refuses the length (67 00) every process
// works, and the last meets no refusal. Where it gives no answer, the card goes for a moment and the process that met it
// loses it; at most two such processes, and the last three meet nothing the reader does not
// carry and leave the entry as it is. A lock held all the while costs a process a second at
// most.
TEST_F(ReaderSize, WhateverIsStoredTheCardStaysUsable)
{
    struct Row {
        const char* entry;  // nullptr: no entry
        size_t carries;     // answers past it are refused or unanswered; 0: no limit
        vcard::Overflow overflow;
        bool lockHeld;
    } rows[] = {
        {nullptr, 0, vcard::Overflow::Answer6700, false},
        {"E:0:0", 0, vcard::Overflow::Answer6700, false},
        {"E:5:5", 0, vcard::Overflow::Answer6700, false},
        {"E:64:64", 0, vcard::Overflow::Answer6700, false},
        {"E:abc:def", 0, vcard::Overflow::Answer6700, false},
        {"5:5", 0, vcard::Overflow::Answer6700, false},
        {"E:4294967297:4294967297", 0, vcard::Overflow::Answer6700, false},
        {"E:1004:1205 doubt unanswered=1185 carried=998 more", 0, vcard::Overflow::Answer6700, false},
        {"E:300:5000", 600, vcard::Overflow::Answer6700, false},
        {"100:150", 120, vcard::Overflow::Answer6700, false},
        // What a process that met such a card stored before.
        {"E:4799:4799", 600, vcard::Overflow::Answer6700, false},
        {"E:1000:1201", 1100, vcard::Overflow::Drop, false},
        // Entries above what the reader carries (a home copied from another machine, another
        // reader whose name gives the same key), which it leaves unanswered or refuses.
        {"E:1000:1201", 600, vcard::Overflow::Drop, false},
        {"E:65000:65001", 600, vcard::Overflow::Drop, false},
        {"E:2000:2000", 600, vcard::Overflow::Drop, false},
        {"E:1100:1100", 600, vcard::Overflow::Drop, false},
        // In doubt, as older builds and this one write it.
        {"E:2000:1999", 600, vcard::Overflow::Drop, false},
        {"E:1004:1205 doubt unanswered=1185 carried=998", 600, vcard::Overflow::Drop, false},
        {"E:1000:1201", 600, vcard::Overflow::Answer6700, false},
        {"E:1000:1201", 600, vcard::Overflow::Drop, true},
        {"E:65000:65001", 600, vcard::Overflow::Drop, true},
        {"E:2000:2000", 600, vcard::Overflow::Drop, true},
        {"E:1100:1100", 600, vcard::Overflow::Drop, true},
        {"E:1000:1201", 600, vcard::Overflow::Answer6700, true},
    };
    const std::regex ours(kOurs);
    ASSERT_NO_FATAL_FAILURE(plugIn());
    ASSERT_NO_FATAL_FAILURE(provision());
    for (const Row& row : rows) {
        const std::string what = std::string(row.entry ? row.entry : "no entry") +
                                 (row.carries ? ", answers up to " + std::to_string(row.carries) +
                                                    (row.overflow == vcard::Overflow::Drop ? " (then none)" : "")
                                              : "") +
                                 (row.lockHeld ? ", readers.conf.lock held" : "");
        SCOPED_TRACE(what);
        std::printf("==== %s\n", what.c_str());
        const std::string home = makeHome("user", true);
        if (row.entry) ASSERT_TRUE(testkit::writeFile(conf(home), confKey + "=" + row.entry + "\n"));
        int holder = -1;
        if (row.lockHeld) {
            holder = ::open((conf(home) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(holder, 0);
            ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        }
        card->setMaxResponseSize(row.carries, row.overflow);
        const bool drops = row.overflow == vcard::Overflow::Drop;
        const int processes = drops ? 7 : 3;
        int lost = 0;
        std::string before;
        for (int p = 0; p < processes; ++p) {
            SCOPED_TRACE("process " + std::to_string(p + 1) + ", readers.conf " + entry(home));
            card->clearHistory();
            const auto t0 = Clock::now();
            const std::string failed = p % 2 == 0 ? listAndSign(home) : listAndRead(home);
            const double took = std::chrono::duration<double>(Clock::now() - t0).count();
            std::printf("process %d: %.2f s, %s, readers.conf %s\n", p + 1, took,
                        failed.empty() ? "all went" : failed.c_str(), entry(home).c_str());
            const bool dropped = droppedAny();
            if (!failed.empty()) ++lost;
            if (!drops) {
                EXPECT_EQ(failed, "");
                if (p == processes - 1)
                    EXPECT_EQ(failedExchanges(), "") << "the entry left is not one the reader carries";
            } else if (p >= processes - 3) {
                EXPECT_EQ(failed, "");
                EXPECT_EQ(failedExchanges(), "") << "the entry left is not one the reader carries";
                if (p > processes - 3) EXPECT_EQ(entry(home), before) << "the entry moved";
            }
            before = entry(home);
            if (dropped) ASSERT_NO_FATAL_FAILURE(waitForCardBack());
        }
        if (drops) EXPECT_LE(lost, 2) << "processes that lost their operation";
        if (holder >= 0) ::close(holder);
        const std::string left = entry(home);
        std::printf("readers.conf left: %s\n", left.c_str());
        EXPECT_TRUE(std::regex_match(left, ours)) << "readers.conf: '" << left << "'";
        card->setMaxResponseSize(0, vcard::Overflow::Answer6700);
    }
}

// A fault that passes (an answer lost once, the card pulled and put back in the middle of a
// listing) costs the process it meets and nothing after it: whatever that process stored, the
// next three list every token and sign, and the last of them sends no more than 1.15 times the
// commands of a process on a size learnt without faults. Each row five times, a fresh home each.
TEST_F(ReaderSize, APassingFaultCostsOneProcessAtMost)
{
    ASSERT_NO_FATAL_FAILURE(plugIn());
    ASSERT_NO_FATAL_FAILURE(provision());
    // The commands of a listing and a signature once the size is learnt.
    size_t clean = 0;
    {
        const std::string home = makeHome("clean", true);
        for (int p = 0; p < 4; ++p) {
            card->clearHistory();
            ASSERT_EQ(listAndSign(home), "");
            clean = card->history().size();
        }
        std::printf("a learnt process: %zu commands, readers.conf %s\n", clean, entry(home).c_str());
    }
    enum class Fault { LostFirstAnswer, LostLongAnswer, PulledInListing };
    struct Row {
        const char* entry;  // nullptr: no entry
        Fault fault;
        const char* what;
    } rows[] = {
        {nullptr, Fault::LostFirstAnswer, "no entry, the first answer lost"},
        {nullptr, Fault::PulledInListing, "no entry, the card pulled 20 ms into the listing, back 0.5 s later"},
        {"E:1607:1808", Fault::LostFirstAnswer, "E:1607:1808, the first answer lost"},
        {"E:1607:1808", Fault::LostLongAnswer, "E:1607:1808, an answer of 1000 bytes or more lost"},
    };
    for (const Row& row : rows) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(std::string(row.what) + ", round " + std::to_string(round + 1));
            std::printf("==== %s, round %d\n", row.what, round + 1);
            const std::string home = makeHome("user", true);
            if (row.entry) ASSERT_TRUE(testkit::writeFile(conf(home), confKey + "=" + row.entry + "\n"));
            card->clearHistory();
            if (row.fault == Fault::LostFirstAnswer) card->dropNext(1);
            if (row.fault == Fault::LostLongAnswer) card->dropNextAnswerOver(1000);
            std::thread puller;
            if (row.fault == Fault::PulledInListing) {
                puller = std::thread([this] {
                    const auto until = Clock::now() + 30s;
                    while (card->history().empty() && Clock::now() < until) std::this_thread::sleep_for(1ms);
                    std::this_thread::sleep_for(20ms);
                    card->remove();
                    std::this_thread::sleep_for(500ms);
                    card->insert();
                });
            }
            const std::string first = listAndSign(home);
            if (puller.joinable()) puller.join();
            std::printf("the process that met the fault:%s; readers.conf %s\n", first.empty() ? " all went" : first.c_str(),
                        entry(home).c_str());
            card->dropNextAnswerOver(0);
            ASSERT_NO_FATAL_FAILURE(waitForCardBack());
            size_t last = 0;
            for (int p = 0; p < 3; ++p) {
                SCOPED_TRACE("process " + std::to_string(p + 2) + ", readers.conf " + entry(home));
                card->clearHistory();
                EXPECT_EQ(listAndSign(home), "");
                last = card->history().size();
                std::printf("process %d: %zu commands, readers.conf %s\n", p + 2, last, entry(home).c_str());
                if (droppedAny()) ASSERT_NO_FATAL_FAILURE(waitForCardBack());
            }
            EXPECT_LE(static_cast<double>(last), 1.15 * static_cast<double>(clean))
                << "commands of the third process after the fault, beside " << clean << " learnt";
        }
    }
}

// A reader that gives no answer past some length: from no entry (as every user and every new
// reader model starts) and 600 bytes, eight processes in a row of each kind (listings, signers,
// the two alternating), each kind from a fresh home; from a size above the reader's (as
// "E:1607:1808", a ZARN card's size learnt on a reader that carries it) and 1100 bytes, signers
// and listings. At most two lose their operation, none after its VERIFY reached the card (the
// 600-byte rows' entry is the same from the third process on); then a logged-in signer beside
// more processes that list (and sign) loses nothing (no process resets the card under it), and
// the entry stays as it is, at a size above 600 bytes where the reader carries 1100.
TEST_F(ReaderSize, AReadersLimitCostsNoOperationAfterItsPin)
{
    ASSERT_NO_FATAL_FAILURE(plugIn());
    ASSERT_NO_FATAL_FAILURE(provision());
    struct Row {
        const char* entry;  // nullptr: none
        size_t carries;
        const char* kind;
        int processes;
        bool sameFromTheThird;
        int beside;  // processes beside the signer
    } rows[] = {
        {nullptr, 600, "listings", 8, true, 4},
        {nullptr, 600, "signers", 8, true, 4},
        {nullptr, 600, "alternating", 8, true, 4},
        {"E:1607:1808", 1100, "signers", 6, false, 4},
        {"E:1607:1808", 1100, "listings", 4, false, 6},
        {"E:1000:1201", 1100, "listings", 4, false, 6},
    };
    for (const Row& row : rows) {
        const std::string what = std::string(row.entry ? row.entry : "no entry") + ", answers up to " +
                                 std::to_string(row.carries) + " (then none), " + row.kind;
        SCOPED_TRACE(what);
        std::printf("==== %s\n", what.c_str());
        const std::string home = makeHome("user", true);
        if (row.entry) ASSERT_TRUE(testkit::writeFile(conf(home), confKey + "=" + row.entry + "\n"));
        card->setMaxResponseSize(row.carries, vcard::Overflow::Drop);
        int lost = 0;
        std::string third;
        for (int p = 0; p < row.processes; ++p) {
            SCOPED_TRACE("process " + std::to_string(p + 1) + ", readers.conf " + entry(home));
            card->clearHistory();
            const bool signs = row.kind[0] == 's' || (row.kind[0] == 'a' && p % 2 == 1);
            const std::string failed = signs ? listAndSign(home) : listOnly(home);
            const bool afterPin = droppedAfterPin();
            std::printf("process %d (%s): %s%s, readers.conf %s\n", p + 1, signs ? "signer" : "listing",
                        failed.empty() ? "all went" : failed.c_str(), afterPin ? " (after its VERIFY)" : "",
                        entry(home).c_str());
            if (!failed.empty()) ++lost;
            EXPECT_FALSE(afterPin) << "an exchange went unanswered after the PIN reached the card";
            if (p == 2) third = entry(home);
            if (p > 2 && row.sameFromTheThird) EXPECT_EQ(entry(home), third) << "the entry moved after the third process";
            if (droppedAny()) ASSERT_NO_FATAL_FAILURE(waitForCardBack());
        }
        EXPECT_LE(lost, 2) << "processes that lost their operation";
        const std::string settled = entry(home);
        card->clearHistory();
        EXPECT_EQ(signerBeside(home, row.beside), "");
        EXPECT_FALSE(droppedAny()) << "a process met the reader's limit beside the signer";
        EXPECT_EQ(entry(home), settled) << "the entry moved";
        const size_t from = settled.rfind("E:", 0) == 0 ? 2 : 0;
        if (row.carries > 1000) EXPECT_GT(std::strtol(settled.c_str() + from, nullptr, 10), 600) << settled;
        card->setMaxResponseSize(0, vcard::Overflow::Answer6700);
    }
}

// Four processes list the card and sign at once, from no entry: each lists every token and
// signs, and the entry they leave is one the reader carries.
TEST_F(ReaderSize, FourProcessesLearningAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(plugIn());
    ASSERT_NO_FATAL_FAILURE(provision());
    const std::string home = makeHome("user", true);
    std::string all;
    for (int p = 0; p < 4; ++p) {
        const std::string sig = work->file("sig" + std::to_string(p) + ".der");
        all += "(" +
               toolCommand(home, "-L --token-label '" + token + "' --login --pin " + config.pinAuth +
                                     " --sign --mechanism ECDSA-SHA256 --id 01 --signature-format openssl -i " +
                                     work->file("data.txt") + " -o " + sig) +
               " > " + work->file("out" + std::to_string(p)) + " 2>&1) & ";
    }
    ASSERT_EQ(testkit::run(all + "wait"), 0);
    for (int p = 0; p < 4; ++p) {
        SCOPED_TRACE("process " + std::to_string(p));
        const vcard::Bytes text = testkit::readFile(work->file("out" + std::to_string(p)));
        const std::string out(text.begin(), text.end());
        std::printf("---- process %d\n%s", p, out.c_str());
        EXPECT_EQ(count(out, "token label        : KELVANOR ("), 3u);
        EXPECT_EQ(openssl("dgst -sha256 -verify " + work->file("pub.pem") + " -signature " +
                          work->file("sig" + std::to_string(p) + ".der") + " " + work->file("data.txt")),
                  0);
    }
    const std::string left = entry(home);
    EXPECT_TRUE(std::regex_match(left, std::regex(kOurs))) << left;
    card->clearHistory();
    EXPECT_EQ(listAndSign(home) + listAndRead(home), "");
    EXPECT_EQ(failedExchanges(), "") << "readers.conf: " << left;
}

// Another program holds "readers.conf.lock" while there is no readers.conf: the listing
// takes at most a moment longer than with the lock free (it gives up storing the size),
// lists every token, and leaves the file unwritten.
TEST_F(ReaderSize, AHeldLockCostsAListingAMoment)
{
    ASSERT_NO_FATAL_FAILURE(plugIn());
    const std::string home = makeHome("user", true);
    auto listing = [&](std::string& out) {
        std::remove(conf(home).c_str());
        const auto t0 = Clock::now();
        EXPECT_EQ(tool(home, "-L", out), 0);
        return Clock::now() - t0;
    };
    std::string out;
    listing(out);  // the card's first listing (the module's first connection to it)
    const auto free = listing(out);
    EXPECT_EQ(count(out, "token label        : KELVANOR ("), 3u);
    EXPECT_FALSE(entry(home).empty()) << "the free listing stored the size";

    const int holder = ::open((conf(home) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const auto held = listing(out);
    ::close(holder);
    EXPECT_EQ(count(out, "token label        : KELVANOR ("), 3u);
    EXPECT_EQ(testkit::readFile(conf(home)).size(), 0u) << "written under another program's lock";
    const double extra = std::chrono::duration<double>(held - free).count();
    std::printf("listing with the lock free %.2f s, held %.2f s\n", std::chrono::duration<double>(free).count(),
                std::chrono::duration<double>(held).count());
    EXPECT_LT(extra, 2.0) << "seconds more than with the lock free";
}

}  // namespace
