#pragma once
// Session controller of one reader and the card in it. The card controllers, the
// secure channel and the card data layer reach the card only through the
// operations below; each long result is 0 or a library code (Common/errors.h).

#include <cstdint>
#include <vector>

class MW_Controller {
public:
    enum read_mode {
        READ_MODE_CACHE = 1,  // in-memory cache, shared per-card cache, then the card
        READ_MODE_CARD = 2,   // in-memory cache, then the card
    };

    enum user_type {
        USER_PIN = 1,
        USER_PUK = 2,
        USER_ADMIN_PIN = 4,
    };

    MW_Controller() = default;
    MW_Controller(const MW_Controller&) = delete;
    MW_Controller& operator=(const MW_Controller&) = delete;
    virtual ~MW_Controller();

    // ---- card file access ----
    // Selects the application or DF `aid`, then `fid` when given.
    virtual long select(const std::vector<uint8_t>& fid, unsigned long* fileSize,
                        const std::vector<uint8_t>& aid, bool selectApplication);

    // Reads `length` bytes of file `fid` under `aid` from `offset` (length 0: to the
    // end of the file). With a non-empty `tag` only the element starting with that
    // tag at `offset` is returned.
    virtual long read(std::vector<uint8_t>& out, const std::vector<uint8_t>& aid,
                      const std::vector<uint8_t>& fid, unsigned long offset, unsigned long length,
                      unsigned long* fileSize, bool selectApplication, bool selectFile,
                      read_mode mode, std::vector<uint8_t> tag);

    // Writes `data` into file `fid` under `aid` at `offset`.
    virtual long update(std::vector<uint8_t>& data, const std::vector<uint8_t>& aid,
                        const std::vector<uint8_t>& fid, unsigned long offset,
                        bool selectApplication, bool selectFile);

    virtual unsigned long getMaxApduSize(bool sending);
};
