#pragma once
// The reader factory: registers reader drivers, lists the readers of all of them
// (one reader object per reader name, kept for the life of the process), hands
// out the reader object of a name and chooses the card controller for a
// connected card from the card profiles. The maps are shared by every thread of
// the process and guarded by one mutex.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cardprofiles.h"

class MW_Reader;
class MW_Controller;
class MW_CardController;

class MW_Factory {
public:
    enum driver_type {
        DRIVER_PCSC = 1,
        DRIVER_CTK = 4,
    };

    static long addDriver(int mask);
    static std::map<std::string, std::vector<unsigned char>> getReadersList(bool supportedOnly, bool all);
    // Reader names in descending byte order (front ends number slots by position).
    static std::vector<std::string> getReadersList(bool supportedOnly);
    // The reader object of a listed name (owned by the factory), or null.
    static MW_Reader* createReader(const std::string& name);
    static std::unique_ptr<MW_CardController> createCardController(MW_Controller* controller,
                                                                   CardProfile::card_type& cardType, bool sharedMode);
    static std::vector<CardProfile> getCardsATRs();
    static void setLogger(void (*fnk)(const char*, int));
    static void clearDriver();
    // Around a fork: takes the factory's lock, the readers' shared one and then the
    // card-state cache's (the order the calls take them in), so no child starts with one
    // held by a thread it does not have; the parent and the child give them back.
    static void holdForFork();
    static void releaseAfterFork(bool inChild);

    // For tests: registers an enumerating reader of a kind made elsewhere, and
    // the maker of its per-name objects.
    using ReaderMaker = std::shared_ptr<MW_Reader> (*)();
    static void addDriverObject(int type, std::unique_ptr<MW_Reader> enumerator, ReaderMaker maker);

private:
    static std::mutex mutex;
    static std::map<int, std::unique_ptr<MW_Reader>> drivers;
    static std::map<int, ReaderMaker> makers;
    static std::map<std::string, std::pair<int, std::shared_ptr<MW_Reader>>> readers;
};
