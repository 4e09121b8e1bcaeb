#pragma once
// A runtime folder for Qt when the session gives none. Qt keeps per-session files in
// $XDG_RUNTIME_DIR and warns at every start when it is not set (under xvfb-run, a plain ssh login
// or a service); the launcher gives it a private folder of this user's instead.
#include <QString>
#include <optional>

namespace velm {

// When XDG_RUNTIME_DIR is unset or empty: sets it to <temp>/velmora-runtime-<uid>, a folder of
// this user's with mode 0700, made when missing (and made private when it is ours but open to
// others). A path there that is not such a folder (another user's, a link, a file) is passed
// over for a new folder made by mkdtemp. Gives the folder set, or nothing when XDG_RUNTIME_DIR
// was set already or no folder could be made (Qt then warns as before). Call before the
// application object exists; not thread-safe (it sets the environment).
std::optional<QString> give_private_runtime_dir();

}  // namespace velm
