// The PC/SC reader without a PC/SC library: every operation fails cleanly.
#include <gtest/gtest.h>

#include "Reader/readerpcsc.h"
#include "apdu.h"

// One reader object is created while the PC/SC library path leads nowhere, and its calls are tried
// on it in turn. Calls that need a connection or context answer "not initialized", whereas the
// queries still give a usable answer: the reader list is empty, state() succeeds and reports no
// card, and the flags for PIN pad and lock are false.
TEST(PcscWithoutLibrary, OperationsFailCleanly)
{
    MW_ReaderPCSC::setLibraryPath("/nonexistent/libpcsclite.so.1");
    MW_ReaderPCSC reader;
    MW_APDU apdu(0x00, 0xA4, 0x04, 0x00);
    SCARDCONTEXT outside[2] = {1, 2};
    EXPECT_EQ(reader.init("Any Reader 00"), MW_READER_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(reader.initCard(nullptr, true, nullptr), MW_READER_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(reader.lock(), MW_READER_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(reader.unlock(), MW_READER_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(reader.sendAPDU(apdu), MW_READER_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(reader.reconnect(), MW_READER_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(reader.setParam(outside), MW_READER_ERROR_NOT_INITIALIZED);
    EXPECT_TRUE(reader.getReadersList(false, true).empty());
    // Starts as "card present", so the check below proves that state() overwrites the caller's
    // value.
    int flags = MW_READER_STATE_CARD;
    EXPECT_EQ(reader.state(flags, 100), 0);
    EXPECT_EQ(flags, MW_READER_STATE_NO_CARD);
    EXPECT_FALSE(reader.isPinpad());
    EXPECT_FALSE(reader.isLocked());
    std::vector<unsigned char> atr;
    EXPECT_NE(reader.getCardATR(atr), 0);
    // The reader-side PIN pad and PACE are refused before anything is sent.
    EXPECT_EQ(reader.verifyPassword(apdu, nullptr, 25, 255), MW_READER_ERROR_GENERAL);
    EXPECT_EQ(reader.performSecureConnection(SecureVector<unsigned char>(), 2), MW_READER_ERROR_NOT_SUPPORTED);
}
