// Tests of the module over a virtual card in an in-process reader: the module
// finds the reader through the card library (MW_Factory) like any other and
// talks to the card through its own Driver. The card side is the emulator of
// tests/vcard (it shares no code with the library).
//
//   class MyTest : public p11test::CardTest {};
//   TEST_F(MyTest, X) {
//       ASSERT_NO_FATAL_FAILURE(insert(p11test::Model::Tovu));
//       CK_SLOT_ID slot = slotOf("PIN Auth");          // the container's slot
//       CK_SESSION_HANDLE h = open(slot, true);
//       ...
//   }
//
// Other readers (a running pcscd) may show slots too: find slots by reader and
// container, never by position.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cardlib/driver.h"
#include "pkcs11.h"
#include "sarv.h"
#include "testkit.h"
#include "vcard.h"
#include "zarn.h"

namespace p11test {

using bytes = std::vector<unsigned char>;

enum class Model { Tovu, TovuContactless, SarvII, Sarv };

class CardTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Puts a fresh card of the model in the test's reader and initialises the
    // module. The ZARN cards' PACE channel is opened as a user of the module would
    // have it: the contact models by the module itself, the contactless one with
    // the CAN given through C_SetCAN when `withCan`.
    void insert(Model model, bool withCan = true);
    // Takes the card out (the reader stays) / puts it back.
    void remove();
    void putBack();

    // The slot of the container whose label contains `label` (the labels of
    // zarn.h / sarv.h, e.g. "PIN Auth"), after a C_GetSlotList; fails the test
    // when there is none.
    CK_SLOT_ID slotOf(const std::string& label);
    // The slots of the test's reader, in ID order (C_GetSlotList with tokens).
    std::vector<CK_SLOT_ID> readerSlots();
    std::shared_ptr<MW_PKCS::slot_data> slotData(CK_SLOT_ID slot) { return PKCS11::getSlotData(slot); }
    CK_SESSION_HANDLE open(CK_SLOT_ID slot, bool readWrite);

    // Card-side provisioning through the slot's own Driver (not through the
    // module): the container's PIN verified, a key pair generated with the id and
    // a certificate for its public key, signed by the test CA, written beside it.
    // keyType is MW_Object::KEY_RSA (2048 bits) or KEY_EC (P-256). The PIN stays
    // verified on the card; the module's login state is not touched.
    struct Provisioned {
        bytes id;
        bytes certificateDer;         // as written to the card
        std::string certificateFile;  // the same, PEM, in the test's folder
        std::string publicKeyFile;    // the generated key's public part, PEM
    };
    Provisioned provision(CK_SLOT_ID slot, int keyType, const bytes& id, const std::string& label);

    // The PIN of the container of a slot on the virtual card, and its PUK.
    std::string pinOf(const std::string& label) const;
    std::string puk() const;

    Driver& driverOf(CK_SLOT_ID slot);

    std::unique_ptr<testkit::TempDir> dir;
    Model model = Model::Tovu;
    std::string root, readerName;
    std::unique_ptr<vcard::VirtualCard> card;
    std::shared_ptr<vcard::zarn::ZarnCard> zarn;
    std::shared_ptr<vcard::sarv::SarvCard> sarv;
    vcard::zarn::Config zarnConfig;
    vcard::sarv::Config sarvConfig;
};

// The test CA, made once per process with the openssl CLI: the paths of its key
// and certificate (PEM).
struct TestCa {
    std::string keyFile, certFile;
};
const TestCa& testCa();

// The CAN block of the vendor entries for a password: its length byte, the
// password, and the password's SHA-1 as lower-case hexadecimal (computed with the
// openssl CLI).
bytes canBlock(const std::string& password);
// The normal user logged in on a slot: the PIN verified through the slot's Driver
// and the slot marked logged in as C_Login does.
void loginUserOnCard(CK_SLOT_ID slot, const std::string& pin);

// The openssl CLI with the arguments (the test fails when it does); its output
// with the trailing line end cut.
std::string opensslText(const std::string& args);
// One attribute of an object through C_GetAttributeValue: the length, then the value.
CK_RV readAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bytes& out);
// Every handle a search of the session finds, taken `max` at a time.
std::vector<CK_OBJECT_HANDLE> findObjects(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> tmpl = {},
                                          CK_ULONG max = 10);

}  // namespace p11test
