#pragma once
// Keeps the CAN of each reader in the shared card-state cache: the CAN the user
// entered and that is still to be tried (toVerify), and the CAN that opened the
// card's secure channel.
#include "Data/bytes.h"
#include "Common/errors.h"


class MW_PasswordManager {
public:
    static int getPassword(const char* readerName, SecureVector<unsigned char>& out, bool toVerify);
    // 0 when the service stored the CAN; -1 when it did not; -4 on bad arguments.
    static int setPassword(const char* readerName, const SecureVector<unsigned char>& value, bool toVerify);
};
