// Pieces shared by the card models that run secure messaging behind a key agreement (the
// "zarn" and "sarv" extensions): how a protected command shows itself, the verdict the channel
// hands to the card's handler, and the joining of a protected chain whose pieces arrive and
// are unwrapped one by one (each has its own MAC).
#pragma once

#include <optional>
#include <variant>

#include "vcard.h"

namespace vcard {

// Secure messaging is indicated by CLA bits 0x0C in the interindustry and in the proprietary
// class alike (00 -> 0C, 80 -> 8C).
inline bool arrivesProtected(const Command& c)
{
    return c.cla != 0xFF && (c.cla & 0x0C) == 0x0C;
}

// What the card's secure channel made of the command in hand, for the card's handler. The
// channel never answers itself (that would make the card drop it for good): it records a
// refusal here and lets the command through unprotected.
struct ChannelVerdict {
    std::optional<uint16_t> refusal;  // answer the command with this bare SW
    bool protectedCommand = false;    // the command came under secure messaging

    void clear()
    {
        refusal.reset();
        protectedCommand = false;
    }

    // The refusal's answer, once; otherwise the card's "sm" flag (read by file access rules)
    // set or cleared for the command.
    std::optional<Bytes> take(VirtualCard& card)
    {
        if (refusal) {
            const uint16_t sw = *refusal;
            refusal.reset();
            return answer(sw);
        }
        if (protectedCommand)
            card.setFlag("sm");
        else
            card.clearFlag("sm");
        return std::nullopt;
    }
};

// Joins unwrapped pieces of a protected chain.
class ProtectedChain {
public:
    // The whole command once `piece` ends the chain (or is no piece at all); otherwise the
    // answer to the piece: 90 00 when it is taken, 68 83 when it does not continue the chain
    // in hand (which is then dropped).
    std::variant<Command, Bytes> add(const Command& piece)
    {
        if (chain_ && (chain_->ins != piece.ins || chain_->p1 != piece.p1 || chain_->p2 != piece.p2)) {
            chain_.reset();
            return answer(SW_LAST_COMMAND_EXPECTED);
        }
        if (piece.chained()) {
            if (chain_)
                chain_->data.insert(chain_->data.end(), piece.data.begin(), piece.data.end());
            else
                chain_ = piece;
            return answer(SW_OK);
        }
        if (!chain_) return piece;
        Command whole = piece;
        whole.data.insert(whole.data.begin(), chain_->data.begin(), chain_->data.end());
        chain_.reset();
        return whole;
    }

    void reset() { chain_.reset(); }

private:
    std::optional<Command> chain_;
};

}  // namespace vcard
