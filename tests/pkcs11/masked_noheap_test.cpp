// Without a secure heap the masked buffer keeps nothing rather than a PIN in the clear.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "Data/encrypted_bytes.h"

TEST(MaskedBufferWithoutSecureHeap, RefusesToStoreInTheClear)
{
    ASSERT_FALSE(CRYPTO_secure_malloc_initialized());
    const unsigned char pin[] = {'1', '2', '3', '4'};
    MW_EncryptedBytes buffer;
    EXPECT_FALSE(MW_EncryptedBytes::initKey());
    EXPECT_EQ(buffer.assign(pin, sizeof(pin)), CKR_HOST_MEMORY);
    EXPECT_TRUE(buffer.empty());
    EXPECT_FALSE(buffer.isEncrypted());

    // Once the process has a secure heap, the next try succeeds.
    ASSERT_EQ(CRYPTO_secure_malloc_init(16384, 32), 1);
    ASSERT_EQ(buffer.assign(pin, sizeof(pin)), CKR_OK);
    EXPECT_TRUE(buffer.isEncrypted());
}
