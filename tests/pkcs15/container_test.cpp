// Containers: membership by auth ID, the relations between keys and certificates,
// tries left and the PUK / security-officer look-ups.
#include <gtest/gtest.h>

#include "Common/errors.h"
#include "Data/Container/container.h"
#include "Data/Objects/certobject.h"
#include "Data/Objects/privkeyobject.h"
#include "Data/Objects/pubkeyobject.h"
#include "testutil.h"

TEST(Container, AddsOnlyObjectsOfItsAuthId)
{
    // IDs are compared whole: 01 does not match 01 00, and an empty ID matches just another empty
    // one.
    struct Case {
        bytes containerId, objectId;
        long expected;
    } cases[] = {
        {{0x01}, {0x01}, 0},
        {{0x01}, {0x02}, MW_LIB_ERROR_INVALID_PARAMETER},
        {{0x01}, {0x01, 0x00}, MW_LIB_ERROR_INVALID_PARAMETER},
        {{}, {}, 0},
        {{}, {0x01}, MW_LIB_ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        MW_Container container;
        container.authId = c.containerId;
        MW_CertObject cert;
        cert.authId = c.objectId;
        EXPECT_EQ(container.addObject(&cert), c.expected) << hex(c.containerId) << "/" << hex(c.objectId);
        EXPECT_EQ(container.isObject(&cert), c.expected == 0);
    }

    // Both auth IDs are empty here, so the certificate is accepted, and adding it twice stores it
    // twice: a delete takes away one entry, and the third finds none.
    MW_Container container;
    MW_CertObject cert;
    container.addObject(&cert);
    container.addObject(&cert);
    EXPECT_EQ(container.deleteObject(&cert), 0);
    EXPECT_TRUE(container.isObject(&cert));
    EXPECT_EQ(container.deleteObject(&cert), 0);
    EXPECT_EQ(container.deleteObject(&cert), MW_LIB_ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(container.isObject(nullptr));
}

TEST(Container, RelatesObjectsByEqualIdOnly)
{
    // The container and its objects keep an empty auth ID, so addObjects takes them and the id
    // field alone decides the relations.
    MW_Container container;
    MW_CertObject cert;
    cert.id = {0x12, 0x34};
    MW_PrivKeyObject same, prefix, other;
    same.id = {0x12, 0x34};
    prefix.id = {0x12};
    other.id = {0x99};
    MW_PrivKeyObject same2;
    same2.id = {0x12, 0x34};
    MW_PubKeyObject pubA, pubB;
    pubA.id = {0x12, 0x34};
    pubB.id = {};
    container.addObjects({&cert, &same, &prefix, &other, &same2, &pubA, &pubB});

    // The list starts with an entry to show that the look-up appends to it. The key with ID 12
    // stays out, since a shared prefix is no match.
    std::vector<MW_Object*> out{&cert};
    container.getPrivateKeyRelatedWithCert(out, &cert);
    EXPECT_EQ(out, (std::vector<MW_Object*>{&cert, &same, &same2}));

    out.clear();
    // Without a certificate to compare with there is no filter, and even pubB with its empty ID is
    // listed.
    container.getPubKeyRelatedWithCert(out, nullptr);
    EXPECT_EQ(out, (std::vector<MW_Object*>{&pubA, &pubB}));
    out.clear();
    container.getPubKeyRelatedWithCert(out, &same);  // not a certificate: every public key
    EXPECT_EQ(out.size(), 2u);
    out.clear();
    container.getCertsRelatedWithPrivKey(out, &prefix);
    EXPECT_TRUE(out.empty());

    // Two empty IDs count as equal, so a key and a certificate without IDs are related.
    MW_CertObject emptyCert;
    MW_PrivKeyObject emptyKey;
    MW_Container second;
    second.addObjects({&emptyCert, &emptyKey});
    out.clear();
    second.getPrivateKeyRelatedWithCert(out, &emptyCert);
    EXPECT_EQ(out, std::vector<MW_Object*>{&emptyKey});

    EXPECT_EQ(container.getPrivateKeyByGUID({0x99}), &other);
    EXPECT_EQ(container.getPrivateKeyByGUID({}), nullptr);
    EXPECT_EQ(container.getPrivateKey(), &same);

    // The certificate already in the list does not make the count 8: getObjects ends with the
    // container's seven, whereas getCerts then adds the certificate once more.
    out = {&cert};
    container.getObjects(out);
    EXPECT_EQ(out.size(), 7u);
    container.getCerts(out);
    EXPECT_EQ(out.size(), 8u);
}

TEST(Container, TriesLeftFollowTheTransportPinOnlyForCardModelsThatUseIt)
{
    MW_Container container;
    EXPECT_EQ(container.getTriesLeft(false), MW_LIB_ERROR_GENERAL);
    container.pin = std::make_unique<MW_Container::pin_record>();
    EXPECT_EQ(container.pin->encoding, MW_Container::PIN_ENCODING_ASCII);
    EXPECT_EQ(container.pin->maxTries, 3);
    // The two counters differ, so the result tells which one was read.
    container.pin->triesLeft = 3;
    container.pin->transportReference = 0x81;
    container.pin->transportTriesLeft = 1;
    struct Case {
        uint64_t flags;
        long expected;
    } cases[] = {{0, 3},
                 {MW_Container::FLAG_NOT_ACTIVATED, 3},
                 {MW_Container::FLAG_NOT_ACTIVATED_SARV, 1},
                 {MW_Container::FLAG_NOT_ACTIVATED_ZARN, 1}};
    for (const Case& c : cases) {
        container.flags = c.flags;
        EXPECT_EQ(container.getTriesLeft(false), c.expected) << c.flags;
    }
    EXPECT_EQ(container.getTriesLeft(true), MW_LIB_ERROR_GENERAL);
    // The container borrows the PUK record by plain pointer, so the record has to live as long as
    // it is asked for.
    MW_Container::pin_record puk;
    puk.triesLeft = 10;
    container.puk = &puk;
    EXPECT_EQ(container.getTriesLeft(true), 10);
}

TEST(Container, FindsPukAndAdminContainersByReference)
{
    auto make = [](uint8_t reference) {
        auto c = std::make_shared<MW_Container>();
        c->pin = std::make_unique<MW_Container::pin_record>();
        c->pin->reference = reference;
        return c;
    };
    auto user = make(0x01), pukA = make(0x02), pukB = make(0x02), so = make(0x03);
    // Placed first in the list, so the look-ups have to get past a container without a PIN record.
    auto noPin = std::make_shared<MW_Container>();
    std::vector<std::shared_ptr<MW_Container>> all{noPin, user, pukA, pukB, so};

    // Starts non-null to show that a look-up without a match clears it.
    std::shared_ptr<MW_Container> out = user;
    MW_Container::findPUKContainer(user, all, out);
    EXPECT_EQ(out, nullptr);  // no PUK record

    // The pointer is to pukB's record, but pukA comes earlier with the same reference 02 and is
    // the one found.
    user->puk = pukB->pin.get();
    user->adminPin = so->pin.get();
    MW_Container::findPUKContainer(user, all, out);
    EXPECT_EQ(out, pukA);  // first match by reference
    MW_Container::findAdminPINContainer(user, all, out);
    EXPECT_EQ(out, so);

    // Mechanisms are not checked for duplicates: the same pointer is kept twice.
    auto shared = std::make_shared<MW_Container::mechanism_info>();
    user->addMechanism(shared);
    user->addMechanism(shared);
    EXPECT_EQ(user->getSupportedMechanism().size(), 2u);
    user->clearMechanism();
    EXPECT_TRUE(user->getSupportedMechanism().empty());
}
