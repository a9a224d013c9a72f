#pragma once
// The on-disk store of card objects. It is switched off: isDisable always answers
// true and every data operation fails or finds nothing, so callers read the card.
// No file or folder is ever created, read or removed.
#include <string>

#include "Data/bytes.h"

class MW_LocalStorage {
public:
    static bool isDisable();
    static int clear(std::string directory);
    static bool exist(std::string directory, MW_Bytes first, MW_Bytes second);
    static int getObject(std::string directory, MW_Bytes id, MW_Bytes& out, MW_Bytes first, MW_Bytes second);
    static int setObject(std::string directory, MW_Bytes id, MW_Bytes& data, MW_Bytes first, MW_Bytes second);
    static std::string getStorageDir(std::string name);
    static bool createDir(std::string directory);
    // Lower-case hex SHA-256 of second followed by first, then ".data"; empty on failure.
    static std::string getObjectFileName(MW_Bytes first, MW_Bytes second);
};
