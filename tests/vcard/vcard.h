// Virtual smart card for tests.
//
// A VirtualCard plays one card model (its ATR) with an ISO 7816-4 file system and the
// transport behaviour of a real card: short and extended lengths, command chaining,
// 61xx/GET RESPONSE, 6Cxx, and the usual error status words. It is independent of the
// card library: nothing here includes cardlib/ code.
//
// Quick use:
//
//   vcard::VirtualCard card("KELVANOR_TOVU");
//   card.fs().addDF("3F00/5015", vcard::hex("A000000063504B43532D3135"));
//   card.fs().addEF("3F00/5015/5031", vcard::hex("A0 03 02 01 00"));
//   vcard::Bytes r = card.transmit(vcard::hex("00 A4 08 0C 04 5015 5031"));   // -> 90 00
//
// Extension points (for card-specific command sets):
//   * CommandHandler: consulted, in the order added, before the built-in ISO commands.
//     A handler returns the whole answer (data + SW) or std::nullopt to pass the command on.
//     onReset() is called on every reset / power cycle (drop session state there).
//   * SecureChannel: set with setSecureChannel(). Every command (chained pieces joined first)
//     goes through unwrap() before dispatch and every answer through wrap(). When unwrap()
//     fails it returns an answer that is sent unprotected, and the card drops the channel.
//     reset() drops the channel too.
//   * Session flags (setFlag/hasFlag): named security states a handler sets (for example
//     "pin:81" after a good VERIFY) and file access rules test; cleared on reset.
//   * Named extensions: registerExtension("chipdoc", fn) (usually through a static
//     ExtensionRegistrar) so the kelvanor-vcard executable can enable them with --ext.
//
// Thread safety: every public member of VirtualCard may be called from any thread. Handlers
// and channels run under the card's (recursive) lock and may call the card back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vcard {

using Bytes = std::vector<uint8_t>;

// "00 A4 04 00" / "00a40400" / "00:A4" -> bytes. Throws std::invalid_argument on bad input.
Bytes hex(std::string_view text);
// Upper-case hex without separators.
std::string toHex(const Bytes& bytes);

// Status words used by the card.
enum : uint16_t {
    SW_OK = 0x9000,
    SW_EOF_BEFORE_LE = 0x6282,
    SW_FILE_DEACTIVATED = 0x6283,
    SW_WRONG_LENGTH = 0x6700,
    SW_LOGICAL_CHANNEL_NOT_SUPPORTED = 0x6881,
    SW_SM_NOT_SUPPORTED = 0x6882,
    SW_LAST_COMMAND_EXPECTED = 0x6883,
    SW_CHAINING_NOT_SUPPORTED = 0x6884,
    SW_INCOMPATIBLE_FILE = 0x6981,
    SW_SECURITY_STATUS = 0x6982,
    SW_CONDITIONS_NOT_SATISFIED = 0x6985,
    SW_NO_CURRENT_EF = 0x6986,
    SW_SM_DATA_MISSING = 0x6987,
    SW_SM_DATA_INCORRECT = 0x6988,
    SW_WRONG_DATA = 0x6A80,
    SW_FUNCTION_NOT_SUPPORTED = 0x6A81,
    SW_FILE_NOT_FOUND = 0x6A82,
    SW_NOT_ENOUGH_MEMORY = 0x6A84,
    SW_INCORRECT_P1P2 = 0x6A86,
    SW_LC_INCONSISTENT_P1P2 = 0x6A87,
    SW_DATA_NOT_FOUND = 0x6A88,
    SW_FILE_EXISTS = 0x6A89,
    SW_DF_NAME_EXISTS = 0x6A8A,
    SW_WRONG_P1P2 = 0x6B00,
    SW_INS_NOT_SUPPORTED = 0x6D00,
    SW_CLA_NOT_SUPPORTED = 0x6E00,
    SW_NO_DIAGNOSIS = 0x6F00,
};

// An answer APDU: data followed by SW1 SW2.
Bytes answer(uint16_t sw);
Bytes answer(const Bytes& data, uint16_t sw);
// SW of an answer (0 when shorter than two bytes) and its data part.
uint16_t statusWord(const Bytes& rapdu);
Bytes answerData(const Bytes& rapdu);

// One command APDU as the card sees it.
struct Command {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    bool hasLe = false;
    size_t ne = 0;          // expected answer length: 0 without Le, 256/65536 for Le 00 / 00 00
    bool extended = false;  // Lc/Le were in extended form

    bool chained() const { return (cla & 0x80) == 0 && (cla & 0x10) != 0; }
    bool secureMessaging() const { return (cla & 0x80) == 0 ? (cla & 0x0C) != 0 : false; }
    bool leIsMax() const { return hasLe && ne == (extended ? 65536u : 256u); }

    // Strict ISO 7816-4 parse (cases 1, 2S/E, 3S/E, 4S/E); std::nullopt when malformed.
    static std::optional<Command> parse(const Bytes& raw);
    // Encodes the command again (extended form when `extended` or when lengths need it).
    Bytes encode() const;
};

class VirtualCard;

// Access rule of a file operation; an empty rule always allows.
using AccessRule = std::function<bool(const VirtualCard&)>;
AccessRule never();
AccessRule requireFlag(std::string flag);  // allowed while the session flag is set

// A file of the card's file system. MF and DFs hold children; EFs hold bytes (transparent).
class File {
public:
    enum class Kind { DF, EF };
    // Life cycle status byte (tag 8A): 05 operational/activated, 04 deactivated.
    static constexpr uint8_t LCS_ACTIVATED = 0x05;
    static constexpr uint8_t LCS_DEACTIVATED = 0x04;

    Kind kind = Kind::EF;
    uint16_t fid = 0;
    Bytes name;       // DF name (AID), DFs only
    uint8_t sfi = 0;  // short EF identifier, 0 = none
    Bytes data;       // EF contents; its size is the file size
    uint8_t lifeCycle = LCS_ACTIVATED;
    Bytes securityAttributes;  // raw A1/8C/... TLVs put into the FCP as given (not enforced)
    Bytes extraFcp;            // further TLVs appended to the FCP/FCI as given
    AccessRule readRule, updateRule, deleteRule;

    bool isDF() const { return kind == Kind::DF; }
    File* parent() const { return parent_; }
    const std::vector<std::unique_ptr<File>>& children() const { return children_; }
    File* child(uint16_t fid) const;
    // Path of FIDs from the MF, the MF included ("3F00/5015/5031").
    std::string path() const;

private:
    friend class FileSystem;
    File* parent_ = nullptr;
    std::vector<std::unique_ptr<File>> children_;
};

// The card's persistent file system. Paths are FIDs in hex separated by '/', starting at the
// MF: "3F00/5015/5031". Builder calls throw std::invalid_argument on a bad path, a missing
// parent or an existing FID.
class FileSystem {
public:
    FileSystem();
    File& mf() { return *mf_; }
    const File& mf() const { return *mf_; }
    File& addDF(const std::string& path, const Bytes& dfName = {});
    File& addEF(const std::string& path, const Bytes& contents, size_t size = 0, uint8_t sfi = 0);
    File* find(const std::string& path);
    // Finds a DF by its name anywhere in the tree (first in depth-first order).
    File* findByName(const Bytes& dfName);
    // Creates a file under `parent`; nullptr when the FID (or DF name) already exists there.
    File* create(File& parent, File::Kind kind, uint16_t fid, size_t size, const Bytes& dfName = {});
    // Removes `file` (not the MF) and everything under it.
    void remove(File& file);

private:
    std::unique_ptr<File> mf_;
};

// Scriptable faults. Each one applies to the commands that follow it.
enum class Overflow { Answer6700, Drop };

// What happened to the last transmit(), for transports and in-process readers.
enum class Event {
    None,     // answered normally
    Dropped,  // no answer (mute card / transport error); transmit() returned an empty vector
    Reset,    // the card reset itself at this command; no answer, session state is gone
    Removed,  // the card is not present; no answer
};

class CommandHandler {
public:
    virtual ~CommandHandler() = default;
    // The whole answer (data + SW) or std::nullopt when this handler does not take the command.
    virtual std::optional<Bytes> handle(VirtualCard& card, const Command& command) = 0;
    // Called on every reset / power cycle of the card.
    virtual void onReset() {}
    // Return true for chained pieces (CLA bit 0x10) this handler answers one by one (for
    // example protocol steps sent as a chain). Otherwise the card joins the pieces itself,
    // answers 90 00 to each but the last, and dispatches the joined command.
    virtual bool takesChainPieces(const Command& /*piece*/) const { return false; }
};

class SecureChannel {
public:
    virtual ~SecureChannel() = default;
    struct Unwrapped {
        Command command;            // the plain command to dispatch
        bool protectAnswer = true;  // false: answer sent as it is, wrap() not called
    };
    // Called for every command while the channel is set (plain ones included: the channel
    // decides what they mean). Return the plain command, or an answer (data + SW) that is
    // sent unprotected; returning an answer closes the channel.
    virtual std::variant<Unwrapped, Bytes> unwrap(VirtualCard& card, const Command& received) = 0;
    // Protects the plain answer of `plain`.
    virtual Bytes wrap(VirtualCard& card, const Command& plain, const Bytes& answer) = 0;
};

// Transport behaviour of the card.
struct CardConfig {
    bool extendedLength = true;      // false: extended APDUs are answered 6700
    bool chaining = true;            // false: chained pieces are answered 6884
    bool wrongLe6C = false;          // answer 6Cxx (no data) when a short Le differs from the data
    bool alwaysGetResponse = false;  // answer 61xx (no data) whenever there is data (T=0 style)
};

struct Exchange {
    Bytes command;
    Bytes response;  // empty when no answer was given
};

class VirtualCard {
public:
    // Model names: "KELVANOR_SARV", "KELVANOR_SARV_II", "KELVANOR_TOVU", "KELVANOR_TOVU_CL",
    // "GENERIC" (plain ISO card), "UNKNOWN" (an ATR no profile knows). Throws
    // std::invalid_argument for any other name.
    explicit VirtualCard(const std::string& model);
    ~VirtualCard();
    VirtualCard(const VirtualCard&) = delete;
    VirtualCard& operator=(const VirtualCard&) = delete;

    static std::vector<std::string> models();
    static Bytes modelAtr(const std::string& model);  // throws std::invalid_argument

    const std::string& model() const { return model_; }
    Bytes atr() const;
    void setAtr(const Bytes& atr);

    // One command APDU in, the answer (data + SW) out. An empty answer means no answer
    // (see lastEvent()). A command without Le gets no answer data (only the SW) unless
    // alwaysGetResponse is set; answer data longer than Ne is cut there and the rest is
    // announced with 61xx for GET RESPONSE.
    Bytes transmit(const Bytes& capdu);
    Event lastEvent() const;

    // Power cycle: clears session state (current DF/EF, pending answer, chain, flags, secure
    // channel; handlers' onReset), keeps the file system and the handlers.
    void reset();

    // Presence (what a reader sees). remove() answers nothing until insert(); insert() resets.
    void remove();
    void insert();
    bool present() const;
    // One listener for presence changes (used by the vpcd transport); called outside the lock.
    void setPresenceListener(std::function<void()> listener);

    // Faults.
    // The next `count` commands are not executed and answered with this bare SW.
    void failNext(uint16_t sw, unsigned count = 1);
    void setMaxCommandSize(size_t bytes, Overflow mode = Overflow::Answer6700);   // 0 = no limit
    void setMaxResponseSize(size_t bytes, Overflow mode = Overflow::Answer6700);  // 0 = no limit
    void resetAtNextCommand();
    void dropNext(unsigned count = 1);  // next commands get no answer
    // The next answer longer than `bytes` (data + SW) is not given, once: a reader that lost
    // one long answer (its command was carried out).
    void dropNextAnswerOver(size_t bytes);

    CardConfig config() const;
    void setConfig(const CardConfig& config);

    // File system (persistent). Use the builder while no other thread transmits, or under lock().
    FileSystem& fs() { return fs_; }
    File* currentDF();
    File* currentEF();
    void selectFile(File* file);  // make `file` current (DF or EF)

    // Session flags (cleared by reset()).
    void setFlag(const std::string& flag);
    void clearFlag(const std::string& flag);
    bool hasFlag(const std::string& flag) const;

    // Extension points.
    void addHandler(std::shared_ptr<CommandHandler> handler);
    void setSecureChannel(std::shared_ptr<SecureChannel> channel);  // nullptr closes
    std::shared_ptr<SecureChannel> secureChannel() const;

    // Log of every transmit() since the last clearHistory().
    std::vector<Exchange> history() const;
    void clearHistory();

    // The card's lock, for tests that change several things atomically.
    std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock<std::recursive_mutex>(mutex_); }

    // Built-in ISO 7816-4 commands only (no handlers, no channel, no transport rules); handlers
    // may use it to fall back after pre-processing a command.
    Bytes executeBuiltin(const Command& command);

private:
    Bytes process(const Bytes& capdu);
    Bytes dispatch(const Command& command);
    Bytes finishAnswer(const Command& command, Bytes answer);
    Bytes getResponse(const Command& command);
    void resetLocked();

    Bytes cmdSelect(const Command& c);
    Bytes cmdReadBinary(const Command& c);
    Bytes cmdUpdateBinary(const Command& c);
    Bytes cmdCreateFile(const Command& c);
    Bytes cmdDeleteFile(const Command& c);
    Bytes cmdActivate(const Command& c, bool activate);
    Bytes fileControl(const File& f, uint8_t p2) const;
    File* resolveBinaryTarget(const Command& c, uint16_t& sw);

    mutable std::recursive_mutex mutex_;
    std::string model_;
    Bytes atr_;
    FileSystem fs_;
    CardConfig config_;
    bool present_ = true;
    std::function<void()> presenceListener_;
    Event lastEvent_ = Event::None;

    // session
    File* currentDF_ = nullptr;
    File* currentEF_ = nullptr;
    Bytes pending_;           // answer data not yet fetched by GET RESPONSE
    uint16_t pendingSw_ = 0;  // SW to give with the last piece
    bool havePending_ = false;
    std::optional<Command> chain_;  // joined pieces so far
    std::set<std::string> flags_;
    std::shared_ptr<SecureChannel> channel_;

    // faults
    std::vector<uint16_t> failQueue_;
    unsigned dropCount_ = 0;
    size_t dropAnswerOver_ = 0;  // 0: none
    size_t maxCommand_ = 0, maxResponse_ = 0;
    Overflow commandOverflow_ = Overflow::Answer6700, responseOverflow_ = Overflow::Answer6700;
    bool resetAtNext_ = false;

    std::vector<std::shared_ptr<CommandHandler>> handlers_;
    std::vector<Exchange> history_;
};

// Named extensions, enabled by the kelvanor-vcard executable with --ext <name>.
using Extension = std::function<void(VirtualCard&)>;
void registerExtension(const std::string& name, Extension extension);
// Applies a registered extension; false when no extension has that name.
bool applyExtension(const std::string& name, VirtualCard& card);
std::vector<std::string> extensionNames();

// Registers an extension from a static initialiser:
//   static vcard::ExtensionRegistrar registrar("chipdoc", [](vcard::VirtualCard& c) { ... });
struct ExtensionRegistrar {
    ExtensionRegistrar(const std::string& name, Extension extension) { registerExtension(name, std::move(extension)); }
};

// Loads a file-system fixture in the text form read by `kelvanor-vcard --fs`:
//   # comment
//   DF 3F00/5015 name=A000000063504B43532D3135
//   EF 3F00/2F00 data=61124F0CA000000063504B43532D3135 sfi=1E
//   EF 3F00/5015/4401 size=1024 file=relative/or/absolute.bin
// `file=` is read relative to `baseDir`. Throws std::runtime_error with the line number.
void loadFixture(VirtualCard& card, const std::string& text, const std::string& baseDir = ".");
void loadFixtureFile(VirtualCard& card, const std::string& path);

// Settings text of a card side, "key=value,key=value" (empty items skipped): calls `take`
// for each pair in order. Throws std::invalid_argument naming `who` for an item without '='.
void forEachSetting(const std::string& text, const std::string& who,
                    const std::function<void(const std::string& key, const std::string& value)>& take);
// The settings text in environment variable `name` ("" when unset).
std::string settingsFromEnvironment(const char* name);

// Minimal BER-TLV helpers (definite lengths).
Bytes tlv(const Bytes& tag, const Bytes& value);
Bytes tlv(uint8_t tag, const Bytes& value);
struct Tlv {
    Bytes tag;
    Bytes value;
};
// Parses a sequence of TLVs; std::nullopt when malformed.
std::optional<std::vector<Tlv>> parseTlvs(const Bytes& data);

}  // namespace vcard
