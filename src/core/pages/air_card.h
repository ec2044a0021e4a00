// Offline signing ("Air"): the Send page's second workspace, where two
// copies of the program cooperate so that the seed never touches a
// networked machine. The machine with the node writes a request and later
// hands the signed answer to its node; the offline machine reads the
// request, shows what it asks for and signs it. Both roles share one card.
//
// Everything here runs in the frame. The signing runs on the Vault job
// slot and the broadcast on a node thread of its own; the card only starts
// them, and App::take_air applies what they bring back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app/app.h"

namespace core::views {

inline constexpr std::string_view AIR_CAMERA_LINE =
    "Core has no camera: the way back is the text below, or a file. The QR codes are for another device to read.";
inline constexpr std::string_view AIR_WRITTEN_NOTE =
    "Request written. Show this to the offline wallet, then paste its answer below.";
inline constexpr std::string_view AIR_READ_NOTE = "Check what this asks for before signing it.";
inline constexpr std::string_view AIR_SIGNED_NOTE =
    "Signed. Carry this back to the machine with the node — the text above, or the codes below.";
inline constexpr std::string_view AIR_BAD_RECIPIENT = "Enter a valid recipient address above first.";
inline constexpr std::string_view AIR_NO_NONCE = "Could not write a request: this system gave no random nonce.";
inline constexpr std::string_view AIR_NOT_ASKED =
    "This is a signed payment, but this wallet did not ask for it. Write the request here, so the answer can be "
    "checked against it.";
inline constexpr std::string_view AIR_WORKING = "Working…";
inline constexpr std::string_view BROADCAST_NO_NODE =
    "This machine has no node running. Start the node, then retry this same signed answer.";
inline constexpr std::string_view BROADCAST_UNREADABLE = "That is not a transaction this wallet can read: ";
inline constexpr std::string_view BROADCAST_START_FAILED = "Could not start the broadcast. Nothing was sent.";
// Each QR frame of a longer package stays this long.
inline constexpr double AIR_FRAME_SECONDS = 0.45;
// The package box takes no more than the largest signed package and room
// for white space around it.
inline constexpr std::size_t AIR_PASTE_LIMIT = 2 * wallet::AIR_MAX_PAYLOAD + 4096;
inline constexpr std::uint64_t AIR_FEE_DARKS = 100'000;

// The workspace: the card with the recipient and amount fields, then the
// Air card; sets the fixed fee.
void air_workspace(App& app, ui::Ctx& ctx, ui::Ui& ui);
// The body of the "Offline wallet (Air)" card.
void air_card(App& app, ui::Ctx& ctx, ui::Ui& ui);

// The card's actions, as its buttons run them.
void write_air_request(App& app);
void read_air_package(App& app);
void clear_air(App& app);

// A signing or a broadcast is on its way: reading and signing wait.
bool air_pending(const App& app);
// "one code", or "code {i} of {n}" for the frame shown.
std::string air_frame_caption(std::size_t shown, std::size_t frames);
// "{amount} to {short address}" of the request waiting for its answer.
std::string air_waiting_for(const wallet::Intent& request);

// Hands the transaction bytes of a signed answer to this machine's node:
// refused at once (the text) without a node or when the bytes are no
// transaction; otherwise the submission starts on its own thread and none
// is returned. `nonce` and `accepted` (the replay list with the answer's
// nonce) take effect only once the node took the transaction.
std::optional<std::string> broadcast(App& app, std::span<const std::uint8_t> tx, std::string nonce,
                                     std::deque<std::string> accepted);

}  // namespace core::views
