// The Settings page: five workspaces behind a switch. Only the workspace on
// screen keeps its typed secrets; the others are wiped every frame.
#include <array>
#include <string_view>

#include "core/pages/contacts_page.h"
#include "core/pages/node_settings.h"
#include "core/shell/router.h"
#include "core/widgets/buttons.h"
#include "core/widgets/rows.h"

namespace core {

void VaultUi::clear_fields(ui::Ctx& ctx) {
    // A field being edited right now belongs to the workspace on screen (a
    // hidden one's lost the focus to the switch): leave the toolkit's edit
    // state to it.
    const bool editing =
        ctx.imgui != nullptr && ctx.imgui->ActiveId != 0 && ctx.imgui->ActiveId == ctx.imgui->InputTextState.ID;
    for (widgets::SecretText* t : {&password, &confirm, &current, &backup_path, &backup_password}) {
        if (editing)
            t->clear();
        else
            widgets::wipe_secret(ctx, *t);
    }
    migration_acknowledged = backup_acknowledged = false;
}

}  // namespace core

namespace core::views {

namespace {

constexpr std::array<std::string_view, 5> WORKSPACES = {"Vault", "Recovery", "Contacts", "Node", "About"};

}  // namespace

void settings(App& app, ui::Ctx& ctx, ui::Ui& ui) {
    const std::size_t selected = workspace_switch(ui, "settings", WORKSPACES);
    if (selected != 1) {
        app.recovery_reveal.clear();
        app.studio.reset();
    }
    if (selected == 0) {
        app.show_vault_settings(ctx, ui);
        return;
    }
    app.vault.clear_fields(ctx);
    if (selected == 1) {
        app.show_recovery_settings(ctx, ui);
        return;
    }
    if (selected == 2) {
        contacts_workspace(app, ctx, ui);
        return;
    }
    if (selected == 3) {
        node_workspace(app, ctx, ui);
        return;
    }
    about_workspace(app, ui);
}

}  // namespace core::views
