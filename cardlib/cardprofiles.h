#pragma once
// The card profile table: the card models this library recognises by ATR, with
// their chip family, activation-code lengths and PIN container descriptions.
// The table is built once at load and never changes; every lookup hands out
// copies. Lookups that find nothing throw std::logic_error.

#include <string>
#include <vector>

class CardProfile {
public:
    enum card_type {
        CARD_DEFAULT = 1,
        KELVANOR_SARV = 4,
        KELVANOR_SARV_II = 8,
        KELVANOR_TOVU = 16,
        KELVANOR_TOVU_CL = 32,
    };

    enum chip_type {
        CHIP_DEFAULT = 1,
        CHIP_NXP_P60_CHIPDOC_2_0 = 2,
    };

    // One PIN container of a card model.
    struct descryptionContainer {
        int index = 0;
        std::string label;
        int id = 0;
        std::string descripton;  // "lang,prompt;lang,prompt"
        std::vector<int> keys;
    };

    int id = 0;
    std::vector<unsigned char> atr;
    std::vector<unsigned char> atrMask;
    std::string cardName = "DEFAULT";
    std::string cardPrefix;
    bool secureConnectionWithPassword = false;
    bool forceCardActivation = false;
    card_type cardType = CARD_DEFAULT;
    chip_type chipType = CHIP_DEFAULT;
    int activationCodeMinLength = -1;
    int activationCodeMaxLength = -1;
    std::vector<descryptionContainer> minidirverDesc;
    int spareValue = -1;
    std::string spareText;

    // The default profile: a generic card.
    CardProfile() = default;
    CardProfile(card_type type, chip_type chip, int id, std::vector<unsigned char> atr,
                std::vector<unsigned char> atrMask, std::string cardPrefix, std::string cardName,
                bool secureConnectionWithPassword, bool forceCardActivation,
                std::vector<descryptionContainer> containers, int spareValue, int activationCodeMinLength,
                int activationCodeMaxLength);
    CardProfile(card_type type, chip_type chip, int id, std::vector<unsigned char> atr,
                std::vector<unsigned char> atrMask, std::string cardPrefix, std::string cardName,
                bool secureConnectionWithPassword, bool forceCardActivation,
                std::vector<descryptionContainer> containers, std::string spareText, int activationCodeMinLength,
                int activationCodeMaxLength);
    CardProfile(const CardProfile&) = default;
    CardProfile& operator=(const CardProfile&) = default;
    ~CardProfile() = default;

    // True when `presented` is this model's ATR: ANDed with `atrMask` first when the
    // mask is not empty (the ATR must then have the mask's length).
    bool matchesATR(const std::vector<unsigned char>& presented) const;

    std::string toJson() const;

    // The `id` of the container description for `name`: a description whose label
    // equals the name wins; otherwise the first whose label contains the name or
    // is contained in it; an empty name gives the first description.
    int typeMinidriverPin(std::string name) const;

    static std::string byte2HexStr(std::vector<unsigned char> bytes);
};

class CardProfiles {
public:
    static const std::vector<CardProfile>& getCardProfiles();
    static CardProfile getCardProfile(CardProfile::card_type type);
    static CardProfile getCardProfile(std::string name);
    static CardProfile isSupportedATR(std::vector<unsigned char> atr);
    static std::string getCardProfilesToStd();
    static void saveCardProfilesToFile(std::string path);
};
