// A second process on the same reader, for the transaction tests over pcscd.
// Usage: controller_pcscd_peer <root dir> <reader name>
// It binds an MW_Controller to the reader and then follows lines on stdin:
//   lock    lockReader(), answers "locked <code>" once it returns
//   select  SELECT of the MF, answers "select <code> <SW>"
//   unlock  unlockReader(), answers "unlocked <code>"
//   quit    ends
// The first line it writes is "ready <code of create>".
#include <cstdio>
#include <iostream>
#include <string>

#include "Controller/controller.h"
#include "Controller/sharedcache.h"
#include "apdu.h"
#include "factory.h"
#include "paths/paths.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <root dir> <reader name>\n", argv[0]);
        return 2;
    }
    kelvanor::paths::setRoot(argv[1]);
    mwshared::disable();
    MW_Factory::addDriver(MW_Factory::DRIVER_PCSC);
    MW_Factory::getReadersList(false, true);
    MW_Controller ctl;
    CardProfile::card_type type = CardProfile::CARD_DEFAULT;
    std::cout << "ready " << ctl.create(argv[2], type, true, nullptr) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "lock") {
            std::cout << "locked " << ctl.lockReader() << std::endl;
        } else if (line == "select") {
            SecureVector<unsigned char> mf;
            mf.push_back(0x3F);
            mf.push_back(0x00);
            MW_APDU a(0x00, 0xA4, 0x00, 0x0C, mf);
            long r = ctl.sendApdu(a);
            std::printf("select %ld %02X%02X\n", r, a.SW1, a.SW2);
            std::fflush(stdout);
        } else if (line == "unlock") {
            std::cout << "unlocked " << ctl.unlockReader() << std::endl;
        } else if (line == "quit") {
            break;
        }
    }
    return 0;
}
