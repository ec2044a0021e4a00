// What the first-run panel hands over to make a new encrypted wallet: the
// password of the new Vault and the wallet's secret, either 24 words or a
// whole wallet brought over from a backup. Both secrets are wiped when the
// request is dropped, whichever path it takes.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include "core/widgets/buttons.h"
#include "wallet/wallet.h"

namespace core {

struct ProvisionSource {
    // The 24 words, space-separated.
    struct Phrase {
        Phrase() : words(std::make_unique<widgets::SecretText>()) {}
        std::unique_ptr<widgets::SecretText> words;
    };
    // A wallet restored from an encrypted backup (it wipes its keys on drop).
    struct State {
        wallet::Wallet wallet;
    };
    std::variant<Phrase, State> secret;
};

struct ProvisionRequest {
    std::unique_ptr<widgets::SecretText> password = std::make_unique<widgets::SecretText>();
    ProvisionSource source;

    // The texts are copied into wiping buffers; the caller wipes its own.
    static ProvisionRequest of_phrase(std::string_view password, std::string_view words) {
        ProvisionRequest r;
        r.password->assign(password);
        ProvisionSource::Phrase phrase;
        phrase.words->assign(words);
        r.source.secret = std::move(phrase);
        return r;
    }
    static ProvisionRequest of_state(std::string_view password, wallet::Wallet w) {
        ProvisionRequest r;
        r.password->assign(password);
        r.source.secret = ProvisionSource::State{std::move(w)};
        return r;
    }
};

}  // namespace core
