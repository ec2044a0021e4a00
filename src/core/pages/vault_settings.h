// The Vault card's texts and decisions that do not draw: the status of each
// custody, the auto-lock line the unlocked status shows, the primary action
// and the validation the card applies before it asks for a job.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app/app.h"

namespace core::views {

struct StatusText {
    std::string_view title;
    std::string body;
};
// The status block's title and body for a custody, outside the busy state.
StatusText vault_status(Custody custody, bool committed, app::AutoLock choice);
// What the unlocked status says about the automatic lock: the choice in force.
std::string auto_lock_line(app::AutoLock choice);

struct PrimaryAction {
    std::string_view label;
    VaultJob kind;
};
// The card's main button for the custody (1 to 4).
std::optional<PrimaryAction> primary_action(Custody custody, bool committed);
// Whether the card asks for the password twice.
bool asks_confirmation(Custody custody, bool committed);
// The first refusal of the card's validation, or none.
std::optional<std::string_view> card_refusal(const VaultUi& vault);

}  // namespace core::views
