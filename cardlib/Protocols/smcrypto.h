#pragma once
// Symmetric primitives of the secure channel (ciphers, MACs, digests) in the
// forms secure messaging and PACE use them, over MW_Security. Every routine
// returns 0 on success and a negative value on failure; outputs are zeroising
// buffers.

#include "Data/bytes.h"

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace MW_SCCrypto {

using Buffer = SecureVector<unsigned char>;

enum Digest { DIGEST_SHA1 = 1, DIGEST_SHA256 = 2 };

// Digest of the parts concatenated in order.
int digest(Digest algorithm, const std::vector<Buffer>& parts, Buffer& out);

// AES-CBC without padding; `cipher` 2, 3, 4 select AES-128/192/256 and the
// key's first 16/24/32 bytes are used. The input must fill whole blocks.
int aesCbc(bool encrypt, int cipher, const Buffer& key, const Buffer& iv, const Buffer& in, Buffer& out);

// Two-key 3DES-CBC (K1 = key[0..7], K2 = key[8..15], K3 = K1) from a zero
// initial value, without padding.
int des3Cbc(bool encrypt, const Buffer& key, const Buffer& in, Buffer& out);

// ISO/IEC 9797-1 MAC algorithm 3 with DES over data already padded to 8 bytes.
int retailMac(const Buffer& key, const Buffer& data, Buffer& mac);

// AES-CMAC (full 16 bytes) with AES-128/192/256 chosen by `cipher` 2, 3, 4.
int cmac(int cipher, const Buffer& key, const Buffer& data, Buffer& mac);

// True when the host lets the library start threads of its own (allowWorkAhead) and this
// thread may run on more than one CPU (its affinity): work handed to a thread of its own then
// runs beside the caller's waits. On one CPU it would only wait its turn and cost the thread's
// start and end, so the callers do it themselves.
bool workAheadPays();
// A host that lets the library start no threads of its own (a PKCS#11 caller's
// CKF_LIBRARY_CANT_CREATE_OS_THREADS) switches the work ahead off: every step is then done by the
// caller's thread, in order.
void allowWorkAhead(bool allowed);
// Starts `job` on `worker` where work ahead pays (workAheadPays); false when it does not or no
// thread is to be had, and the caller does the work itself.
template <class Job>
bool startAhead(std::thread& worker, Job&& job)
{
    if (!workAheadPays()) return false;
    try {
        worker = std::thread(std::forward<Job>(job));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Constant-time comparison of two byte ranges of the same length.
bool equalConstTime(const unsigned char* a, const unsigned char* b, size_t length);

// The keyed AES block ciphers of one secure-messaging session (AES ciphers
// 2, 3, 4: K_ENC both ways, K_MAC with its CMAC subkeys), set up once for the
// session's keys and reused for every command and response. Not shared between threads: it belongs to one
// session record, which is used by one caller at a time. Destroying it (or
// `reset`) frees the contexts, which wipes their key schedules.
class SessionContexts {
public:
    SessionContexts();
    ~SessionContexts();
    SessionContexts(const SessionContexts&) = delete;
    SessionContexts& operator=(const SessionContexts&) = delete;

    // Ready for these keys: keeps the contexts when they were made for the
    // same cipher and keys, else makes them anew. False when the cipher is
    // not AES or a key is too short (K_ENC) or not of the cipher's length
    // (K_MAC).
    bool prepare(int cipher, const Buffer& encKey, const Buffer& macKey);
    void reset();

    // The cryptogram's initial value: the counter enciphered under K_ENC.
    int counterIv(const Buffer& ssc, unsigned char iv[16]);
    // AES-CBC without padding over whole blocks, in place of `out`.
    int cbc(bool encrypt, const unsigned char iv[16], const unsigned char* in, size_t length, Buffer& out);
    // The first 8 bytes of AES-CMAC over counter || data, with ISO/IEC 9797-1
    // padding method 2 added when `pad` is set.
    int mac8(const Buffer& ssc, const unsigned char* data, size_t length, bool pad, unsigned char mac[8]);

private:
    struct Handles;
    Handles* h_;
};

// Helpers to move bytes in and out of zeroising buffers.
Buffer fromBytes(const unsigned char* p, size_t n);
Buffer fromVector(const std::vector<unsigned char>& v);
void appendBytes(Buffer& out, const unsigned char* p, size_t n);
void appendBuffer(Buffer& out, const Buffer& in);
Buffer slice(const Buffer& in, size_t offset, size_t count);
void wipe(Buffer& b);

}  // namespace MW_SCCrypto
