#pragma once

#include <string>

#include "domain/cards.hpp"

namespace velmarin::app {

// A change of the card settings asked for by the administrator.
struct CardChange {
    enum class Kind { Off, On, Up, Forget, Formatting };

    Kind kind = Kind::On;
    domain::CardId card;  // every kind but Formatting
    domain::FormattingChoice choice = domain::FormattingChoice::automatic();  // Formatting
    // Go ahead even if the change leaves no card decoding speech (Off and Formatting).
    bool confirm = false;

    static CardChange off(domain::CardId card, bool confirm) {
        return {Kind::Off, std::move(card), domain::FormattingChoice::automatic(), confirm};
    }
    static CardChange on(domain::CardId card) { return of(Kind::On, std::move(card)); }
    static CardChange up(domain::CardId card) { return of(Kind::Up, std::move(card)); }
    static CardChange forget(domain::CardId card) { return of(Kind::Forget, std::move(card)); }
    static CardChange formatting(domain::FormattingChoice choice, bool confirm) {
        return {Kind::Formatting, {}, std::move(choice), confirm};
    }

  private:
    static CardChange of(Kind kind, domain::CardId card) {
        return {kind, std::move(card), domain::FormattingChoice::automatic(), false};
    }
};

// Why a change was refused.
struct ChangeError {
    enum class Kind { FixedAtStart, UnknownCard, NoSpeechCardLeft, Store };

    Kind kind = Kind::Store;
    std::string text;     // FixedAtStart: the options; Store: the store's text
    domain::CardId card;  // UnknownCard

    static ChangeError fixed_at_start(std::string options) {
        return {Kind::FixedAtStart, std::move(options), {}};
    }
    static ChangeError unknown_card(domain::CardId card) {
        return {Kind::UnknownCard, {}, std::move(card)};
    }
    static ChangeError no_speech_card_left() { return {Kind::NoSpeechCardLeft, {}, {}}; }
    static ChangeError store(std::string text) { return {Kind::Store, std::move(text), {}}; }

    friend bool operator==(const ChangeError&, const ChangeError&) = default;
};

}  // namespace velmarin::app
