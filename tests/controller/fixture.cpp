#include "fixture.h"

#include <filesystem>
#include <cstdlib>

#include "logger.h"
#include "paths/paths.h"

namespace ctltest {

long ChannelCardController::performSecureConnection()
{
    // Counts attempts, so an opening refused through failOpen is included.
    ++opens;
    if (failOpen) return MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED;
    sessionWiped = false;
    if (cardSide) cardSide->channelOpen = true;
    return 0;
}

long ChannelCardController::restoreSecureConnection()
{
    long r = controller->destroySecureConnection();
    if (r != 0) return r;
    return controller->performSecureConnection();
}

long ChannelCardController::encryptApdu(MW_APDU& c)
{
    if (sessionWiped) return MW_SM_ERROR_SSC_EMPTY;
    SecureVector<unsigned char> body;
    if (!c.data.empty()) {
        body.push_back(0x87);
        // A single length byte: 3F 00 becomes 87 02 3F 00. The reader side reads a short Lc, so
        // tag, length and data together must fit in 255 bytes.
        body.push_back(static_cast<unsigned char>(c.data.size()));
        body.append(c.data);
    }
    c.setCLA(static_cast<unsigned char>(c.CLA | 0x0C));
    if (body.empty())
        c.clearData();
    else
        c.setData(body);
    c.checkParameter();
    return 0;
}

long ChannelCardController::decryptApdu(MW_APDU& p, MW_APDU& plain)
{
    const SecureVector<unsigned char>& d = p.responseData;
    size_t i = 0;
    SecureVector<unsigned char> data;
    // The 87 object is optional. For 87 02 AA BB 99 02 90 00, n is 2, i moves to 4, and the status
    // is read from d[6] and d[7].
    if (i + 2 <= d.size() && d[i] == 0x87) {
        size_t n = d[i + 1];
        if (i + 2 + n > d.size()) {
            sessionWiped = true;
            return MW_SM_ERROR_BAD_RESPONSE;
        }
        data.append(d.data() + i + 2, n);
        i += 2 + n;
    }
    if (i + 4 > d.size() || d[i] != 0x99 || d[i + 1] != 2) {
        sessionWiped = true;
        return MW_SM_ERROR_BAD_RESPONSE;
    }
    plain.setResponseData(data);
    plain.setSW1(d[i + 2]);
    plain.setSW2(d[i + 3]);
    return 0;
}

void ControllerTest::SetUp()
{
    root = freshRoot();
    // Every category but the byte buffers' own entry and exit trace (a pair of lines
    // for each byte of every dump, names and no contents: most of the time spent).
    MW_Logger::reset(MW_LOG_DEFAULT_OPTIONS | MW_LOG_OPT_DEBUG | MW_LOG_OPT_DUMP_ALL, ~MW_LOG_BYTES);
    reader = installReader(readerName, &card);
    ctl = std::make_unique<MW_Controller>();
}

void ControllerTest::TearDown()
{
    ctl.reset();
    kelvanor::paths::setRoot("");
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
}

void ControllerTest::connect(bool sharedMode)
{
    CardProfile::card_type type = CardProfile::CARD_DEFAULT;
    // ASSERT leaves only this helper; the calling test goes on after a failure.
    ASSERT_EQ(ctl->create(readerName, type, sharedMode, nullptr), 0);
    ASSERT_NE(ctl->getCardController(), nullptr);
}

ChannelCardController* ControllerTest::openChannel()
{
    auto cc = std::make_unique<ChannelCardController>(ctl.get(), true);
    ChannelCardController* p = cc.get();
    p->cardSide = reader;
    ctl->setCardController(std::move(cc));
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(ctl->performSecureConnection(), 0);
    return p;
}

std::vector<std::string> ControllerTest::received() const
{
    std::vector<std::string> out;
    for (const bytes& c : card.commands) out.push_back(toHex(c));
    return out;
}

void ControllerTest::clearHistory()
{
    card.commands.clear();
    reader->sent.clear();
    reader->lockedAtSend.clear();
}

bytes ControllerTest::file(size_t n, uint8_t seed)
{
    bytes b(n);
    // Wraps modulo 256: seed 1 gives 01 08 0F. As 7 is odd, the pattern repeats only after 256
    // bytes, so most wrong offsets show up.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

}  // namespace ctltest
